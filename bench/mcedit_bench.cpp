// Reads a 256x256x256 MCEdit schematic of legacy terrain and buildings through
// the gzip chain and compares the time with zlib alone inflating the same file.

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <span>
#include <vector>

#include "bench_support.hpp"
#include "bench_worlds.hpp"
#include "formats/mcedit/mcedit_reader.hpp"
#include "io/byte_io.hpp"
#include "io/gzip.hpp"
#include "io/memory.hpp"
#include "nbt/encode.hpp"
#include "nbt/value.hpp"

using namespace tessra;
using namespace tessra::bench;

namespace {

using mcedit::kSide;
constexpr int kRepeats = 3;

// Processor time of this thread: steadier than wall time on a shared machine.
double cpu_ms() {
  // Fills the seconds and nanoseconds of thread processor time; 2 s and 500000 ns give 2000 + 0.5
  // = 2000.5 ms.
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Best wall and processor times of several runs.
struct Timing {
  // Both start huge so the first run always sets them; later runs only lower them.
  double wall = 1e300;
  double cpu = 1e300;
  template <class F>
  void measure(F&& body) {
    const auto start = Clock::now();
    const double cpu_start = cpu_ms();
    body();
    // Each minimum is kept on its own, so the best wall and best processor times may come from
    // different runs.
    cpu = std::min(cpu, cpu_ms() - cpu_start);
    wall = std::min(wall, ms_since(start));
  }
};

using mcedit::make_document;

// Compresses a whole buffer through the same gzip sink the chain uses, so the reader benches see a
// file laid out as the chain writes it.
std::vector<std::byte> gzip(const std::vector<std::byte>& raw) {
  std::vector<std::byte> out;
  {
    // The inner scope ends the sink's life before `out` is returned.
    GzipSink sink(std::make_unique<VectorSink>(out));
    std::span<const std::byte> rest(raw);
    while (!rest.empty()) {
      auto n = sink.write(rest);
      // A failed or zero-length write dies rather than looping forever on the same bytes.
      if (!n || *n == 0) die("gzip write");
      rest = rest.subspan(*n);
    }
    if (!sink.finish()) die("gzip finish");
  }
  return out;
}

void zlib_inflate_in_pieces(const std::vector<std::byte>& packed, std::size_t expected) {
  z_stream zs{};
  // Window bits of 15 plus 16 tell zlib to expect a gzip header and trailer rather than a bare
  // zlib stream.
  if (inflateInit2(&zs, 15 + 16) != Z_OK) die("inflateInit2");
  // Into a small reused buffer, as the gzip layer of the chain works.
  std::vector<unsigned char> out(8192);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(packed.data()));
  zs.avail_in = static_cast<uInt>(packed.size());
  int rc = Z_OK;
  // Each pass overwrites the same 8192 bytes; the loop stops on any code but Z_OK, and only
  // Z_STREAM_END with the expected total length counts as success.
  while (rc == Z_OK) {
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    rc = inflate(&zs, Z_NO_FLUSH);
  }
  if (rc != Z_STREAM_END || zs.total_out != expected) die("inflate");
  inflateEnd(&zs);
}

// The reader's conversion lines would swamp the report; they go to /dev/null
// while it runs.
class QuietStdout {
 public:
  QuietStdout() {
    // Flushing first keeps output buffered before the redirect from going to /dev/null.
    std::fflush(stdout);
    // The duplicate keeps the real stdout open so the destructor can put it back.
    saved_ = ::dup(STDOUT_FILENO);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
  }
  ~QuietStdout() {
    // Flushing before restoring sends what the reader printed to /dev/null rather than to the
    // report.
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }

 private:
  int saved_;
};

void run(const char* label, bool modded) {
  std::size_t expected = 0;
  const std::vector<std::byte> raw = make_document(modded, &expected);
  const std::vector<std::byte> file = gzip(raw);

  // Each Timing keeps its own best of the repeats, and the report divides by the best inflate
  // times.
  Timing inflate, header, read, bare, detect;
  for (int rep = 0; rep < kRepeats; ++rep) {
    inflate.measure([&] { zlib_inflate_in_pieces(file, raw.size()); });
    // Made after the inflate timing and alive to the end of the loop body, so only the four reader
    // runs are silenced and stdout comes back each repeat.
    QuietStdout quiet;
    header.measure([&] {
      // Only constructs the reader and asks for the boundary, without reading blocks.
      MCEditSchematicInputStream reader(gzip_source(file));
      if (!reader.boundary()) die("boundary");
    });
    read.measure([&] {
      MCEditSchematicInputStream reader(gzip_source(file));
      if (read_all(reader) != expected) die("read count differs");
    });
    bare.measure([&] {
      MCEditSchematicInputStream reader(gzip_source(file));
      // Turns off the legacy neighbour pass; the read to bare ratio printed below is that pass's
      // cost.
      reader.set_legacy_neighbours(false);
      if (read_all(reader) != expected) die("read count differs");
    });
    detect.measure([&] {
      auto any = AnySchematicInputStream::new_from_known(gzip_source(file));
      if (read_all(*any) != expected) die("detected read count differs");
    });
  }

  std::printf(
      "%s: positions %d, blocks %zu, document bytes %zu, gzip bytes %zu (best of %d; wall, thread "
      "cpu)\n",
      label, kSide * kSide * kSide, expected, raw.size(), file.size(), kRepeats);
  // A reader at 30 ms wall against 10 ms inflate prints 3.00x.
  const auto line = [&](const char* what, const Timing& t) {
    std::printf("  %-34s %7.1f ms %7.1f ms   (%.2fx, %.2fx inflate)\n", what, t.wall, t.cpu,
                t.wall / inflate.wall, t.cpu / inflate.cpu);
  };
  line("zlib inflate", inflate);
  line("MCEdit reader, decode and convert", header);
  line("MCEdit reader, to end", read);
  line("  the same without the neighbour pass", bare);
  std::printf("  %-34s %7.2fx    %7.2fx\n", "neighbour pass cost (read / bare)",
              read.wall / bare.wall, read.cpu / bare.cpu);
  line("by detection, to end", detect);
}

}  // namespace

int main() {
  run("plain", false);
  run("with AddBlocks", true);
  return 0;
}
