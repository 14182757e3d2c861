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
#include "bench_worlds.hpp"
#include "common/block_state.hpp"
#include "formats/sponge/sponge_reader.hpp"
#include "formats/sponge/sponge_writer.hpp"
#include "io/byte_io.hpp"

using namespace tessra;
using namespace tessra::bench;

namespace {

using sponge::kSide;
constexpr int kRepeats = 3;

using sponge::World;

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
