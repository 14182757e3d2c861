#pragma once
// What the benchmarks share: best-of-N timing, byte chains over memory,
// reading a stream to its end, zlib alone as the floor to compare against,
// the ratio lines, and the reading peak measured in a fresh process.

#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>  // program_invocation_short_name
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/block_state.hpp"
#include "common/position.hpp"
#include "detect/any_reader.hpp"
#include "io/byte_io.hpp"
#include "io/gzip.hpp"
#include "io/memory.hpp"
#include "stream/stream.hpp"

namespace tessra::bench {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::byte>;

/// Ends the benchmark with a message on stderr, named after the program.
[[noreturn]] inline void die(std::string_view what) {
  std::fprintf(stderr, "%s: %.*s\n", program_invocation_short_name, static_cast<int>(what.size()),
               what.data());
  std::exit(1);
}

inline double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

/// Keeps the least of the wall times it sees, in milliseconds.
struct Best {
  double ms = 1e300;
  void keep(double v) { ms = std::min(ms, v); }
  template <class F>
  void measure(F&& body) {
    const auto start = Clock::now();
    body();
    keep(ms_since(start));
  }
};

/// The best wall time of `runs` runs of `body` one after another.
template <class F>
double best_ms(int runs, F&& body) {
  Best best;
  for (int i = 0; i < runs; ++i) best.measure(body);
  return best.ms;
}

/// A block state from its text; the benchmark ends if it does not parse.
inline StateRef parse(const std::string& text) {
  auto s = BlockState::from_string(text);
  if (!s) die(s.error().message);
  return *s;
}

/// An integer hash, so generated worlds look random yet come out the same every run.
inline std::uint32_t mix(std::uint32_t v) {
  v ^= v >> 16;
  v *= 0x7feb352d;
  v ^= v >> 15;
  v *= 0x846ca68b;
  return v ^ (v >> 16);
}

// --- byte chains over memory, as the bindings build them ----------------------

inline std::unique_ptr<BufferedWriter> plain_sink(Bytes& out) {
  return std::make_unique<BufferedWriter>(std::make_unique<VectorSink>(out));
}

/// Buffer, gzip, buffer, memory.
inline std::unique_ptr<BufferedWriter> gzip_sink(Bytes& out) {
  return std::make_unique<BufferedWriter>(std::make_unique<GzipSink>(plain_sink(out)));
}

/// Over a copy of `file`, as a reader over a user's bytes holds one.
inline std::unique_ptr<BufferedReader> plain_source(const Bytes& file) {
  return std::make_unique<BufferedReader>(std::make_unique<MemorySource>(file));
}

/// Buffer, gunzip, buffer, a copy of `file`.
inline std::unique_ptr<BufferedReader> gzip_source(const Bytes& file) {
  return std::make_unique<BufferedReader>(std::make_unique<GzipSource>(plain_source(file)));
}

/// Reads in batches of kTransferBatch until the end and returns the count.
inline std::size_t read_all(SchematicInputStream& reader) {
  std::vector<Block> blocks;
  std::size_t count = 0;
  for (;;) {
    blocks.clear();
    auto n = reader.read(blocks, kTransferBatch);
    if (!n) die(n.error().message);
    if (!*n) return count;
    count += **n;
  }
}

/// Hands `writer` the block `at(x, y, z)` returns (a `const StateRef*`, null
/// for none) at each position of the cube of `side` from the origin, in
/// batches of kTransferBatch, and completes it. Returns the count and leaves
/// in `*write_ms` the time spent in the writer alone.
template <class Writer, class At>
std::size_t write_cube(Writer& writer, int side, At&& at, double* write_ms) {
  std::vector<Block> batch;
  batch.reserve(kTransferBatch);
  double spent = 0;
  std::size_t count = 0;
  auto flush = [&] {
    const auto start = Clock::now();
    auto r = writer.write(batch);
    spent += ms_since(start);
    if (!r) die(r.error().message);
    count += batch.size();
    batch.clear();
  };
  for (int x = 0; x < side; ++x) {
    for (int y = 0; y < side; ++y) {
      for (int z = 0; z < side; ++z) {
        const StateRef* s = at(x, y, z);
        if (s == nullptr) continue;
        batch.push_back(Block{{x, y, z}, *s});
        if (batch.size() == kTransferBatch) flush();
      }
    }
  }
  if (!batch.empty()) flush();
  const auto start = Clock::now();
  auto done = writer.complete();
  spent += ms_since(start);
  if (!done) die(done.error().message);
  *write_ms = spent;
  return count;
}

// --- zlib alone: the floor every gzip reader and writer stands on -------------

/// One gzip member at level 6 in one call, as the gzip layer writes.
inline Bytes zlib_deflate(const Bytes& raw) {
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

/// A gzip member of `expected` bytes inflated in one call.
inline Bytes zlib_inflate(const Bytes& packed, std::size_t expected) {
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) die("inflateInit2");
  Bytes out(expected);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(packed.data()));
  zs.avail_in = static_cast<uInt>(packed.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  if (inflate(&zs, Z_FINISH) != Z_STREAM_END) die("inflate");
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return out;
}

/// One line of the report: an operation's time beside its floor's, and their ratio.
inline void print_ratio(const char* what, double ms, const char* floor, double floor_ms) {
  std::printf("%-20s%9.1f ms   %s alone %8.1f ms   ratio %.2f\n", what, ms, floor, floor_ms,
              ms / floor_ms);
}

/// The best times of a format written and read through the gzip chain in
/// memory, and of zlib alone on the same bytes.
struct GzipChainTimes {
  Bytes raw;  // the plain bytes, for the size report and the zlib floor
  std::size_t blocks = 0;
  double write_ms = 1e300;
  double read_ms = 1e300;
  double detect_ms = 1e300;  // reading through format detection
  double deflate_ms = 1e300;
  double inflate_ms = 1e300;
  Bytes file;  // the gzip file of the last run
};

/// `write(sink, &ms)` writes the blocks and returns their count, with the
/// time its writer took; `open(source)` makes the format's reader. The plain
/// bytes are written first; then each run writes through gzip, reads directly
/// and through detection, and lets zlib deflate the plain bytes and inflate
/// the file.
template <class Write, class Open>
GzipChainTimes time_gzip_chain(int runs, Write&& write, Open&& open) {
  GzipChainTimes t;
  double unused = 0;
  t.blocks = write(plain_sink(t.raw), &unused);
  const Bytes& raw = t.raw;
  const std::size_t blocks = t.blocks;
  for (int run = 0; run < runs; ++run) {
    t.file.clear();
    double ms = 0;
    if (write(gzip_sink(t.file), &ms) != blocks) die("write count differs");
    t.write_ms = std::min(t.write_ms, ms);

    // The readers live to the end of the run, so their teardown is not timed.
    auto start = Clock::now();
    auto reader = open(gzip_source(t.file));
    if (read_all(*reader) != blocks) die("read count differs");
    t.read_ms = std::min(t.read_ms, ms_since(start));

    start = Clock::now();
    auto any = AnySchematicInputStream::new_from_known(gzip_source(t.file));
    if (read_all(*any) != blocks) die("detected read count differs");
    t.detect_ms = std::min(t.detect_ms, ms_since(start));

    start = Clock::now();
    const auto packed = zlib_deflate(raw);
    t.deflate_ms = std::min(t.deflate_ms, ms_since(start));

    start = Clock::now();
    const auto unpacked = zlib_inflate(t.file, raw.size());
    t.inflate_ms = std::min(t.inflate_ms, ms_since(start));
    if (unpacked != raw) die("the file does not hold the plain bytes");
  }
  return t;
}

// --- the reading peak, in a process of its own ---------------------------------

/// The most memory this process has held, in kilobytes.
inline long peak_rss_kb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;  // kilobytes on Linux
}

inline constexpr const char* kReadPeakFlag = "--read-peak";

/// The child's side: loads the file at `path`, reads it to the end with the
/// reader `open(source)` makes, and prints the peak before and after.
template <class Open>
int read_peak_child(const char* path, Open&& open) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Bytes file(raw.size());
  std::memcpy(file.data(), raw.data(), raw.size());
  std::vector<char>().swap(raw);
  const long before = peak_rss_kb();
  std::size_t blocks = 0;
  {
    auto reader = open(gzip_source(file));
    blocks = read_all(*reader);
  }
  std::printf("%ld %ld %zu\n", before, peak_rss_kb(), blocks);
  return 0;
}

struct ReadPeak {
  long before_kb = 0;  // with the file loaded, before reading
  long peak_kb = 0;
  std::size_t blocks = 0;
};

/// Runs this program again with `--read-peak` on a temporary copy of `file`,
/// so the parent's memory does not hide the reader's. The copy is kept, and
/// its path printed, when the environment names `keep_variable`.
inline ReadPeak measure_read_peak(const Bytes& file, const char* keep_variable) {
  std::string path_text = std::string("/tmp/") + program_invocation_short_name + "_XXXXXX";
  char* path = path_text.data();
  const int fd = mkstemp(path);
  if (fd < 0) die("mkstemp");
  if (write(fd, file.data(), file.size()) != static_cast<ssize_t>(file.size()))
    die("write of the temporary file");
  close(fd);
  // popen's shell would see itself as /proc/self/exe, so name this binary.
  char self[4096];
  const ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
  if (len <= 0) die("readlink");
  self[len] = '\0';
  FILE* child = popen((std::string(self) + " " + kReadPeakFlag + " " + path).c_str(), "r");
  ReadPeak peak;
  if (child == nullptr ||
      std::fscanf(child, "%ld %ld %zu", &peak.before_kb, &peak.peak_kb, &peak.blocks) != 3) {
    die("the reading process gave no figures");
  }
  pclose(child);
  if (!std::getenv(keep_variable))
    unlink(path);
  else
    std::printf("kept %s\n", path);
  return peak;
}

}  // namespace tessra::bench
