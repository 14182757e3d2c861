// Writes and reads a 256x256x256 Sponge schematic with a few hundred block
// states through the gzip chain in memory, compares the times with zlib alone
// deflating and inflating the same document bytes, and measures in a fresh
// process how much memory reading holds at its peak.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "common/block_state.hpp"
#include "io/byte_io.hpp"
#include "stream/sponge_reader.hpp"
#include "stream/sponge_writer.hpp"

using namespace tessra;
using namespace tessra::bench;

namespace {

constexpr int kSide = 256;
constexpr int kRepeats = 3;

// Layered ground under hills, and above it a town of buildings whose walls,
// floors and roofs draw on several hundred states, so most indices above the
// ground take two bytes.
struct World {
  std::vector<StateRef> ground;  // stone, dirt, grass, deepslate, ores
  std::vector<StateRef> building;
  std::vector<std::uint8_t> height;  // per (x, z)

  World() {
    for (const char* t : {"minecraft:stone", "minecraft:dirt", "minecraft:grass_block[snowy=false]",
                          "minecraft:deepslate[axis=y]", "minecraft:coal_ore", "minecraft:iron_ore",
                          "minecraft:gold_ore", "minecraft:diamond_ore"}) {
      ground.push_back(parse(t));
    }
    static const char* kWood[] = {"oak",    "spruce",   "birch",    "jungle",
                                  "acacia", "dark_oak", "mangrove", "cherry"};
    static const char* kFacing[] = {"north", "east", "south", "west"};
    static const char* kShape[] = {"straight", "inner_left", "inner_right", "outer_left",
                                   "outer_right"};
    for (const char* wood : kWood) {
      const std::string w = std::string("minecraft:") + wood;
      for (const char* axis : {"x", "y", "z"})
        building.push_back(parse(w + "_log[axis=" + axis + "]"));
      building.push_back(parse(w + "_planks"));
      for (const char* facing : kFacing) {
        for (const char* half : {"top", "bottom"}) {
          for (const char* shape : kShape) {
            building.push_back(parse(w + "_stairs[facing=" + facing + ",half=" + half +
                                     ",shape=" + shape + ",waterlogged=false]"));
          }
        }
      }
    }
    static const char* kColours[] = {
        "white",      "orange", "magenta", "light_blue", "yellow", "lime",  "pink", "gray",
        "light_gray", "cyan",   "purple",  "blue",       "brown",  "green", "red",  "black"};
    for (const char* colour : kColours) {
      building.push_back(parse(std::string("minecraft:") + colour + "_wool"));
      building.push_back(parse(std::string("minecraft:") + colour + "_stained_glass"));
    }
    height.resize(kSide * kSide);
    for (int x = 0; x < kSide; ++x) {
      for (int z = 0; z < kSide; ++z) {
        const int h =
            80 + static_cast<int>(mix(static_cast<std::uint32_t>((x / 8) * 977 + z / 8)) % 24);
        height[static_cast<std::size_t>(x * kSide + z)] = static_cast<std::uint8_t>(h);
      }
    }
  }

  std::size_t states() const { return ground.size() + building.size(); }

  // The state at a position, or null for air.
  const StateRef* at(int x, int y, int z) const {
    const int h = height[static_cast<std::size_t>(x * kSide + z)];
    if (y <= h) {
      if (y == h) return &ground[2];
      if (y > h - 4) return &ground[1];
      const std::uint32_t r = mix(static_cast<std::uint32_t>((x * kSide + y) * kSide + z));
      if (r % 61 == 0) return &ground[4 + r / 61 % 4];
      return &ground[y < 40 ? 3 : 0];
    }
    // Buildings on a 16-block grid, as tall as their lot says.
    const int lot = static_cast<int>(mix(static_cast<std::uint32_t>((x / 16) * 131 + z / 16)));
    const int top = h + 4 + lot % 40;
    const int cx = x % 16, cz = z % 16;
    if (y > top || cx < 2 || cx > 13 || cz < 2 || cz > 13) return nullptr;
    const bool wall = cx == 2 || cx == 13 || cz == 2 || cz == 13;
    const bool floor = (y - h) % 5 == 0;
    if (!wall && !floor) return nullptr;
    const std::uint32_t pick =
        mix(static_cast<std::uint32_t>(lot + y * 7 + (wall ? cx * 3 + cz : 0)));
    return &building[pick % building.size()];
  }
};

std::size_t write_world(const World& world, std::unique_ptr<BufferedWriter> sink,
                        double* write_ms) {
  SpongeSchematicOutputStream writer(std::move(sink), Boundary{0, 0, 0, kSide, kSide, kSide});
  return write_cube(
      writer, kSide, [&](int x, int y, int z) { return world.at(x, y, z); }, write_ms);
}

std::unique_ptr<SchematicInputStream> open_sponge(std::unique_ptr<BufferedReader> source) {
  return std::make_unique<SpongeSchematicInputStream>(std::move(source));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], kReadPeakFlag) == 0)
    return read_peak_child(argv[2], open_sponge);

  const World world;
  const GzipChainTimes t = time_gzip_chain(
      kRepeats,
      [&](std::unique_ptr<BufferedWriter> sink, double* ms) {
        return write_world(world, std::move(sink), ms);
      },
      open_sponge);
  const std::size_t blocks = t.blocks;
  const Bytes& raw = t.raw;

  const ReadPeak peak = measure_read_peak(t.file, "SPONGE_BENCH_KEEP");
  if (peak.blocks != blocks) die("the reading process read another count");

  const double mib = 1024.0 * 1024.0;
  const std::uint64_t positions = std::uint64_t{kSide} * kSide * kSide;
  // The lazy store keeps two bytes a position in the pages it makes; a box
  // with blocks in every page makes all of them.
  const double store_mib = 2.0 * static_cast<double>(positions) / mib;
  std::printf(
      "positions %llu, blocks %zu, states %zu, document bytes %zu, gzip bytes %zu (best of %d)\n",
      static_cast<unsigned long long>(positions), blocks, world.states(), raw.size(), t.file.size(),
      kRepeats);
  print_ratio("write Sponge+gzip", t.write_ms, "zlib deflate", t.deflate_ms);
  print_ratio("read gzip+Sponge", t.read_ms, "zlib inflate", t.inflate_ms);
  print_ratio("read via detection", t.detect_ms, "zlib inflate", t.inflate_ms);
  std::printf(
      "reading peak RSS %.1f MiB, %.1f MiB above the loaded file; document %.1f MiB + store at "
      "most "
      "%.1f MiB = %.1f MiB\n",
      peak.peak_kb / 1024.0, (peak.peak_kb - peak.before_kb) / 1024.0,
      static_cast<double>(raw.size()) / mib, store_mib,
      static_cast<double>(raw.size()) / mib + store_mib);
  return 0;
}
