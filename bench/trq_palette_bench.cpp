// Saves a row of blocks that are all distinct states, as TRQ and as a
// structure, from the same TRQ reader through the gzip chain in memory: each
// new TRQ palette entry is defined as a difference against the entry that
// gives the shortest one, and this measures what finding it costs as the
// palette grows. The last column counts the definitions whose search ran out
// of budget (and so took a good reference rather than the best). Three kinds of palette: states as
// real files hold them (many names, each with every combination of its properties, in random
// order), one name with one property of distinct values, and distinct names alone.
//
//     trq_palette_bench [--only real|property|names] [states ...]
//                                        (default: all three, 5000 10000 20000 65535)

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "formats/structure/structure_writer.hpp"
#include "formats/trq/difference_index.hpp"
#include "formats/trq/trq_reader.hpp"
#include "formats/trq/trq_writer.hpp"
#include "io/varint.hpp"

using namespace tessra;
using namespace tessra::bench;

namespace {

constexpr int kRepeats = 3;

struct Property {
  const char* key;
  std::vector<std::string> values;
};

std::vector<std::string> numbers(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i <= to; ++i) out.push_back(std::to_string(i));
  return out;
}

// Kinds of block with the properties the game gives them.
struct BlockKind {
  const char* suffix;
  std::vector<Property> properties;
};

std::vector<BlockKind> kinds() {
  const std::vector<std::string> flag{"true", "false"};
  const std::vector<std::string> facing{"north", "east", "south", "west"};
  const std::vector<std::string> side{"none", "low", "tall"};
  return {
      {"planks", {}},
      {"log", {{"axis", {"x", "y", "z"}}}},
      {"slab", {{"type", {"top", "bottom", "double"}}, {"waterlogged", flag}}},
      {"stairs",
       {{"facing", facing},
        {"half", {"top", "bottom"}},
        {"shape", {"straight", "inner_left", "inner_right", "outer_left", "outer_right"}},
        {"waterlogged", flag}}},
      {"fence",
       {{"east", flag}, {"north", flag}, {"south", flag}, {"waterlogged", flag}, {"west", flag}}},
      {"wall",
       {{"east", side},
        {"north", side},
        {"south", side},
        {"up", flag},
        {"waterlogged", flag},
        {"west", side}}},
      {"door",
       {{"facing", facing},
        {"half", {"upper", "lower"}},
        {"hinge", {"left", "right"}},
        {"open", flag},
        {"powered", flag}}},
      {"leaves", {{"distance", numbers(1, 7)}, {"persistent", flag}, {"waterlogged", flag}}},
      {"wire",
       {{"east", {"up", "side", "none"}},
        {"north", {"up", "side", "none"}},
        {"power", numbers(0, 15)},
        {"south", {"up", "side", "none"}},
        {"west", {"up", "side", "none"}}}},
      {"note_block", {{"instrument", numbers(0, 15)}, {"note", numbers(0, 24)}, {"powered", flag}}},
  };
}

// Names of every kind in turn for one material after another, each with all
// combinations of its properties, shuffled as blocks of a build mix them.
std::vector<std::string> realistic_states(std::size_t count) {
  static const char* kMaterials[] = {"oak",     "spruce",   "birch", "jungle",
                                     "acacia",  "dark_oak", "stone", "granite",
                                     "diorite", "andesite", "brick", "sandstone"};
  const std::vector<BlockKind> all = kinds();
  std::vector<std::string> out;
  for (std::size_t m = 0; out.size() < count; ++m) {
    const std::string material =
        m < std::size(kMaterials) ? kMaterials[m] : "material_" + std::to_string(m);
    for (const BlockKind& kind : all) {
      const std::string name = "minecraft:" + material + "_" + kind.suffix;
      std::vector<std::size_t> at(kind.properties.size(), 0);
      for (;;) {
        std::string text = name;
        for (std::size_t p = 0; p < at.size(); ++p) {
          text += (p == 0 ? "[" : ",");
          text += std::string(kind.properties[p].key) + "=" + kind.properties[p].values[at[p]];
        }
        if (!at.empty()) text += "]";
        out.push_back(std::move(text));
        std::size_t p = at.size();
        while (p > 0 && ++at[p - 1] == kind.properties[p - 1].values.size()) at[--p] = 0;
        if (p == 0) break;
      }
    }
  }
  out.resize(count);
  std::shuffle(out.begin(), out.end(), std::mt19937(20240612));
  return out;
}

std::vector<std::string> one_property_states(std::size_t count) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < count; ++i)
    out.push_back("minecraft:block[n=" + std::to_string(i) + "]");
  return out;
}

std::vector<std::string> plain_states(std::size_t count) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back("minecraft:block_" + std::to_string(i));
  return out;
}

// A gzip TRQ file of a 1 x 1 x n row, one block of each state in turn, each
// defined by its full text: the writer under test is not used to build it.
Bytes row_file(const std::vector<std::string>& states) {
  Bytes raw = {std::byte{0xd4}, std::byte{0x9a}, std::byte{0x99}, std::byte{0x8a},
               std::byte{0xa5}, std::byte{0x8a}, std::byte{0x15}, std::byte{1}};
  for (const std::int32_t v : {0, 0, 0, 0, 0, static_cast<std::int32_t>(states.size()) - 1})
    append_var_int(raw, v);
  raw.push_back(std::byte{0});
  for (std::size_t i = 0; i < states.size(); ++i) {
    append_var_int(raw, 0);
    append_var_int(raw, 0);
    append_var_int(raw, static_cast<std::int32_t>(states[i].size()));
    for (const char c : states[i]) raw.push_back(static_cast<std::byte>(c));
    append_var_int(raw, static_cast<std::int32_t>(2 + 2 * i));
  }
  return zlib_deflate(raw);
}

// How many definitions of the row would run out of search budget and take
// the best reference met so far instead of the best one.
std::size_t searches_cut_short(const std::vector<std::string>& states) {
  DifferenceIndex index;
  for (std::size_t i = 0; i < states.size(); ++i) {
    const StateRef state = parse(states[i]);
    (void)index.choose(*state);
    index.add(state, static_cast<std::int32_t>(2 + 2 * i));
  }
  return index.searches_cut_short();
}

template <class MakeWriter>
double save_ms(const Bytes& file, MakeWriter make_writer) {
  return best_ms(kRepeats, [&] {
    Bytes out;
    TRQSchematicInputStream reader(gzip_source(file));
    if (auto done = reader.transfer_into(make_writer(out)); !done) die(done.error().message);
  });
}

}  // namespace

int main(int argc, char** argv) {
  struct Palette {
    const char* option;
    const char* label;
    std::vector<std::string> (*make)(std::size_t);
  };
  const Palette palettes[] = {{"real", "as in real files", realistic_states},
                              {"property", "one name, one property", one_property_states},
                              {"names", "distinct names", plain_states}};
  std::string only;
  std::vector<std::size_t> counts;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--only" && i + 1 < argc) {
      only = argv[++i];
    } else {
      counts.push_back(std::strtoul(argv[i], nullptr, 10));
    }
  }
  if (counts.empty()) counts = {5000, 10000, 20000, 65535};
  std::printf("saving a row of distinct states from a TRQ reader (best of %d)\n", kRepeats);
  std::printf("%-24s %8s %12s %14s %7s %10s\n", "palette", "states", "TRQ ms", "structure ms",
              "ratio", "cut short");
  for (const Palette& palette : palettes) {
    if (!only.empty() && only != palette.option) continue;
    for (const std::size_t count : counts) {
      const std::vector<std::string> states = palette.make(count);
      const Bytes file = row_file(states);
      const Boundary row{0, 0, 0, 1, 1, static_cast<std::int32_t>(count)};
      const double trq = save_ms(file, [&](Bytes& out) {
        return std::make_unique<TRQSchematicOutputStream>(gzip_sink(out), AxisOrder::XYZ, row);
      });
      const double structure = save_ms(file, [](Bytes& out) {
        return std::make_unique<MojangSchematicOutputStream>(gzip_sink(out));
      });
      std::printf("%-24s %8zu %12.1f %14.1f %7.2f %10zu\n", palette.label, count, trq, structure,
                  trq / structure, searches_cut_short(states));
    }
  }
  return 0;
}
