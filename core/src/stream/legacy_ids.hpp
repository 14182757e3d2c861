#pragma once
/// Conversion of numeric legacy block ids and 4-bit data values into modern
/// block states: a compiled-in name table plus a decision table of families
/// whose properties are derived from the data bits.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/block_state.hpp"

namespace tessra {

/// A modern type name with its properties in their fixed order.
struct LegacyConversion {
  std::string name;
  std::vector<BlockState::Property> properties;
};

/// The type name the table holds for exactly this pair ("minecraft:..."), or
/// nothing. Data 0 looks up the id alone; other data values never fall back
/// to it. The view refers to static storage and stays valid for the process.
[[nodiscard]] std::optional<std::string_view> get_legacy_type(std::uint32_t id,
                                                              std::uint8_t data) noexcept;

/// Name and ordered properties derived from the data bits, or nothing when the
/// pair cannot be converted (unknown id, an impossible data value for the
/// family, or data above 15).
[[nodiscard]] std::optional<LegacyConversion> legacy_conversion(std::uint32_t id,
                                                                std::uint8_t data);

/// `legacy_conversion` as a shared state, built without validation.
[[nodiscard]] std::optional<StateRef> convert_legacy_data_to_modern_properties(std::uint32_t id,
                                                                               std::uint8_t data);

}  // namespace tessra
