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
#include "io/byte_io.hpp"
#include "io/gzip.hpp"
#include "io/memory.hpp"
#include "nbt/encode.hpp"
#include "nbt/value.hpp"
#include "stream/mcedit_reader.hpp"

using namespace tessra;
using namespace tessra::bench;

namespace {

constexpr int kSide = 256;
constexpr int kRepeats = 3;

// Processor time of this thread: steadier than wall time on a shared machine.
double cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Best wall and processor times of several runs.
struct Timing {
  double wall = 1e300;
  double cpu = 1e300;
  template <class F>
  void measure(F&& body) {
    const auto start = Clock::now();
    const double cpu_start = cpu_ms();
    body();
    cpu = std::min(cpu, cpu_ms() - cpu_start);
    wall = std::min(wall, ms_since(start));
  }
};

struct Legacy {
  std::uint16_t id;
  std::uint8_t data;
};

// Terrain of stone varieties with ores and gravel below a rolling surface of
// grass over dirt, water below sea level, and on a grid of plots houses of
// logs, planks, wool floors, glass and stair roofs, some of mod blocks (ids
// above 255) when `modded`.
Legacy at(const std::vector<std::uint8_t>& height, int x, int y, int z, bool modded) {
  const int h = height[static_cast<std::size_t>(x * kSide + z)];
  if (y == 0) return {7, 0};
  if (y > h) {
    const int cx = x % 32, cz = z % 32;
    const std::uint32_t plot = mix(static_cast<std::uint32_t>((x / 32) * 131 + z / 32));
    const auto wood = static_cast<std::uint8_t>(plot % 4);
    const bool inside = cx >= 8 && cx < 16 && cz >= 4 && cz < 28;
    if (y == h + 1 && inside)
      return {35, static_cast<std::uint8_t>(mix(static_cast<std::uint32_t>(x * 31 + z / 3)) % 16)};
    if (y <= h + 8 && inside && (cx == 8 || cx == 15 || cz == 4 || cz == 27)) {
      if (modded && plot % 3 == 0)
        return {static_cast<std::uint16_t>(1973 + plot % 5), static_cast<std::uint8_t>(cz % 4)};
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
  if (r % 37 == 0) return {1, static_cast<std::uint8_t>(1 + r % 6)};
  return {1, 0};
}

std::vector<std::byte> make_document(bool modded, std::size_t* non_air) {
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
  nbt::ByteArray blocks(n), data(n), add(modded ? (n + 1) / 2 : 0);
  *non_air = 0;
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

std::vector<std::byte> gzip(const std::vector<std::byte>& raw) {
  std::vector<std::byte> out;
  {
    GzipSink sink(std::make_unique<VectorSink>(out));
    std::span<const std::byte> rest(raw);
    while (!rest.empty()) {
      auto n = sink.write(rest);
      if (!n || *n == 0) die("gzip write");
      rest = rest.subspan(*n);
    }
    if (!sink.finish()) die("gzip finish");
  }
  return out;
}

void zlib_inflate_in_pieces(const std::vector<std::byte>& packed, std::size_t expected) {
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) die("inflateInit2");
  // Into a small reused buffer, as the gzip layer of the chain works.
  std::vector<unsigned char> out(8192);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(packed.data()));
  zs.avail_in = static_cast<uInt>(packed.size());
  int rc = Z_OK;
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
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
  }
  ~QuietStdout() {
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

  Timing inflate, header, read, detect;
  for (int rep = 0; rep < kRepeats; ++rep) {
    inflate.measure([&] { zlib_inflate_in_pieces(file, raw.size()); });
    QuietStdout quiet;
    header.measure([&] {
      MCEditSchematicInputStream reader(gzip_source(file));
      if (!reader.boundary()) die("boundary");
    });
    read.measure([&] {
      MCEditSchematicInputStream reader(gzip_source(file));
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
  const auto line = [&](const char* what, const Timing& t) {
    std::printf("  %-34s %7.1f ms %7.1f ms   (%.2fx, %.2fx inflate)\n", what, t.wall, t.cpu,
                t.wall / inflate.wall, t.cpu / inflate.cpu);
  };
  line("zlib inflate", inflate);
  line("MCEdit reader, decode and convert", header);
  line("MCEdit reader, to end", read);
  line("by detection, to end", detect);
}

}  // namespace

int main() {
  run("plain", false);
  run("with AddBlocks", true);
  return 0;
}
