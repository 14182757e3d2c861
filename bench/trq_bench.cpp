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
#include "bench_worlds.hpp"
#include "common/block_state.hpp"
#include "formats/trq/trq_reader.hpp"
#include "formats/trq/trq_writer.hpp"
#include "io/byte_io.hpp"

using namespace tessra;
using namespace tessra::bench;

namespace {

using trq::kSide;
constexpr int kRepeats = 3;

using trq::World;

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
