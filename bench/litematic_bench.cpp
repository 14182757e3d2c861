// Writes and reads a 256x256x256 Litematica region with 400 block states (9 bits
// an entry, so many entries span two longs) through the gzip chain in memory,
// compares the times with zlib alone deflating and inflating the same document
// bytes, and measures in a fresh process how much memory reading holds at its
// peak.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "common/block_state.hpp"
#include "formats/litematica/litematic_reader.hpp"
#include "formats/litematica/litematic_writer.hpp"
#include "io/byte_io.hpp"

using namespace tessra;
using namespace tessra::bench;

namespace {

constexpr int kSide = 256;
constexpr int kStates = 400;
constexpr int kRepeats = 3;

// Runs along z of one state, a third of them air, changing with x in steps
// of 4 and with y, so the document compresses as real builds do.
struct World {
  std::vector<StateRef> states;

  World() {
    const char* axes[] = {"x", "y", "z"};
    for (int i = 0; i < kStates; ++i) {
      states.push_back(
          BlockState::make("minecraft:block_" + std::to_string(i / 3),
                           {{"axis", axes[i % 3]}, {"lit", (i / 2) % 2 ? "true" : "false"}}));
    }
  }

  const StateRef* at(int x, int y, int z) const {
    const std::uint32_t h = mix(static_cast<std::uint32_t>(((x / 4) * kSide + y) * 64 + z / 8));
    if (h % 3 == 0) return nullptr;
    return &states[h % kStates];
  }
};

std::size_t write_world(const World& world, std::unique_ptr<BufferedWriter> sink,
                        double* write_ms) {
  // A fixed time, so every run writes the same bytes.
  LitematicSchematicOutputStream writer(std::move(sink), Boundary{0, 0, 0, kSide, kSide, kSide},
                                        "bench", kLitematicDataVersion, 0);
  return write_cube(
      writer, kSide, [&](int x, int y, int z) { return world.at(x, y, z); }, write_ms);
}

std::unique_ptr<SchematicInputStream> open_litematic(std::unique_ptr<BufferedReader> source) {
  return std::make_unique<LitematicSchematicInputStream>(std::move(source));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], kReadPeakFlag) == 0)
    return read_peak_child(argv[2], open_litematic);

  const World world;
  const GzipChainTimes t = time_gzip_chain(
      kRepeats,
      [&](std::unique_ptr<BufferedWriter> sink, double* ms) {
        return write_world(world, std::move(sink), ms);
      },
      open_litematic);
  const std::size_t blocks = t.blocks;
  const Bytes& raw = t.raw;

  const ReadPeak peak = measure_read_peak(t.file, "LITEMATIC_BENCH_KEEP");
  if (peak.blocks != blocks) die("the reading process read another count");

  const double mib = 1024.0 * 1024.0;
  const std::uint64_t positions = std::uint64_t{kSide} * kSide * kSide;
  // The reader keeps two bytes a position of every region once unpacked.
  const double grid_mib = 2.0 * static_cast<double>(positions) / mib;
  std::printf(
      "positions %llu, blocks %zu, states %d, document bytes %zu, gzip bytes %zu (best of %d)\n",
      static_cast<unsigned long long>(positions), blocks, kStates, raw.size(), t.file.size(),
      kRepeats);
  print_ratio("write Litematic+gzip", t.write_ms, "zlib deflate", t.deflate_ms);
  print_ratio("read gzip+Litematic", t.read_ms, "zlib inflate", t.inflate_ms);
  print_ratio("read via detection", t.detect_ms, "zlib inflate", t.inflate_ms);
  std::printf(
      "reading peak RSS %.1f MiB, %.1f MiB above the loaded file; document %.1f MiB + grid "
      "%.1f MiB = %.1f MiB\n",
      peak.peak_kb / 1024.0, (peak.peak_kb - peak.before_kb) / 1024.0,
      static_cast<double>(raw.size()) / mib, grid_mib,
      static_cast<double>(raw.size()) / mib + grid_mib);
  return 0;
}
