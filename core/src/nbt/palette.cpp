/*
 * Assigns palette indices to block states and writes palette entries as NBT compounds.
 * StatePalette::look_up is the slow path behind index_of and index_within: it finds a state's
 * index by the state itself or, in text mode, by its printed text, and otherwise appends the state
 * and keeps the first writability refusal met. write_palette_list writes an optional leading
 * entry, then each state through write_palette_entry, which drops earlier values of a repeated
 * property key.
 */
#include "nbt/palette.hpp"

#include <string_view>
#include <unordered_set>
#include <utility>

namespace tessra {

std::optional<std::uint32_t> StatePalette::look_up(const StateRef& state, std::size_t limit) {
  auto found = by_state_.find(state);
  if (found == by_state_.end()) {
    std::uint32_t index;
    std::string text;
    if (key_ == Key::kText) text = state->to_string();
    // In text mode a state not yet seen by identity may print the same text as an earlier one; it
    // then takes that entry's index and is also recorded under its own key, so its next lookup
    // hits by_state_ directly.
    if (const auto same_text = key_ == Key::kText ? by_text_.find(text) : by_text_.end();
        same_text != by_text_.end()) {
      index = same_text->second;
    } else {
      // The limit only stops new entries: a state whose text matches an existing entry still gets
      // that index when the palette is full.
      if (states_.size() >= limit) return std::nullopt;
      index = static_cast<std::uint32_t>(states_.size());
      if (!refusal_) {
        if (auto fine = BlockState::check_writable(*state, stored_ == Stored::kText); !fine)
          refusal_ = std::move(fine.error());
      }
      states_.push_back(state);
      if (key_ == Key::kText) {
        by_text_.emplace(text, index);
        texts_.push_back(std::move(text));
      }
    }
    found = by_state_.emplace(state, index).first;
  }
  last_state_ = found->first.get();
  last_index_ = found->second;
  return last_index_;
}

namespace {

// Properties past this many find their repeated keys through a hash set, so
// that wide states cost time linear in their width.
constexpr std::size_t kLinearKeys = 16;

}  // namespace

Result<void> write_palette_entry(nbt::Writer& w, const BlockState& state) {
  TESSRA_TRY(w.begin_compound());
  TESSRA_TRY(w.write_string("Name", state.name()));
  const auto& properties = state.properties();
  if (!properties.empty()) {
    TESSRA_TRY(w.begin_compound("Properties"));
    // Walked from the end, a key seen before is an earlier value of a
    // repeated key: only the last is written, in its place in the order.
    std::vector<bool> shadowed(properties.size(), false);
    // Both branches mark the same entries: for keys a, b, a only index 0 is shadowed, so b and
    // then the last a are written.
    if (properties.size() <= kLinearKeys) {
      for (std::size_t i = 0; i < properties.size(); ++i) {
        for (std::size_t j = i + 1; j < properties.size() && !shadowed[i]; ++j)
          shadowed[i] = properties[j].first == properties[i].first;
      }
    } else {
      std::unordered_set<std::string_view> later;
      later.reserve(properties.size());
      for (std::size_t i = properties.size(); i-- > 0;)
        shadowed[i] = !later.insert(properties[i].first).second;
    }
    for (std::size_t i = 0; i < properties.size(); ++i) {
      if (!shadowed[i]) TESSRA_TRY(w.write_string(properties[i].first, properties[i].second));
    }
    TESSRA_TRY(w.end_compound());
  }
  return w.end_compound();
}

Result<void> write_palette_list(nbt::Writer& w, std::string_view name,
                                std::span<const StateRef> states, const BlockState* first) {
  const std::size_t count = states.size() + (first != nullptr ? 1 : 0);
  TESSRA_TRY(w.begin_list(name, nbt::Kind::Compound, static_cast<std::int32_t>(count)));
  if (first != nullptr) TESSRA_TRY(write_palette_entry(w, *first));
  for (const StateRef& state : states) TESSRA_TRY(write_palette_entry(w, *state));
  return w.end_list();
}

}  // namespace tessra
