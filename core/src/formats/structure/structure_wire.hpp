#pragma once
/// What the structure reader and writer agree on beyond the game's own keys.

#include <string_view>

namespace tessra {

/// The root compound in which our writer keeps where the box lay ("Offset",
/// the world position of its minimum corner) and its corner relative to the
/// paste position ("WEOffset"): a structure file has no position of its own,
/// and the game ignores keys it does not know.
inline constexpr std::string_view kCornerKey = "tessra";

}  // namespace tessra
