#pragma once
/// Palettes of block states as the writers of NBT documents keep and write
/// them.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/block_state.hpp"
#include "common/error.hpp"
#include "common/siphash.hpp"
#include "nbt/encode.hpp"

namespace tessra {

/// Palette indices of block states, in the order first met. The state last
/// looked up is remembered, so runs of one shared state skip the lookup.
class StatePalette {
 public:
  enum class Key {
    /// One entry per distinct state.
    kState,
    /// One entry per text: states that print the same text (equal properties
    /// in another order) share the entry of the first, for a palette keyed by
    /// that text or one whose entries would otherwise repeat.
    kText,
  };

  /// How the format stores its states: the writer's checks differ.
  enum class Stored { kParts, kText };

  explicit StatePalette(Key key, Stored stored = Stored::kParts) : key_(key), stored_(stored) {}

  /// The index of `state`, added at the end on first sight.
  [[nodiscard]] std::uint32_t index_of(const StateRef& state) {
    if (state.get() == last_state_) return last_index_;
    return *look_up(state, std::numeric_limits<std::size_t>::max());
  }
  /// As `index_of`, but nothing is added once `limit` entries are there.
  [[nodiscard]] std::optional<std::uint32_t> index_within(const StateRef& state,
                                                          std::size_t limit) {
    if (state.get() == last_state_) return last_index_;
    return look_up(state, limit);
  }

  /// The refusal of the first state added that `BlockState::check_writable`
  /// refuses (as text for `Stored::kText`): writers ask before writing anything.
  [[nodiscard]] Result<void> refusal() const {
    if (refusal_) return std::unexpected(*refusal_);
    return {};
  }

  /// The first state of each entry, by index.
  [[nodiscard]] const std::vector<StateRef>& states() const noexcept { return states_; }
  /// The text of each entry, by index; kept by `Key::kText` alone.
  [[nodiscard]] const std::vector<std::string>& texts() const noexcept { return texts_; }
  [[nodiscard]] std::size_t size() const noexcept { return states_.size(); }
  [[nodiscard]] bool empty() const noexcept { return states_.empty(); }

 private:
  [[nodiscard]] std::optional<std::uint32_t> look_up(const StateRef& state, std::size_t limit);

  Key key_;
  Stored stored_;
  std::vector<StateRef> states_;
  std::vector<std::string> texts_;
  std::unordered_map<StateRef, std::uint32_t, StateRefHash, StateRefEq> by_state_;
  std::unordered_map<std::string, std::uint32_t, KeyedStringHash> by_text_;
  std::optional<Error> refusal_;
  // The map's own object of the last state, so its address stays valid.
  const BlockState* last_state_ = nullptr;
  std::uint32_t last_index_ = 0;
};

/// One palette entry: a compound of "Name" and, when the state has any,
/// "Properties" in the state's own order (so the output does not depend on a
/// hash); of a repeated key only the last value, which is the one that counts
/// (writers refuse such states, but an invalid compound is never written).
[[nodiscard]] Result<void> write_palette_entry(nbt::Writer& w, const BlockState& state);

/// The List `name` of palette entries: `first`, when given, then `states`.
[[nodiscard]] Result<void> write_palette_list(nbt::Writer& w, std::string_view name,
                                              std::span<const StateRef> states,
                                              const BlockState* first = nullptr);

}  // namespace tessra
