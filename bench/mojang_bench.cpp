// Writing and reading a large structure file, each beside zlib doing only the
// compression or decompression of the same bytes in the same run.

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/block_state.hpp"
#include "io/gzip.hpp"
#include "io/memory.hpp"
#include "stream/mojang_reader.hpp"
#include "stream/mojang_writer.hpp"

using namespace tessra;

namespace {

using Bytes = std::vector<std::byte>;
constexpr int kSide = 128;
constexpr int kStates = 300;
constexpr int kRepeats = 3;

// Best of a few runs, in milliseconds.
double best_ms(const std::function<void()>& body) {
  double best = 1e300;
  for (int i = 0; i < kRepeats; ++i) {
    const auto start = std::chrono::steady_clock::now();
    body();
    const auto end = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double, std::milli>(end - start).count());
  }
  return best;
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// A box of blocks with some locality (layers of runs) and about a third air.
std::vector<Block> make_blocks() {
  std::vector<StateRef> states;
  const char* axes[] = {"x", "y", "z"};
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
        const unsigned h = (static_cast<unsigned>(x / 4) * 73856093u) ^
                           (static_cast<unsigned>(y) * 19349663u) ^
                           (static_cast<unsigned>(z / 8) * 83492791u);
        const StateRef& s = (h % 3 == 0) ? BlockState::air_rc() : states[h % kStates];
        blocks.push_back(Block{{x, y, z}, s});
      }
    }
  }
  return blocks;
}

Bytes write_structure(const std::vector<Block>& blocks, bool compressed) {
  Bytes out;
  std::unique_ptr<BufferedWriter> sink;
  if (compressed) {
    sink = std::make_unique<BufferedWriter>(std::make_unique<GzipSink>(
        std::make_unique<BufferedWriter>(std::make_unique<VectorSink>(out))));
  } else {
    sink = std::make_unique<BufferedWriter>(std::make_unique<VectorSink>(out));
  }
  MojangSchematicOutputStream writer(std::move(sink));
  for (std::size_t i = 0; i < blocks.size(); i += kTransferBatch) {
    const std::size_t n = std::min(kTransferBatch, blocks.size() - i);
    if (!writer.write(std::span(blocks).subspan(i, n))) die("write failed");
  }
  if (auto done = writer.complete(); !done) die(done.error().message);
  return out;
}

std::size_t read_structure(const Bytes& file, bool compressed) {
  std::unique_ptr<BufferedReader> source;
  if (compressed) {
    source = std::make_unique<BufferedReader>(std::make_unique<GzipSource>(
        std::make_unique<BufferedReader>(std::make_unique<MemorySource>(file))));
  } else {
    source = std::make_unique<BufferedReader>(std::make_unique<MemorySource>(file));
  }
  MojangSchematicInputStream reader(std::move(source));
  std::vector<Block> batch;
  std::size_t total = 0;
  for (;;) {
    batch.clear();
    auto n = reader.read(batch, kTransferBatch);
    if (!n) die(n.error().message);
    if (!*n) return total;
    total += **n;
  }
}

Bytes zlib_deflate(const Bytes& raw) {
  z_stream zs{};
  if (deflateInit2(&zs, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) die("deflateInit2");
  Bytes out(deflateBound(&zs, raw.size()));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(raw.data()));
  zs.avail_in = static_cast<uInt>(raw.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  if (deflate(&zs, Z_FINISH) != Z_STREAM_END) die("deflate");
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

std::size_t zlib_inflate(const Bytes& gz, std::size_t raw_size) {
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) die("inflateInit2");
  Bytes out(raw_size);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  if (inflate(&zs, Z_FINISH) != Z_STREAM_END) die("inflate");
  inflateEnd(&zs);
  return zs.total_out;
}

}  // namespace

int main() {
  const std::vector<Block> blocks = make_blocks();
  const Bytes raw = write_structure(blocks, false);
  const Bytes gz = write_structure(blocks, true);
  const std::size_t non_air = read_structure(gz, true);
  std::printf(
      "structure %dx%dx%d, %d states: %zu positions, %zu non-air; document %.1f MB, gzip %.2f MB\n",
      kSide, kSide, kSide, kStates, blocks.size(), non_air, static_cast<double>(raw.size()) / 1e6,
      static_cast<double>(gz.size()) / 1e6);

  const double write_plain = best_ms([&] { (void)write_structure(blocks, false); });
  const double write_gz = best_ms([&] { (void)write_structure(blocks, true); });
  const double deflate_ms = best_ms([&] { (void)zlib_deflate(raw); });
  const double read_plain = best_ms([&] { (void)read_structure(raw, false); });
  const double read_gz = best_ms([&] { (void)read_structure(gz, true); });
  const double inflate_ms = best_ms([&] { (void)zlib_inflate(gz, raw.size()); });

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
