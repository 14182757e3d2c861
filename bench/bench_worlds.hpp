/*
 * Generates the benchmark worlds deterministically: every choice comes from `mix` over
 * coordinates, so each run and each benchmark sees the same blocks. The Sponge and TRQ worlds are
 * objects whose constructor parses their state lists and fills a per-column height map once, after
 * which `at` answers one position at a time, as `write_cube` asks. The MCEdit world is computed
 * straight into the byte arrays of a legacy NBT document and encoded. The structure world is
 * returned as a full list of blocks, air included. Positions must lie within 0..kSide-1 on each
 * axis, since `at` indexes the height map by x and z.
 */
#pragma once
// The generated worlds of the format benchmarks, shared so that every
// benchmark of the same format reads the same file.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "common/block_state.hpp"
#include "nbt/encode.hpp"
#include "nbt/value.hpp"
#include "stream/stream.hpp"

namespace tessra::bench {

namespace sponge {

constexpr int kSide = 256;

// Layered ground under hills, and above it a town of buildings whose walls,
// floors and roofs draw on several hundred states, so most indices above the
// ground take two bytes.
struct World {
  // `at` relies on the order the constructor appends: 0 stone, 1 dirt, 2 grass, 3 deepslate, 4..7
  // the ores.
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
    // Each wood adds 3 logs, planks and 4 facings × 2 halves × 5 shapes = 40 stairs, 44 states in
    // all. Eight woods give 352, and the 16 colours below add 32 more, for 384 building states.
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
        // Heights run from 80 to 103 and are constant over each 8×8 patch of columns, because only
        // x/8 and z/8 feed the hash. For example, patches (0,1) and (1,0) hash 1 and 977.
        const int h =
            80 + static_cast<int>(mix(static_cast<std::uint32_t>((x / 8) * 977 + z / 8)) % 24);
        height[static_cast<std::size_t>(x * kSide + z)] = static_cast<std::uint8_t>(h);
      }
    }
  }

  // 8 ground states plus 384 building states, 392 in all.
  std::size_t states() const { return ground.size() + building.size(); }

  // The state at a position, or null for air.
  const StateRef* at(int x, int y, int z) const {
    const int h = height[static_cast<std::size_t>(x * kSide + z)];
    // Worked case with h = 90: y = 90 is grass and 87..89 are dirt. Below that, about one block in
    // 61 is an ore chosen by r / 61 % 4; the rest is deepslate under y 40 and stone above.
    if (y <= h) {
      if (y == h) return &ground[2];
      if (y > h - 4) return &ground[1];
      const std::uint32_t r = mix(static_cast<std::uint32_t>((x * kSide + y) * kSide + z));
      if (r % 61 == 0) return &ground[4 + r / 61 % 4];
      return &ground[y < 40 ? 3 : 0];
    }
    // Buildings on a 16-block grid, as tall as their lot says.
    const int lot = static_cast<int>(mix(static_cast<std::uint32_t>((x / 16) * 131 + z / 16)));
    // Every column of a 16×16 lot shares `lot`, so a building's height is one value per lot.
    const int top = h + 4 + lot % 40;
    const int cx = x % 16, cz = z % 16;
    // Only cx and cz in 2..13 can hold a building, a 12×12 footprint that leaves four columns
    // between neighbouring buildings.
    if (y > top || cx < 2 || cx > 13 || cz < 2 || cz > 13) return nullptr;
    const bool wall = cx == 2 || cx == 13 || cz == 2 || cz == 13;
    // Floors fall on every fifth layer above the ground (h+5, h+10, ...); interior cells that are
    // neither wall nor floor are air.
    const bool floor = (y - h) % 5 == 0;
    if (!wall && !floor) return nullptr;
    // Walls mix cx and cz into the hash, so wall blocks vary around a building. Floors hash only
    // lot and y, so each floor is a single state throughout.
    const std::uint32_t pick =
        mix(static_cast<std::uint32_t>(lot + y * 7 + (wall ? cx * 3 + cz : 0)));
    return &building[pick % building.size()];
  }
};

}  // namespace sponge

namespace trq {

constexpr int kSide = 256;

// Terrain with strata and ore veins below a rolling surface, and scattered
// structures of many block states above it.
struct World {
  // Layout: 0 stone, 1 dirt, 2 grass, 3 deepslate, 4 gravel, 5 water, 6..13 the ores, then logs
  // and stairs for each wood, then 16 wools. The constants below name these offsets.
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
        // By the formula, heights stay between 90 − 24 and 90 + 24, and the cast to uint8 rounds
        // them down.
        const double h =
            90 + 18 * std::sin(x * 0.05) * std::cos(z * 0.043) + 6 * std::sin((x + 2 * z) * 0.11);
        height[x * kSide + z] = static_cast<std::uint8_t>(std::clamp(h, 40.0, 140.0));
      }
    }
  }

  static constexpr int kFirstWood = 14;    // after the six base states and eight ores
  static constexpr int kPerWood = 3 + 40;  // logs, then stairs
  // 14 + 6 × 43 = 272, so the wools occupy 272..287 and the palette has 288 entries.
  static constexpr int kFirstWool = kFirstWood + 6 * kPerWood;

  // Index into the palette, or -1 where there is no block.
  int at(int x, int y, int z) const {
    const int h = height[x * kSide + z];
    if (y > h) {
      // Houses on a grid: wool floors, walls of logs, roofs of stairs.
      const int cx = x % 32, cz = z % 32;
      // Each 32×32 plot uses one of the six woods, chosen by hashing the plot's coordinates.
      const int wood = static_cast<int>(mix((x / 32) * 131 + (z / 32)) % 6);
      // The house covers cx 8..15 and cz 4..27, an 8×24 footprint. The roof at h+9 overhangs it by
      // one block on each side (cx 7..16, cz 3..28).
      const bool inside = cx >= 8 && cx < 16 && cz >= 4 && cz < 28;
      if (y == h + 1 && inside) return kFirstWool + static_cast<int>(mix(x * 31 + z / 3) % 16);
      if (y <= h + 8 && inside && (cx == 8 || cx == 15 || cz == 4 || cz == 27))
        return kFirstWood + wood * kPerWood;
      if (y == h + 9 && cx >= 7 && cx < 17 && cz >= 3 && cz < 29) {
        // The +3 skips the wood's three logs and lands on one of its 40 stairs.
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

}  // namespace trq

namespace mcedit {

constexpr int kSide = 256;

// A legacy numeric id and its data value. Ids above 255 do not fit the Blocks byte, and their high
// bits go into the AddBlocks nibbles.
struct Legacy {
  std::uint16_t id;
  std::uint8_t data;
};

// Terrain of stone varieties with ores and gravel below a rolling surface of
// grass over dirt, water below sea level, and on a grid of plots houses of
// logs, planks, wool floors, glass and stair roofs, some of mod blocks (ids
// above 255) when `modded`.
inline Legacy at(const std::vector<std::uint8_t>& height, int x, int y, int z, bool modded) {
  const int h = height[static_cast<std::size_t>(x * kSide + z)];
  // The bottom layer is one fixed id under every column, whatever its height.
  if (y == 0) return {7, 0};
  if (y > h) {
    const int cx = x % 32, cz = z % 32;
    const std::uint32_t plot = mix(static_cast<std::uint32_t>((x / 32) * 131 + z / 32));
    const auto wood = static_cast<std::uint8_t>(plot % 4);
    const bool inside = cx >= 8 && cx < 16 && cz >= 4 && cz < 28;
    if (y == h + 1 && inside)
      return {35, static_cast<std::uint8_t>(mix(static_cast<std::uint32_t>(x * 31 + z / 3)) % 16)};
    if (y <= h + 8 && inside && (cx == 8 || cx == 15 || cz == 4 || cz == 27)) {
      // When modded, walls in a third of the plots (plot % 3 == 0) take one of ids 1973..1977, all
      // above 255, with data cz % 4.
      if (modded && plot % 3 == 0)
        return {static_cast<std::uint16_t>(1973 + plot % 5), static_cast<std::uint8_t>(cz % 4)};
      // Every fourth layer of wall is logs. Between those layers, some cells on layers with y % 4
      // == 2 take another id, and the rest are planks of the plot's wood.
      if (y % 4 == 0) return {17, static_cast<std::uint8_t>(wood | 4)};  // logs along x
      if ((cx + cz) % 5 == 2 && y % 4 == 2) return {20, 0};
      return {5, wood};
    }
    if (y == h + 9 && cx >= 7 && cx < 17 && cz >= 3 && cz < 29) {
      static constexpr std::uint16_t kStairs[] = {53, 134, 135, 136};
      return {kStairs[wood],
              static_cast<std::uint8_t>(mix(static_cast<std::uint32_t>(x * 7 + z)) % 8)};
    }
    if (y < 62) return {9, 0};
    return {0, 0};
  }
  if (y == h) return {2, 0};
  if (y > h - 4)
    return {3, static_cast<std::uint8_t>(
                   mix(static_cast<std::uint32_t>(x * kSide + z)) % 7 == 0 ? 1 : 0)};
  const std::uint32_t r = mix(static_cast<std::uint32_t>((x * kSide + y) * kSide + z));
  if (mix(static_cast<std::uint32_t>((x * kSide + y) * 64 + z / 4)) % 97 == 0) {
    static constexpr std::uint16_t kOres[] = {14, 15, 16, 21, 56, 73, 129, 16};
    return {kOres[r % 8], 0};
  }
  if (r % 211 == 0) return {13, 0};
  // One in 37 of the remaining stone cells gets data 1..6 from 1 + r % 6 instead of 0.
  if (r % 37 == 0) return {1, static_cast<std::uint8_t>(1 + r % 6)};
  return {1, 0};
}

inline std::vector<std::byte> make_document(bool modded, std::size_t* non_air) {
  // This uses the same wave formula as the TRQ world, so the two cube worlds share their surface.
  std::vector<std::uint8_t> height(static_cast<std::size_t>(kSide) * kSide);
  for (int x = 0; x < kSide; ++x) {
    for (int z = 0; z < kSide; ++z) {
      const double h =
          90 + 18 * std::sin(x * 0.05) * std::cos(z * 0.043) + 6 * std::sin((x + 2 * z) * 0.11);
      height[static_cast<std::size_t>(x * kSide + z)] =
          static_cast<std::uint8_t>(std::clamp(h, 40.0, 140.0));
    }
  }
  const std::size_t n = static_cast<std::size_t>(kSide) * kSide * kSide;
  // Blocks and Data take one byte per block. AddBlocks packs one 4-bit nibble per block: (n+1)/2 =
  // 8,388,608 bytes for n = 256³ = 16,777,216. Documents that are not modded have no AddBlocks at
  // all.
  nbt::ByteArray blocks(n), data(n), add(modded ? (n + 1) / 2 : 0);
  *non_air = 0;
  // The loops run y, then z, then x, matching the index x + z·W + y·W·L, so i rises by one at each
  // inner step and the arrays fill in order.
  for (int y = 0; y < kSide; ++y) {
    for (int z = 0; z < kSide; ++z) {
      for (int x = 0; x < kSide; ++x) {
        const std::size_t i = static_cast<std::size_t>(x + z * kSide + y * kSide * kSide);
        const Legacy b = at(height, x, y, z, modded);
        blocks[i] = static_cast<std::int8_t>(b.id & 0xFF);
        data[i] = static_cast<std::int8_t>(b.data);
        if (modded)
          add[i / 2] = static_cast<std::int8_t>(add[i / 2] | ((b.id >> 8) << (i % 2 * 4)));
        if (b.id != 0 && b.id < 256) ++*non_air;  // the mod ids are unknown: air
      }
    }
  }
  // The root holds the dimensions as shorts, the byte arrays and empty entity lists. It is encoded
  // under the name "Schematic", and the benchmark ends if encoding fails.
  nbt::Compound root;
  root.set("Width", nbt::Value::of_short(kSide));
  root.set("Height", nbt::Value::of_short(kSide));
  root.set("Length", nbt::Value::of_short(kSide));
  root.set("Materials", nbt::Value::of_string("Alpha"));
  root.set("Blocks", nbt::Value::of_byte_array(std::move(blocks)));
  if (modded) root.set("AddBlocks", nbt::Value::of_byte_array(std::move(add)));
  root.set("Data", nbt::Value::of_byte_array(std::move(data)));
  root.set("Entities", nbt::Value::of_list(nbt::List{}));
  root.set("TileEntities", nbt::Value::of_list(nbt::List{}));
  std::vector<std::byte> out;
  if (auto done = nbt::encode(nbt::Value::of_compound(std::move(root)), "Schematic", out); !done) {
    die(done.error().message);
  }
  return out;
}

}  // namespace mcedit

namespace structure {

constexpr int kSide = 128;
constexpr int kStates = 300;

// A box of blocks with some locality (layers of runs) and about a third air.
inline std::vector<Block> make_blocks() {
  std::vector<StateRef> states;
  const char* axes[] = {"x", "y", "z"};
  // The 300 states are 100 names with three states each. axis cycles with i % 3 and lit with (i/2)
  // % 2, so each i gives a distinct (name, axis) pair; for example, i = 4 gives block_1, axis=y,
  // lit=false.
  for (int i = 0; i < kStates; ++i) {
    states.push_back(
        BlockState::make("minecraft:block_" + std::to_string(i / 3),
                         {{"axis", axes[i % 3]}, {"lit", (i / 2) % 2 ? "true" : "false"}}));
  }
  std::vector<Block> blocks;
  blocks.reserve(static_cast<std::size_t>(kSide) * kSide * kSide);
  for (int x = 0; x < kSide; ++x) {
    for (int y = 0; y < kSide; ++y) {
      for (int z = 0; z < kSide; ++z) {
        // Hashing x/4 and z/8 instead of x and z makes a state repeat over runs of 8 along z and 4
        // along x, while each y layer hashes differently.
        const unsigned h = (static_cast<unsigned>(x / 4) * 73856093u) ^
                           (static_cast<unsigned>(y) * 19349663u) ^
                           (static_cast<unsigned>(z / 8) * 83492791u);
        // About a third of hash values are 0 mod 3, and those become air. Air is kept as an
        // explicit block, so the list holds all 128³ = 2,097,152 positions in x, y, z order.
        const StateRef& s = (h % 3 == 0) ? BlockState::air_rc() : states[h % kStates];
        blocks.push_back(Block{{x, y, z}, s});
      }
    }
  }
  return blocks;
}

}  // namespace structure

}  // namespace tessra::bench
