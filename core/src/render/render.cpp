#include "render/render.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>

#include "common/observer.hpp"

namespace tessra {
namespace {

// --- the colour table ---------------------------------------------------------

enum class Transparency : std::uint8_t { Opaque, Cutout, Translucent };
enum class Shape : std::uint8_t { Full, Slab, Stairs, Thin, Post, Cross, Torch, Rail, Partial };

struct ColourEntry {
  std::string_view name;
  std::uint32_t top;  // 0xRRGGBBAA
  std::uint32_t side;
  Transparency transparency;
  Shape shape;
  std::uint8_t height16;
};

using enum Transparency;
using enum Shape;

constexpr ColourEntry kColours[] = {
#include "render/block_colours.inc"
};

static_assert(std::ranges::is_sorted(kColours, {}, &ColourEntry::name));

// Blocks that hold no picture: the game draws none of them in the world.
constexpr std::string_view kUndrawn[] = {"air",     "cave_air", "void_air", "structure_void",
                                         "barrier", "light"};

// --- looks: what a palette entry paints ---------------------------------------

enum Face : std::uint8_t { kTop = 1, kEast = 2, kSouth = 4, kAllFaces = 7 };

// A box inside the cell, in sixteenths of a block.
struct Box {
  std::uint8_t x0 = 0, x1 = 16, y0 = 0, y1 = 16, z0 = 0, z1 = 16;
  auto operator<=>(const Box&) const = default;
};

struct Look {
  // Premultiplied, packed as R | G << 8 | B << 16 | A << 24; top, east, south.
  std::array<std::uint32_t, 3> colour{};
  Box box;
  bool full_box = true;   // fills its cell: faces against a hiding neighbour are skipped
  bool occluder = false;  // an opaque full cube, which hides the faces against it
  bool blended = false;
  std::uint32_t sprite = 0;
};

// The light the game gives faces: full from above, less on the south (+z)
// faces, least on the east (+x) ones.
constexpr std::uint32_t kShadeTop = 255, kShadeSouth = 204, kShadeEast = 153;

std::uint32_t premultiplied(std::uint32_t rrggbbaa, std::uint32_t shade) {
  const std::uint32_t a = rrggbbaa & 0xFF;
  auto channel = [&](int shift) {
    const std::uint32_t c = (rrggbbaa >> shift) & 0xFF;
    return (c * shade * a + 255 * 255 / 2) / (255 * 255);
  };
  return channel(24) | channel(16) << 8 | channel(8) << 16 | a << 24;
}

bool has_property(std::string_view properties, std::string_view pair) {
  for (std::size_t at = properties.find(pair); at != std::string_view::npos;
       at = properties.find(pair, at + 1)) {
    const char before = at == 0 ? '[' : properties[at - 1];
    const std::size_t end = at + pair.size();
    const char after = end < properties.size() ? properties[end] : ']';
    if ((before == '[' || before == ',') && (after == ']' || after == ',')) return true;
  }
  return false;
}

// Mods' blocks: a colour of their own, the same in every run.
std::uint32_t colour_of_name(std::string_view name) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (char c : name) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
  h ^= h >> 29;
  const auto channel = [&](int shift) {
    return 48 + static_cast<std::uint32_t>((h >> shift) % 160);
  };
  return channel(8) << 24 | channel(24) << 16 | channel(40) << 8 | 0xFF;
}

// What the entry `text` paints; absent for blocks that are not drawn.
std::optional<Look> look_of(std::string_view text) {
  const std::size_t bracket = text.find('[');
  std::string_view name = text.substr(0, bracket);
  const std::string_view properties =
      bracket == std::string_view::npos ? std::string_view{} : text.substr(bracket);
  std::string full;
  if (name.find(':') == std::string_view::npos) {
    full = "minecraft:" + std::string(name);
    name = full;
  }
  constexpr std::string_view kOwn = "minecraft:";
  if (name.starts_with(kOwn) &&
      std::ranges::find(kUndrawn, name.substr(kOwn.size())) != std::end(kUndrawn))
    return std::nullopt;

  ColourEntry entry{name, 0, 0, Opaque, Full, 16};
  const auto* found = std::ranges::lower_bound(kColours, name, {}, &ColourEntry::name);
  if (found != std::end(kColours) && found->name == name) {
    entry = *found;
  } else {
    entry.top = entry.side = colour_of_name(name);
  }

  Look look;
  Box& b = look.box;
  int h = entry.height16;
  bool opaque_colour = false;
  switch (entry.shape) {
    case Full:
      b.y1 = static_cast<std::uint8_t>(h);
      look.full_box = h == 16;
      break;
    case Slab:
      if (has_property(properties, "type=double")) break;
      look.full_box = false;
      if (has_property(properties, "type=top")) {
        b.y0 = 8;
      } else {
        b.y1 = 8;
      }
      break;
    case Stairs:
      // Drawn as the cube it fills most of.
      break;
    case Thin:
      if (entry.name == "minecraft:snow") {
        for (int layers = 1; layers <= 8; ++layers) {
          if (has_property(properties, "layers=" + std::to_string(layers))) h = 2 * layers;
        }
      }
      if (h >= 16) break;
      look.full_box = false;
      if (has_property(properties, "half=top")) {
        b.y0 = static_cast<std::uint8_t>(16 - h);
      } else {
        b.y1 = static_cast<std::uint8_t>(h);
      }
      break;
    case Post:
      b = {5, 11, 0, static_cast<std::uint8_t>(h), 5, 11};
      look.full_box = false;
      break;
    case Cross:
      b = {4, 12, 0, static_cast<std::uint8_t>(std::min(h, 12)), 4, 12};
      look.full_box = false;
      opaque_colour = true;
      break;
    case Torch:
      b = {7, 9, 0, static_cast<std::uint8_t>(h), 7, 9};
      look.full_box = false;
      opaque_colour = true;
      break;
    case Rail:
      b.y1 = 1;
      look.full_box = false;
      opaque_colour = true;
      break;
    case Partial:
      b = {2, 14, 0, static_cast<std::uint8_t>(h), 2, 14};
      look.full_box = false;
      break;
  }
  // A plant, torch or rail covers little of its cell; the smaller box stands
  // for that, so its colour is drawn solid rather than as a faint veil.
  std::uint32_t top = entry.top, side = entry.side;
  if (opaque_colour) {
    top |= 0xFF;
    side |= 0xFF;
  }
  look.colour = {premultiplied(top, kShadeTop), premultiplied(side, kShadeEast),
                 premultiplied(side, kShadeSouth)};
  look.blended = (top & 0xFF) != 0xFF || (side & 0xFF) != 0xFF;
  look.occluder = look.full_box && !look.blended && entry.shape != Stairs;
  return look;
}

// --- the palette resolved ----------------------------------------------------

struct Resolved {
  std::vector<Look> looks;        // entry 0: nothing drawn
  std::vector<std::uint32_t> of;  // palette index -> look
};

Resolved resolve(std::span<const std::string_view> palette) {
  Resolved r;
  r.looks.emplace_back();
  r.of.reserve(palette.size());
  // Entries that paint alike share a look, so that water of every level or a
  // slab turned any way hides its inner faces from its like.
  std::map<std::string, std::uint32_t> seen;
  for (std::string_view text : palette) {
    std::optional<Look> look = look_of(text);
    if (!look) {
      r.of.push_back(0);
      continue;
    }
    const Box& b = look->box;
    std::string key(sizeof look->colour, '\0');
    std::memcpy(key.data(), look->colour.data(), sizeof look->colour);
    for (std::uint8_t edge : {b.x0, b.x1, b.y0, b.y1, b.z0, b.z1})
      key.push_back(static_cast<char>(edge));
    key.push_back(static_cast<char>(look->full_box | look->occluder << 1 | look->blended << 2));
    auto [it, added] = seen.try_emplace(std::move(key), static_cast<std::uint32_t>(r.looks.size()));
    if (added) r.looks.push_back(*look);
    r.of.push_back(it->second);
  }
  return r;
}

std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return (a + b - 1) / b; }

// The largest of n indices, written lane by lane, which compilers turn into
// vector code at -O2 as they do not turn the plain loop.
template <class T>
std::uint64_t largest(const T* data, std::uint64_t n) {
  constexpr std::size_t kLanes = 16;
  T lane[kLanes] = {};
  std::uint64_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    for (std::size_t j = 0; j < kLanes; ++j) {
      const T value = data[i + j];
      lane[j] = value > lane[j] ? value : lane[j];
    }
  }
  T best = 0;
  for (; i < n; ++i) best = data[i] > best ? data[i] : best;
  for (T value : lane) best = value > best ? value : best;
  return best;
}

// The caller's indices, read as looks: the box drawn, at (o_x, o_y, o_z) in
// an array of s_y x s_z positions a plane.
struct Volume {
  const void* data;
  unsigned bytes;
  std::uint64_t d_x, d_y, d_z;
  std::uint64_t o_x = 0, o_y = 0, o_z = 0;
  std::uint64_t s_y, s_z;
  const std::uint32_t* of;  // one entry past the palette: nothing drawn
  std::uint32_t last;       // the palette's size
  bool zero_undrawn;        // index 0 draws nothing, so rows of zeros can be skipped whole
  const std::uint64_t* used = nullptr;  // a bit for each row of the whole array holding a block

  template <class T>
  const T* row(std::uint64_t x, std::uint64_t y) const {
    return static_cast<const T*>(data) + ((x + o_x) * s_y + y + o_y) * s_z + o_z;
  }
  bool row_used(std::uint64_t x, std::uint64_t y) const {
    const std::uint64_t r = (x + o_x) * s_y + y + o_y;
    return (used[r / 64] >> (r % 64)) & 1;
  }
  // Clamped, as the caller's array might change under a render that runs
  // beside other threads.
  template <class T>
  std::uint32_t look(T index) const {
    return of[std::min<std::uint32_t>(index, last)];
  }
};

// Calls f.template operator()<T>() with T the index type of `v`.
template <class F>
decltype(auto) by_index_type(const Volume& v, F&& f) {
  switch (v.bytes) {
    case 1:
      return f.template operator()<std::uint8_t>();
    case 2:
      return f.template operator()<std::uint16_t>();
    default:
      return f.template operator()<std::uint32_t>();
  }
}

// The volume narrowed to the box of the blocks drawn (d_x 0 when none), so
// that air around a build takes no room in the picture, with the rows that
// hold a block marked in `used`. Also where an index outside the palette is
// found: every position is read once, in memory order, lanes at a time, and
// rows holding a block from their ends only as far as their first one.
template <class T>
Result<Volume> trimmed(Volume v, std::size_t palette_size, std::vector<std::uint64_t>& used) {
  used.assign(ceil_div(v.d_x * v.d_y, 64), 0);
  std::uint64_t lo[3] = {v.d_x, v.d_y, v.d_z}, hi[3] = {0, 0, 0};
  std::uint64_t top = 0;
  for (std::uint64_t x = 0; x < v.d_x; ++x) {
    TESSRA_TRY(check_interrupt());
    for (std::uint64_t y = 0; y < v.d_y; ++y) {
      const T* row = v.row<T>(x, y);
      const std::uint64_t largest_here = largest(row, v.d_z);
      top = std::max(top, largest_here);
      if (v.zero_undrawn && largest_here == 0) continue;
      std::uint64_t first = 0;
      while (first < v.d_z && v.look(row[first]) == 0) ++first;
      if (first == v.d_z) continue;
      std::uint64_t end = v.d_z;
      while (v.look(row[end - 1]) == 0) --end;
      const std::uint64_t r = x * v.d_y + y;
      used[r / 64] |= std::uint64_t{1} << (r % 64);
      lo[0] = std::min(lo[0], x), hi[0] = std::max(hi[0], x + 1);
      lo[1] = std::min(lo[1], y), hi[1] = std::max(hi[1], y + 1);
      lo[2] = std::min(lo[2], first), hi[2] = std::max(hi[2], end);
    }
  }
  if (top >= palette_size) {
    return fail("render: index " + std::to_string(top) + " is outside the palette of " +
                std::to_string(palette_size) + " entries");
  }
  v.used = used.data();
  if (hi[0] == 0) {
    v.d_x = 0;
    return v;
  }
  v.o_x += lo[0], v.o_y += lo[1], v.o_z += lo[2];
  v.d_x = hi[0] - lo[0], v.d_y = hi[1] - lo[1], v.d_z = hi[2] - lo[2];
  return v;
}

// --- the canvas ----------------------------------------------------------------

struct Canvas {
  std::uint32_t size;
  std::vector<std::uint32_t> px;  // premultiplied, packed as the looks' colours

  void put(std::size_t at, std::uint32_t c) {
    const std::uint32_t a = c >> 24;
    if (a == 255) {
      px[at] = c;
      return;
    }
    const std::uint32_t d = px[at];
    std::uint32_t out = 0;
    for (int shift = 0; shift < 32; shift += 8) {
      const std::uint32_t s = (c >> shift) & 0xFF;
      const std::uint32_t under = (d >> shift) & 0xFF;
      out |= std::min<std::uint32_t>(255, s + (under * (255 - a) + 127) / 255) << shift;
    }
    px[at] = out;
  }

  RenderImage image() const {
    RenderImage out{size, size, std::vector<std::uint8_t>(px.size() * 4)};
    for (std::size_t i = 0; i < px.size(); ++i) {
      const std::uint32_t c = px[i];
      const std::uint32_t a = c >> 24;
      if (a == 0) continue;
      for (int k = 0; k < 3; ++k) {
        const std::uint32_t p = (c >> (8 * k)) & 0xFF;
        out.rgba[4 * i + k] =
            static_cast<std::uint8_t>(std::min<std::uint32_t>(255, (p * 255 + a / 2) / a));
      }
      out.rgba[4 * i + 3] = static_cast<std::uint8_t>(a);
    }
    return out;
  }
};

// --- iso ------------------------------------------------------------------------

// One pixel of a box's picture, relative to the picture of its cell's corner.
struct SpritePixel {
  std::int32_t dx, dy;
  std::uint8_t face;
};

// The pixels of `box` at `u` (a block is 4u pixels wide): each pixel centre
// takes the face of the box its line of sight, along (-1, -1, -1), meets first.
// Screen x is 2u (X - Z), screen y is u (X + Z) - 2u Y.
std::vector<SpritePixel> sprite_of(const Box& box, std::int32_t u) {
  const double x0 = box.x0 / 16.0, x1 = box.x1 / 16.0, y0 = box.y0 / 16.0, y1 = box.y1 / 16.0,
               z0 = box.z0 / 16.0, z1 = box.z1 / 16.0;
  std::vector<SpritePixel> out;
  for (std::int32_t j = -2 * u; j < 2 * u; ++j) {
    for (std::int32_t i = -2 * u; i < 2 * u; ++i) {
      const double a = (i + 0.5) / (2.0 * u);  // X - Z
      const double b = (j + 0.5) / u;          // X + Z - 2Y
      std::uint8_t face = 0;
      const double tx = (a + b + 2 * y1) / 2, tz = (b + 2 * y1 - a) / 2;
      if (tx >= x0 && tx < x1 && tz >= z0 && tz < z1) {
        face = kTop;
      } else {
        const double ez = x1 - a, ey = (x1 + ez - b) / 2;
        const double sx = z1 + a, sy = (sx + z1 - b) / 2;
        if (ez >= z0 && ez < z1 && ey >= y0 && ey < y1) {
          face = kEast;
        } else if (sx >= x0 && sx < x1 && sy >= y0 && sy < y1) {
          face = kSouth;
        }
      }
      if (face != 0) out.push_back({i, j, face});
    }
  }
  return out;
}

// The looks painted for the cubes of k blocks a side at cell x `cx`: in
// each, the block drawn highest, then furthest east, then furthest south
// (the first seen from above and the south-east). One pass in memory order.
template <class T>
void fill_slab(const Volume& v, std::uint64_t k, std::uint64_t cx, std::uint64_t cz_n,
               std::vector<std::uint32_t>& cells, std::vector<std::int64_t>& best_y) {
  const std::uint64_t x_end = std::min(v.d_x, (cx + 1) * k);
  if (k == 1) {
    for (std::uint64_t y = 0; y < v.d_y; ++y) {
      const T* row = v.row<T>(cx, y);
      std::uint32_t* out = cells.data() + y * v.d_z;
      for (std::uint64_t z = 0; z < v.d_z; ++z) out[z] = v.look(row[z]);
    }
    return;
  }
  std::ranges::fill(cells, 0);
  std::ranges::fill(best_y, -1);
  // Rows from the top down: a cell already holding a block at this height
  // or above (from a plane further east) cannot change, and the first block
  // found in a cell on a row is its furthest south.
  for (std::uint64_t x = x_end; x-- > cx * k;) {
    for (std::uint64_t y = v.d_y; y-- > 0;) {
      if (!v.row_used(x, y)) continue;
      const T* row = v.row<T>(x, y);
      const auto height = static_cast<std::int64_t>(y);
      std::int64_t* best = best_y.data() + y / k * cz_n;
      std::uint32_t* out = cells.data() + y / k * cz_n;
      for (std::uint64_t cz = 0; cz < cz_n; ++cz) {
        if (best[cz] >= height) continue;
        const std::uint64_t z_end = std::min(v.d_z, (cz + 1) * k);
        for (std::uint64_t z = z_end; z-- > cz * k;) {
          if (const std::uint32_t id = v.look(row[z])) {
            best[cz] = height;
            out[cz] = id;
            break;
          }
        }
      }
    }
  }
}

Result<RenderImage> render_iso(const Volume& v, Resolved& r, std::uint32_t size) {
  // Blocks a pixel and pixels a block: u, then k when even u = 1 is too large.
  auto fits = [&](std::uint64_t cx, std::uint64_t cy, std::uint64_t cz, std::uint64_t u) {
    return 2 * u * (cx + cz) <= size && u * (cx + cz + 2 * cy) <= size;
  };
  std::uint64_t k = 1;
  std::uint64_t u = std::min(size / (2 * (v.d_x + v.d_z)), size / (v.d_x + v.d_z + 2 * v.d_y));
  if (u == 0) {
    u = 1;
    k = std::max(ceil_div(2 * (v.d_x + v.d_z), size), ceil_div(v.d_x + v.d_z + 2 * v.d_y, size));
    while (!fits(ceil_div(v.d_x, k), ceil_div(v.d_y, k), ceil_div(v.d_z, k), 1)) ++k;
  }
  const std::uint64_t cx_n = ceil_div(v.d_x, k), cy_n = ceil_div(v.d_y, k),
                      cz_n = ceil_div(v.d_z, k);
  const std::uint64_t width = 2 * u * (cx_n + cz_n), height = u * (cx_n + cz_n + 2 * cy_n);
  const auto ui = static_cast<std::int64_t>(u);
  const std::int64_t off_x = static_cast<std::int64_t>((size - width) / 2 + 2 * u * cz_n);
  const std::int64_t off_y = static_cast<std::int64_t>((size - height) / 2 + 2 * u * cy_n);

  std::vector<std::vector<SpritePixel>> sprites;
  std::map<Box, std::uint32_t> sprite_of_box;
  for (Look& look : r.looks) {
    auto [it, added] =
        sprite_of_box.try_emplace(look.box, static_cast<std::uint32_t>(sprites.size()));
    if (added) sprites.push_back(sprite_of(look.box, static_cast<std::int32_t>(u)));
    look.sprite = it->second;
  }

  Canvas canvas{size, std::vector<std::uint32_t>(std::size_t{size} * size)};
  const std::uint64_t slab = cy_n * cz_n;
  std::vector<std::uint32_t> here(slab), next(slab);
  std::vector<std::int64_t> best_y(k == 1 ? 0 : slab);
  auto fill = [&](std::vector<std::uint32_t>& cells, std::uint64_t cx) {
    by_index_type(v, [&]<class T>() { fill_slab<T>(v, k, cx, cz_n, cells, best_y); });
  };
  if (cx_n > 0) fill(next, 0);
  // Ascending x, then y, then z is back to front: a line of sight meets cells
  // in falling order of every coordinate.
  for (std::uint64_t cx = 0; cx < cx_n; ++cx) {
    TESSRA_TRY(check_interrupt());
    here.swap(next);
    if (cx + 1 < cx_n) fill(next, cx + 1);
    for (std::uint64_t cy = 0; cy < cy_n; ++cy) {
      for (std::uint64_t cz = 0; cz < cz_n; ++cz) {
        const std::uint32_t id = here[cy * cz_n + cz];
        if (id == 0) continue;
        const Look& look = r.looks[id];
        unsigned faces = kAllFaces;
        if (look.full_box) {
          auto hides = [&](std::uint32_t other) {
            return other != 0 && (other == id || r.looks[other].occluder);
          };
          if (cy + 1 < cy_n && hides(here[(cy + 1) * cz_n + cz])) faces &= ~kTop;
          if (cx + 1 < cx_n && hides(next[cy * cz_n + cz])) faces &= ~kEast;
          if (cz + 1 < cz_n && hides(here[cy * cz_n + cz + 1])) faces &= ~kSouth;
          if (faces == 0) continue;
        }
        const auto x = static_cast<std::int64_t>(cx), y = static_cast<std::int64_t>(cy),
                   z = static_cast<std::int64_t>(cz);
        const std::int64_t ax = off_x + 2 * ui * (x - z);
        const std::int64_t ay = off_y + ui * (x + z) - 2 * ui * y;
        for (const SpritePixel& p : sprites[look.sprite]) {
          if ((faces & p.face) == 0) continue;
          const auto at = static_cast<std::size_t>((ay + p.dy) * size + (ax + p.dx));
          canvas.put(at, look.colour[p.face == kTop ? 0 : p.face == kEast ? 1 : 2]);
        }
      }
    }
  }
  return canvas.image();
}

// --- top --------------------------------------------------------------------------

// Down every column of cell x `cx` until its colour is opaque, what lies
// under translucent blocks showing through them: the colour and the height
// of the highest block drawn (-1: none). Rows in memory order.
template <class T>
void top_slab(const Volume& v, const Resolved& r, std::uint64_t x, std::vector<float>& acc,
              std::vector<std::int64_t>& height) {
  std::ranges::fill(acc, 0.0f);
  std::ranges::fill(height, -1);
  // The columns still open lie in [lo, hi).
  std::uint64_t lo = 0, hi = v.d_z;
  auto done = [&](std::uint64_t z) { return acc[4 * z + 3] >= 254.5f; };
  for (std::uint64_t y = v.d_y; y-- > 0 && lo < hi;) {
    if (!v.row_used(x, y)) continue;
    const T* row = v.row<T>(x, y);
    for (std::uint64_t z = lo; z < hi; ++z) {
      const std::uint32_t id = v.look(row[z]);
      if (id == 0 || done(z)) continue;
      float* a = &acc[4 * z];
      if (height[z] < 0) height[z] = static_cast<std::int64_t>(y);
      const std::uint32_t c = r.looks[id].colour[0];
      const float keep = 1.0f - a[3] / 255.0f;
      for (int i = 0; i < 4; ++i) a[i] += keep * static_cast<float>((c >> (8 * i)) & 0xFF);
    }
    while (lo < hi && done(lo)) ++lo;
    while (hi > lo && done(hi - 1)) --hi;
  }
}

Result<RenderImage> render_top(const Volume& v, const Resolved& r, std::uint32_t size) {
  const std::uint64_t longest = std::max(v.d_x, v.d_z);
  std::uint64_t p = size / longest, k = 1;
  if (p == 0) {
    p = 1;
    k = ceil_div(longest, size);
  }
  const std::uint64_t cx_n = ceil_div(v.d_x, k), cz_n = ceil_div(v.d_z, k);
  const std::uint64_t off_x = (size - cx_n * p) / 2, off_y = (size - cz_n * p) / 2;
  Canvas canvas{size, std::vector<std::uint32_t>(std::size_t{size} * size)};
  std::vector<float> acc(4 * v.d_z);
  std::vector<std::int64_t> height(v.d_z);
  for (std::uint64_t cx = 0; cx < cx_n; ++cx) {
    TESSRA_TRY(check_interrupt());
    by_index_type(v, [&]<class T>() { top_slab<T>(v, r, cx * k, acc, height); });
    std::int64_t north = -1;
    for (std::uint64_t cz = 0; cz < cz_n; ++cz) {
      const std::uint64_t z = cz * k;
      const std::int64_t h = height[z];
      // As the game's maps shade: lighter where higher than the block to the
      // north, darker where lower.
      const float shade = north < 0 || h == north ? 220.0f / 255 : h > north ? 1.0f : 180.0f / 255;
      north = h;
      if (h < 0) continue;
      std::uint32_t c = 0;
      for (int i = 0; i < 4; ++i) {
        const float value = i == 3 ? acc[4 * z + i] : acc[4 * z + i] * shade;
        c |= static_cast<std::uint32_t>(std::min(255.0f, value + 0.5f)) << (8 * i);
      }
      for (std::uint64_t py = 0; py < p; ++py) {
        const std::uint64_t row = (off_y + cz * p + py) * size + off_x + cx * p;
        std::fill_n(canvas.px.begin() + static_cast<std::ptrdiff_t>(row), p, c);
      }
    }
  }
  return canvas.image();
}

}  // namespace

Result<RenderImage> render_blocks(std::span<const std::string_view> palette, const void* indices,
                                  unsigned index_bytes, std::uint32_t d_x, std::uint32_t d_y,
                                  std::uint32_t d_z, RenderView view, std::uint32_t size) {
  if (size < kRenderMinSize || size > kRenderMaxSize) {
    return fail("render: size must be between " + std::to_string(kRenderMinSize) + " and " +
                std::to_string(kRenderMaxSize) + ", not " + std::to_string(size));
  }
  if (index_bytes != 1 && index_bytes != 2 && index_bytes != 4)
    return fail("render: indices must be 1, 2 or 4 bytes each");
  const std::uint64_t n = std::uint64_t{d_x} * d_y * d_z;
  if (n == 0) return Canvas{size, std::vector<std::uint32_t>(std::size_t{size} * size)}.image();
  Resolved resolved = resolve(palette);
  resolved.of.push_back(0);
  const Volume whole{.data = indices,
                     .bytes = index_bytes,
                     .d_x = d_x,
                     .d_y = d_y,
                     .d_z = d_z,
                     .s_y = d_y,
                     .s_z = d_z,
                     .of = resolved.of.data(),
                     .last = static_cast<std::uint32_t>(palette.size()),
                     .zero_undrawn = resolved.of[0] == 0};
  std::vector<std::uint64_t> used;
  TESSRA_TRY_ASSIGN(const Volume volume, by_index_type(whole, [&]<class T>() {
                      return trimmed<T>(whole, palette.size(), used);
                    }));
  if (volume.d_x == 0)
    return Canvas{size, std::vector<std::uint32_t>(std::size_t{size} * size)}.image();
  return view == RenderView::Top ? render_top(volume, resolved, size)
                                 : render_iso(volume, resolved, size);
}

}  // namespace tessra
