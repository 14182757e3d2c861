/*
 * Maps legacy numeric block ids and 4-bit data values to state text, and maps names back to ids,
 * using the tables pulled in below. table_is_well_formed checks those tables at compile time:
 * every index is in range, each id has a state for all of its data values or for none of them, and
 * the names are strictly sorted. legacy_state and legacy_id_of_name depend on those checks
 * holding.
 */
#include "formats/mcedit/legacy_ids.hpp"

#include <algorithm>
#include <cstddef>
#include <iterator>

namespace tessra {
namespace {

constexpr std::uint16_t kNoState = 0xFFFF;

struct LegacyName {
  std::string_view name;
  std::uint8_t id;
};

#include "formats/mcedit/legacy_table.inc"

constexpr bool table_is_well_formed() {
  for (const auto& row : kLegacyStateIndex) {
    for (const std::uint16_t index : row) {
      if (index != kNoState && index >= std::size(kLegacyStates)) return false;
    }
  }
  for (std::size_t id = 0; id < std::size(kLegacyStateIndex); ++id) {
    // An id either names no block at all or has a state for every data value,
    // and at least one listed value to take it from.
    const bool none = kLegacyStateIndex[id][0] == kNoState;
    if (none != (kListedData[id] == 0)) return false;
    for (const std::uint16_t index : kLegacyStateIndex[id]) {
      if ((index == kNoState) != none) return false;
    }
  }
  for (std::size_t i = 0; i < std::size(kLegacyNames); ++i) {
    if (kLegacyStateIndex[kLegacyNames[i].id][0] == kNoState) return false;
    // Strict ordering both sorts the names and rejects duplicates, which the lower_bound in
    // legacy_id_of_name depends on.
    if (i > 0 && !(kLegacyNames[i - 1].name < kLegacyNames[i].name)) return false;
  }
  return true;
}
static_assert(std::size(kLegacyStateIndex) == 256);
static_assert(table_is_well_formed());

}  // namespace

std::string_view legacy_target_version() noexcept { return kTargetVersion; }

std::int32_t legacy_target_data_version() noexcept { return kTargetDataVersion; }

std::optional<LegacyState> legacy_state(std::uint32_t id, std::uint8_t data) noexcept {
  // Data values are four bits, so anything from 16 up yields nothing rather than being masked
  // down.
  if (id >= std::size(kLegacyStateIndex) || data >= 16) return std::nullopt;
  const std::uint16_t index = kLegacyStateIndex[id][data];
  if (index == kNoState) return std::nullopt;
  // Bit `data` of kListedData[id] says whether that exact value is listed; for example, data 3
  // tests mask 8.
  return LegacyState{kLegacyStates[index], ((kListedData[id] >> data) & 1u) != 0};
}

std::optional<std::uint8_t> legacy_id_of_name(std::string_view name) noexcept {
  const auto* end = std::end(kLegacyNames);
  const auto* it = std::lower_bound(
      std::begin(kLegacyNames), end, name,
      [](const LegacyName& entry, std::string_view key) { return entry.name < key; });
  // lower_bound returns the first name not less than the key, which may be a larger name, so
  // equality is checked too.
  if (it == end || it->name != name) return std::nullopt;
  return it->id;
}

}  // namespace tessra
