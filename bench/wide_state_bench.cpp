// Saves rows of wide block states (hundreds or thousands of properties each)
// with every writer, through the gzip chain in memory: the time each writer
// spends per state must grow with the state's width, never with its square or
// with the palette times the width. Two rows: 1,401 states of 676 properties
// (each differing from the first at one property, so the TRQ writer finds a
// reference for every one) and 100 states of 4,096 properties (whose text is
// too long for the formats that store states as text: those refuse it, as
// their readers would). The last column is the time per million properties
// written, against which the writers compare across rows.
//
//     wide_state_bench

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "formats/litematica/litematic_writer.hpp"
#include "formats/sponge/sponge_writer.hpp"
#include "formats/structure/structure_writer.hpp"
#include "formats/trq/trq_writer.hpp"

using namespace tessra;
using namespace tessra::bench;

namespace {

constexpr int kRepeats = 3;

std::string key_name(std::size_t i, std::size_t width) {
  if (width <= 676) return {static_cast<char>('a' + i / 26), static_cast<char>('a' + i % 26)};
  return "p" + std::to_string(i);
}

// State i has value "0" everywhere but at property i % width, which holds
// 1 + i / width: all distinct.
std::vector<Block> wide_row(std::size_t count, std::size_t width) {
  std::vector<Block> row;
  for (std::size_t i = 0; i < count; ++i) {
    std::vector<BlockState::Property> properties;
    properties.reserve(width);
    for (std::size_t k = 0; k < width; ++k) {
      properties.emplace_back(key_name(k, width),
                              k == i % width && i != 0 ? std::to_string(1 + i / width) : "0");
    }
    row.push_back(Block{{static_cast<std::int32_t>(i), 0, 0},
                        BlockState::make("minecraft:wide", std::move(properties))});
  }
  return row;
}

struct Outcome {
  double ms = 0;
  std::string refusal;
};

template <class Make>
Outcome save(const std::vector<Block>& row, Make make) {
  Outcome outcome;
  outcome.ms = best_ms(kRepeats, [&] {
    Bytes out;
    std::unique_ptr<SchematicOutputStream> writer = make(out);
    auto done = writer->write(row);
    if (done) done = writer->complete();
    if (!done) outcome.refusal = done.error().message;
  });
  return outcome;
}

}  // namespace

int main() {
  struct Row {
    std::size_t count, width;
  };
  const Row rows[] = {{1401, 676}, {100, 4096}};
  std::printf("saving rows of wide states with each writer (best of %d), gzip in memory\n",
              kRepeats);
  std::printf("%-22s %-10s %10s %14s %18s\n", "row", "writer", "ms", "x Sponge", "ms per M props");
  for (const Row& r : rows) {
    const std::vector<Block> row = wide_row(r.count, r.width);
    const Boundary box{0, 0, 0, static_cast<std::int32_t>(r.count), 1, 1};
    struct Writer {
      const char* name;
      std::unique_ptr<SchematicOutputStream> (*make)(Bytes&, const Boundary&);
    };
    const Writer writers[] = {
        {"sponge",
         [](Bytes& out, const Boundary& b) -> std::unique_ptr<SchematicOutputStream> {
           return std::make_unique<SpongeSchematicOutputStream>(gzip_sink(out), b);
         }},
        {"trq",
         [](Bytes& out, const Boundary& b) -> std::unique_ptr<SchematicOutputStream> {
           return std::make_unique<TRQSchematicOutputStream>(gzip_sink(out), AxisOrder::XYZ, b);
         }},
        {"structure",
         [](Bytes& out, const Boundary&) -> std::unique_ptr<SchematicOutputStream> {
           return std::make_unique<MojangSchematicOutputStream>(gzip_sink(out));
         }},
        {"litematic",
         [](Bytes& out, const Boundary& b) -> std::unique_ptr<SchematicOutputStream> {
           return std::make_unique<LitematicSchematicOutputStream>(gzip_sink(out), b, "bench");
         }},
    };
    const double properties = static_cast<double>(r.count * r.width);
    char label[64];
    std::snprintf(label, sizeof label, "%zu x %zu props", r.count, r.width);
    double sponge_ms = 0;
    bool sponge_wrote = false;
    for (const Writer& w : writers) {
      const Outcome o = save(row, [&](Bytes& out) { return w.make(out, box); });
      if (std::string(w.name) == "sponge") {
        sponge_ms = o.ms;
        sponge_wrote = o.refusal.empty();
      }
      if (!o.refusal.empty()) {
        std::printf("%-22s %-10s %10.1f %14s %18s  refused: %.60s...\n", label, w.name, o.ms, "-",
                    "-", o.refusal.c_str());
        continue;
      }
      char ratio[32] = "-";
      if (sponge_wrote) std::snprintf(ratio, sizeof ratio, "%.2f", o.ms / sponge_ms);
      std::printf("%-22s %-10s %10.1f %14s %18.1f\n", label, w.name, o.ms, ratio,
                  o.ms / properties * 1e6);
    }
  }
  return 0;
}
