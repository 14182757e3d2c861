#pragma once
/// Pictures of a block volume: an isometric view from the south-east corner
/// above, or a map seen from the top, painted with the block colour table.
/// Works on a palette of state texts and a dense index volume, so any caller
/// (the Python module, a writer that embeds a preview) can use it.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace tessra {

enum class RenderView : std::uint8_t { Iso, Top };

/// The smallest and largest edge of a picture, in pixels.
inline constexpr std::uint32_t kRenderMinSize = 16;
inline constexpr std::uint32_t kRenderMaxSize = 8192;

struct RenderImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  /// Row by row from the top, 4 bytes a pixel: red, green, blue, alpha (not
  /// premultiplied). Pixels the build does not cover are all zero.
  std::vector<std::uint8_t> rgba;
};

/// A `size` x `size` picture of the volume whose position (x, y, z) holds
/// `palette[indices[(x * d_y + y) * d_z + z]]`, `indices` being unsigned
/// integers of `index_bytes` (1, 2 or 4) bytes each. The whole build is fitted
/// into the square, centred, at a whole number of pixels per block; a build too
/// large for one block a pixel is sampled in cubes of blocks. Palette entries
/// are state texts ("minecraft:oak_slab[type=top]"; a name without namespace
/// is minecraft's). Fails on an index outside the palette, a bad size or an
/// interrupt (`check_interrupt`).
[[nodiscard]] Result<RenderImage> render_blocks(std::span<const std::string_view> palette,
                                                const void* indices, unsigned index_bytes,
                                                std::uint32_t d_x, std::uint32_t d_y,
                                                std::uint32_t d_z, RenderView view,
                                                std::uint32_t size);

}  // namespace tessra
