// Writing and reading a large structure file, each beside zlib doing only the
// compression or decompression of the same bytes in the same run.

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "bench_worlds.hpp"
#include "common/block_state.hpp"
#include "formats/structure/structure_reader.hpp"
#include "formats/structure/structure_writer.hpp"

using namespace tessra;
using namespace tessra::bench;

namespace {

using structure::kSide;
using structure::kStates;
constexpr int kRepeats = 3;

using structure::make_blocks;

// Builds a whole structure document in memory, either gzip or plain, from the same blocks.
Bytes write_structure(const std::vector<Block>& blocks, bool compressed) {
  Bytes out;
  MojangSchematicOutputStream writer(compressed ? gzip_sink(out) : plain_sink(out));
  for (std::size_t i = 0; i < blocks.size(); i += kTransferBatch) {
    // `min` trims the final batch to the blocks left when the batch size does not divide the
    // count.
    const std::size_t n = std::min(kTransferBatch, blocks.size() - i);
    if (!writer.write(std::span(blocks).subspan(i, n))) die("write failed");
  }
  // A failing `complete` dies with its error message, so `out` is only returned after the writer
  // has finished.
  if (auto done = writer.complete(); !done) die(done.error().message);
  return out;
}

std::size_t read_structure(const Bytes& file, bool compressed) {
  MojangSchematicInputStream reader(compressed ? gzip_source(file) : plain_source(file));
  return read_all(reader);
}

}  // namespace

int main() {
  const std::vector<Block> blocks = make_blocks();
  // The uncompressed document is the input for zlib deflate and gives the expected length for
  // inflate.
  const Bytes raw = write_structure(blocks, false);
  const Bytes gz = write_structure(blocks, true);
  // The reader's count of non-air blocks, printed beside the count of all positions written.
  const std::size_t non_air = read_structure(gz, true);
  std::printf(
      "structure %dx%dx%d, %d states: %zu positions, %zu non-air; document %.1f MB, gzip %.2f MB\n",
      kSide, kSide, kSide, kStates, blocks.size(), non_air, static_cast<double>(raw.size()) / 1e6,
      static_cast<double>(gz.size()) / 1e6);

  // Results are discarded; only the best time of each set of repeats is kept.
  const double write_plain = best_ms(kRepeats, [&] { (void)write_structure(blocks, false); });
  const double write_gz = best_ms(kRepeats, [&] { (void)write_structure(blocks, true); });
  const double deflate_ms = best_ms(kRepeats, [&] { (void)zlib_deflate(raw); });
  const double read_plain = best_ms(kRepeats, [&] { (void)read_structure(raw, false); });
  const double read_gz = best_ms(kRepeats, [&] { (void)read_structure(gz, true); });
  // Inflate is given the uncompressed length, so zlib alone produces the same bytes the gzip
  // reader decodes.
  const double inflate_ms = best_ms(kRepeats, [&] { (void)zlib_inflate(gz, raw.size()); });

  // The ratio compares the whole gzip write with compression of the same bytes alone.
  std::printf(
      "write: %.1f ms gzip, %.1f ms uncompressed; zlib deflate alone %.1f ms; ratio %.2fx "
      "deflate\n",
      write_gz, write_plain, deflate_ms, write_gz / deflate_ms);
  std::printf(
      "read:  %.1f ms gzip, %.1f ms uncompressed; zlib inflate alone %.1f ms; ratio %.2fx "
      "inflate\n",
      read_gz, read_plain, inflate_ms, read_gz / inflate_ms);
  return 0;
}
