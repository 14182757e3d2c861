#pragma once
/// Block states: a namespaced name with ordered text properties, shared
/// through a thread-bound reference count. Also `Block` and differences.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/position.hpp"
#include "common/rc.hpp"
#include "common/siphash.hpp"

namespace tessra {

/// The longest difference text `BlockState::update` accepts.
inline constexpr std::size_t kMaxDifferenceLength = 4096;
/// The most properties one difference may add, and the most it may remove.
inline constexpr std::size_t kMaxDifferenceListed = 256;

class BlockState;
/// A shared, read-only block state.
using StateRef = Rc<const BlockState>;

class BlockState : public RcCounted {
 public:
  using Property = std::pair<std::string, std::string>;
  using PropertyMap = std::unordered_map<std::string, std::string, KeyedStringHash>;

  /// Builds a state without any validation (the `new` constructor).
  [[nodiscard]] static StateRef make(std::string name, std::vector<Property> properties);
  /// Parses the text form; the only validating constructor.
  [[nodiscard]] static Result<StateRef> from_string(std::string_view text);
  [[nodiscard]] static StateRef from_name_and_properties(std::string_view name,
                                                         const PropertyMap& properties);
  /// A state as a file or an array stores it, as parts (NBT) or as text: a
  /// name without a namespace is in "minecraft", and a state `check_stored`
  /// refuses is refused, so that every state held prints as text that reads
  /// back as itself.
  [[nodiscard]] static Result<StateRef> from_stored(std::string name,
                                                    std::vector<Property> properties);
  [[nodiscard]] static Result<StateRef> from_stored_text(std::string_view text);
  /// A fresh "minecraft:air" state.
  [[nodiscard]] static StateRef air();
  /// The calling thread's one shared "minecraft:air" state.
  [[nodiscard]] static const StateRef& air_rc();

  [[nodiscard]] const std::string& name() const noexcept { return name_; }
  [[nodiscard]] const std::vector<Property>& properties() const noexcept { return properties_; }
  [[nodiscard]] std::uint64_t hash() const noexcept { return hash_; }
  [[nodiscard]] bool is_air() const noexcept;
  /// Absent without properties; for a repeated key the last value wins.
  [[nodiscard]] std::optional<PropertyMap> properties_map() const;
  /// The canonical text form: name, then properties sorted as whole key=value texts.
  [[nodiscard]] std::string to_string() const;

  friend bool operator==(const BlockState& a, const BlockState& b) noexcept {
    return a.hash_ == b.hash_ && a.name_ == b.name_ && a.properties_ == b.properties_;
  }

  /// The text that turns `reference` into `target`. Never fails.
  [[nodiscard]] static std::string difference(const BlockState& reference,
                                              const BlockState& target);
  /// Applies a difference text to `reference`.
  [[nodiscard]] static Result<StateRef> update(const BlockState& reference, std::string_view diff);
  /// Whether `update(reference, difference(reference, target))` reproduces the
  /// target's name and property set, so a writer may store the difference.
  [[nodiscard]] static bool difference_carries(const BlockState& reference,
                                               const BlockState& target);
  /// The conditions of `difference_carries` on each side alone; the pair's
  /// own limits (properties added and removed, the text's length) remain.
  [[nodiscard]] static bool difference_reference_ok(const BlockState& reference);
  [[nodiscard]] static bool difference_target_ok(const BlockState& target);

  /// Refuses what no reader could take back: a name that is not
  /// `namespace:type` (or `type`) of the characters resource names use
  /// (capital letters aside, read as written), a key or value that is empty
  /// or holds a character outside `a-z A-Z 0-9 + - _` (so never `=`, `,`, `[`
  /// or `]`), or a repeated key. The message names the state and the reason.
  [[nodiscard]] static Result<void> check_stored(const BlockState& state);
  /// What every writer asks of a state before writing it: `check_stored`,
  /// and no capital letter in the name (the game's names are lower case, and
  /// popular readers refuse a whole file holding one). With `as_text`, also
  /// that its text form parses back as the same state, for the formats that
  /// store states as text.
  [[nodiscard]] static Result<void> check_writable(const BlockState& state, bool as_text);

  BlockState(std::string name, std::vector<Property> properties);

 private:
  std::string name_;
  std::vector<Property> properties_;
  std::uint64_t hash_;
};

/// Equality of shared states: the same object, or equal content.
[[nodiscard]] inline bool same_state(const StateRef& a, const StateRef& b) noexcept {
  return a.get() == b.get() || *a == *b;
}

/// Hash and equality functors for maps keyed by shared states (by content).
struct StateRefHash {
  std::size_t operator()(const StateRef& s) const noexcept {
    return static_cast<std::size_t>(s->hash());
  }
};
struct StateRefEq {
  bool operator()(const StateRef& a, const StateRef& b) const noexcept { return same_state(a, b); }
};

/// One block of a schematic: a position and the state there (never null).
struct Block {
  BlockPosition position;
  StateRef state;
};

}  // namespace tessra
