// Writes and reads a 256x256x256 TRQ stream through the gzip chain in memory and
// compares the times with zlib alone deflating and inflating the same bytes.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "common/block_state.hpp"
#include "io/byte_io.hpp"
#include "stream/trq_reader.hpp"
#include "stream/trq_writer.hpp"

using namespace tessra;
using namespace tessra::bench;

namespace {

constexpr int kSide = 256;
constexpr int kRepeats = 3;

// Terrain with strata and ore veins below a rolling surface, and scattered
// structures of many block states above it.
struct World {
  std::vector<StateRef> palette;
  std::vector<std::uint8_t> height;  // per (x, z)

  World() {
    for (const char* t :
         {"minecraft:stone", "minecraft:dirt", "minecraft:grass_block[snowy=false]",
          "minecraft:deepslate[axis=y]", "minecraft:gravel", "minecraft:water[level=0]"}) {
      palette.push_back(parse(t));
    }
    for (const char* ore :
         {"coal", "iron", "copper", "gold", "redstone", "lapis", "diamond", "emerald"}) {
      palette.push_back(parse(std::string("minecraft:") + ore + "_ore"));
    }
    static const char* kWood[] = {"oak", "spruce", "birch", "jungle", "acacia", "dark_oak"};
    static const char* kFacing[] = {"north", "east", "south", "west"};
    for (const char* wood : kWood) {
      for (const char* axis : {"x", "y", "z"})
        palette.push_back(parse(std::string("minecraft:") + wood + "_log[axis=" + axis + "]"));
      for (const char* facing : kFacing) {
        for (const char* half : {"top", "bottom"}) {
          for (const char* shape :
               {"straight", "inner_left", "inner_right", "outer_left", "outer_right"}) {
            palette.push_back(parse(std::string("minecraft:") + wood + "_stairs[facing=" + facing +
                                    ",half=" + half + ",shape=" + shape + ",waterlogged=false]"));
          }
        }
      }
    }
    static const char* kColours[] = {
        "white",      "orange", "magenta", "light_blue", "yellow", "lime",  "pink", "gray",
        "light_gray", "cyan",   "purple",  "blue",       "brown",  "green", "red",  "black"};
    for (const char* colour : kColours)
      palette.push_back(parse(std::string("minecraft:") + colour + "_wool"));
    height.resize(kSide * kSide);
    for (int x = 0; x < kSide; ++x) {
      for (int z = 0; z < kSide; ++z) {
        const double h =
            90 + 18 * std::sin(x * 0.05) * std::cos(z * 0.043) + 6 * std::sin((x + 2 * z) * 0.11);
        height[x * kSide + z] = static_cast<std::uint8_t>(std::clamp(h, 40.0, 140.0));
      }
    }
  }

  static constexpr int kFirstWood = 14;    // after the six base states and eight ores
  static constexpr int kPerWood = 3 + 40;  // logs, then stairs
  static constexpr int kFirstWool = kFirstWood + 6 * kPerWood;

  // Index into the palette, or -1 where there is no block.
  int at(int x, int y, int z) const {
    const int h = height[x * kSide + z];
    if (y > h) {
      // Houses on a grid: wool floors, walls of logs, roofs of stairs.
      const int cx = x % 32, cz = z % 32;
      const int wood = static_cast<int>(mix((x / 32) * 131 + (z / 32)) % 6);
      const bool inside = cx >= 8 && cx < 16 && cz >= 4 && cz < 28;
      if (y == h + 1 && inside) return kFirstWool + static_cast<int>(mix(x * 31 + z / 3) % 16);
      if (y <= h + 8 && inside && (cx == 8 || cx == 15 || cz == 4 || cz == 27))
        return kFirstWood + wood * kPerWood;
      if (y == h + 9 && cx >= 7 && cx < 17 && cz >= 3 && cz < 29) {
        return kFirstWood + wood * kPerWood + 3 + static_cast<int>(mix(x * 7 + z) % 40);
      }
      return y < 62 ? 5 : -1;  // water below sea level
    }
    if (y == h) return 2;
    if (y > h - 4) return 1;
    const std::uint32_t r = mix((x * kSide + y) * kSide + z);
    // Ore veins a few blocks long along z.
    if (mix((x * kSide + y) * 64 + z / 4) % 97 == 0) return 6 + static_cast<int>(r % 8);
    if (r % 211 == 0) return 4;
    return y < 30 ? 3 : 0;
  }
};

std::size_t write_world(const World& world, std::unique_ptr<BufferedWriter> sink,
                        double* write_ms) {
  const Boundary box{0, 0, 0, kSide, kSide, kSide};
  TRQSchematicOutputStream writer(std::move(sink), AxisOrder::XYZ, box);
  const auto at = [&](int x, int y, int z) -> const StateRef* {
    const int s = world.at(x, y, z);
    return s < 0 ? nullptr : &world.palette[static_cast<std::size_t>(s)];
  };
  return write_cube(writer, kSide, at, write_ms);
}

}  // namespace

int main() {
  const World world;
  const GzipChainTimes t = time_gzip_chain(
      kRepeats,
      [&](std::unique_ptr<BufferedWriter> sink, double* ms) {
        return write_world(world, std::move(sink), ms);
      },
      [](std::unique_ptr<BufferedReader> source) {
        return std::make_unique<TRQSchematicInputStream>(std::move(source));
      });
  const std::size_t blocks = t.blocks;

  // What handing out the blocks alone costs: one Block per block into a
  // reused list of 4096, as the readers above do.
  const double handout_ms = best_ms(kRepeats, [&] {
    std::vector<Block> list;
    const StateRef& s = world.palette.front();
    std::size_t made = 0;
    while (made < blocks) {
      list.clear();
      const std::size_t n = std::min(kTransferBatch, blocks - made);
      for (std::size_t i = 0; i < n; ++i)
        list.push_back(Block{{0, 0, static_cast<std::int32_t>(i)}, s});
      made += n;
    }
  });

  std::printf("positions %d, blocks %zu, states %zu, TRQ bytes %zu, gzip bytes %zu (best of %d)\n",
              kSide * kSide * kSide, blocks, world.palette.size(), t.raw.size(), t.file.size(),
              kRepeats);
  print_ratio("write TRQ+gzip", t.write_ms, "zlib deflate", t.deflate_ms);
  print_ratio("read gzip+TRQ", t.read_ms, "zlib inflate", t.inflate_ms);
  print_ratio("read via detection", t.detect_ms, "zlib inflate", t.inflate_ms);
  print_ratio("read gzip+TRQ", t.read_ms, "inflate + block hand-out", t.inflate_ms + handout_ms);
  return 0;
}
