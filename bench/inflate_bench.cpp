// Inflate throughput of zlib, ISA-L and libdeflate side by side on the same
// gzip files: every gzip file of the corpus, the files of the format
// benchmarks (256³ Sponge, MCEdit and TRQ, the 128³ structure) and a 64 MiB
// mixed NBT document; whole buffer and streaming where the library can, and
// the gzip layer as built. Reports MB/s of output (10^6 bytes per second of
// this thread's processor time, the best of several runs), then the share of
// inflating in reading the 256³ Sponge file through the gzip layer.
//
// Optional argument: the corpus folder (default: the shared corpus beside
// the project, skipped when absent).

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#if TESSRA_BENCH_ISAL
#include <isa-l/igzip_lib.h>
#endif
#if TESSRA_BENCH_LIBDEFLATE
#include <libdeflate.h>
#endif

#include "bench_support.hpp"
#include "bench_worlds.hpp"
#include "formats/sponge/sponge_reader.hpp"
#include "formats/sponge/sponge_writer.hpp"
#include "formats/structure/structure_writer.hpp"
#include "formats/trq/trq_writer.hpp"
#include "io/gzip.hpp"
#include "nbt/encode.hpp"

using namespace tessra;
using namespace tessra::bench;

namespace {

constexpr int kRuns = 5;
// Small files are inflated over and over until a run lasts this long.
constexpr double kMinRunMs = 30;
constexpr std::size_t kStreamIn = 8192;  // what the gzip layer reads from its source at a time

double cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

/// Processor milliseconds of one call of `body`, the best of kRuns runs.
template <class F>
double best_cpu_ms(F&& body) {
  double best = 1e300;
  for (int run = 0; run < kRuns; ++run) {
    int calls = 0;
    const double start = cpu_ms();
    double spent = 0;
    do {
      body();
      ++calls;
      spent = cpu_ms() - start;
    } while (spent < kMinRunMs);
    best = std::min(best, spent / calls);
  }
  return best;
}

const std::byte* cbytes(const Bytes& b) { return b.data(); }

// --- one inflater per library and manner ---------------------------------------
// Each returns the bytes it produced, so the output is checked against zlib's
// whole-buffer result once before timing; `out` is sized by the caller.

std::size_t zlib_whole(const Bytes& in, Bytes& out) {
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) die("inflateInit2");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(cbytes(in)));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  if (inflate(&zs, Z_FINISH) != Z_STREAM_END) die("zlib whole");
  const std::size_t n = zs.total_out;
  inflateEnd(&zs);
  return n;
}

/// Input `kStreamIn` at a time into an output window of `piece` bytes, the
/// way a streaming gzip layer works; returns the total produced.
std::size_t zlib_stream(const Bytes& in, Bytes& out, std::size_t piece) {
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) die("inflateInit2");
  std::size_t pos = 0;
  std::size_t total = 0;
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    if (zs.avail_in == 0) {
      const std::size_t n = std::min(kStreamIn, in.size() - pos);
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(cbytes(in) + pos));
      zs.avail_in = static_cast<uInt>(n);
      pos += n;
    }
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(piece);
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) die("zlib stream");
    total += piece - zs.avail_out;
  }
  inflateEnd(&zs);
  return total;
}

#if TESSRA_BENCH_ISAL
struct IsalState {
  inflate_state state{};
  IsalState() { isal_inflate_init(&state); }
};

std::size_t isal_whole(const Bytes& in, Bytes& out) {
  static IsalState s;
  isal_inflate_reset(&s.state);
  s.state.crc_flag = ISAL_GZIP;
  s.state.next_in = reinterpret_cast<std::uint8_t*>(const_cast<std::byte*>(cbytes(in)));
  s.state.avail_in = static_cast<std::uint32_t>(in.size());
  s.state.next_out = reinterpret_cast<std::uint8_t*>(out.data());
  s.state.avail_out = static_cast<std::uint32_t>(out.size());
  if (isal_inflate(&s.state) != ISAL_DECOMP_OK || s.state.block_state != ISAL_BLOCK_FINISH)
    die("isal whole");
  return s.state.total_out;
}

std::size_t isal_stream(const Bytes& in, Bytes& out, std::size_t piece) {
  static IsalState s;
  isal_inflate_reset(&s.state);
  s.state.crc_flag = ISAL_GZIP;
  std::size_t pos = 0;
  std::size_t total = 0;
  while (s.state.block_state != ISAL_BLOCK_FINISH) {
    if (s.state.avail_in == 0) {
      const std::size_t n = std::min(kStreamIn, in.size() - pos);
      if (n == 0 && s.state.avail_out != 0 && total != 0) die("isal stream: input ended");
      s.state.next_in = reinterpret_cast<std::uint8_t*>(const_cast<std::byte*>(cbytes(in) + pos));
      s.state.avail_in = static_cast<std::uint32_t>(n);
      pos += n;
    }
    s.state.next_out = reinterpret_cast<std::uint8_t*>(out.data());
    s.state.avail_out = static_cast<std::uint32_t>(piece);
    if (isal_inflate(&s.state) != ISAL_DECOMP_OK) die("isal stream");
    total += piece - s.state.avail_out;
  }
  return total;
}
#endif

#if TESSRA_BENCH_LIBDEFLATE
std::size_t libdeflate_whole(const Bytes& in, Bytes& out) {
  static libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  std::size_t n = 0;
  if (libdeflate_gzip_decompress(d, in.data(), in.size(), out.data(), out.size(), &n) !=
      LIBDEFLATE_SUCCESS) {
    die("libdeflate whole");
  }
  return n;
}

/// What a gzip layer inflating each member whole would cost its reader: a
/// fresh buffer of the member's size, one call, then the bytes copied out
/// `kBufferSize` at a time into the reader's buffer (the front of `out`).
std::size_t libdeflate_whole_then_copy(const Bytes& in, Bytes& out) {
  static libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  const std::size_t isize = static_cast<std::size_t>(in[in.size() - 4]) |
                            static_cast<std::size_t>(in[in.size() - 3]) << 8 |
                            static_cast<std::size_t>(in[in.size() - 2]) << 16 |
                            static_cast<std::size_t>(in[in.size() - 1]) << 24;
  std::unique_ptr<std::byte[]> whole(new std::byte[std::max<std::size_t>(isize, 1)]);
  std::size_t n = 0;
  if (libdeflate_gzip_decompress(d, in.data(), in.size(), whole.get(), isize, &n) !=
      LIBDEFLATE_SUCCESS) {
    die("libdeflate whole");
  }
  for (std::size_t at = 0; at < n; at += kBufferSize)
    std::memcpy(out.data(), whole.get() + at, std::min(kBufferSize, n - at));
  return n;
}
#endif

/// Reads the whole file through the gzip layer as built, `piece` bytes a read.
std::size_t gzip_layer(const Bytes& in, Bytes& out) {
  GzipSource source(std::make_unique<BufferedReader>(std::make_unique<MemorySource>(in)));
  std::size_t total = 0;
  for (;;) {
    auto n = source.read(std::span(out).first(std::min<std::size_t>(out.size(), kBufferSize)));
    if (!n) die(n.error().message);
    if (*n == 0) return total;
    total += *n;
  }
}

struct Method {
  const char* name;
  bool whole;  // leaves the whole output in `out`, so its bytes can be checked
  std::function<std::size_t(const Bytes&, Bytes&)> run;
};

std::vector<Method> methods() {
  std::vector<Method> m;
  m.push_back({"zlib", true, zlib_whole});
  m.push_back(
      {"zlib 8K", false, [](const Bytes& in, Bytes& out) { return zlib_stream(in, out, 8192); }});
  m.push_back(
      {"zlib 64K", false, [](const Bytes& in, Bytes& out) { return zlib_stream(in, out, 65536); }});
#if TESSRA_BENCH_ISAL
  m.push_back({"isal", true, isal_whole});
  m.push_back(
      {"isal 8K", false, [](const Bytes& in, Bytes& out) { return isal_stream(in, out, 8192); }});
  m.push_back(
      {"isal 64K", false, [](const Bytes& in, Bytes& out) { return isal_stream(in, out, 65536); }});
#endif
#if TESSRA_BENCH_LIBDEFLATE
  m.push_back({"libdeflate", true, libdeflate_whole});
  m.push_back({"ld+copy", false, libdeflate_whole_then_copy});
#endif
  m.push_back({"layer", false, gzip_layer});
  return m;
}

// --- the files ------------------------------------------------------------------

struct File {
  std::string name;
  Bytes gz;
};

Bytes read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::vector<char> raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Bytes out(raw.size());
  std::memcpy(out.data(), raw.data(), raw.size());
  return out;
}

void add_corpus(const std::filesystem::path& root, std::vector<File>& files) {
  std::error_code ec;
  if (!std::filesystem::is_directory(root, ec)) {
    std::printf("corpus folder %s absent: skipped\n", root.c_str());
    return;
  }
  std::vector<std::filesystem::path> paths;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root))
    if (e.is_regular_file()) paths.push_back(e.path());
  std::sort(paths.begin(), paths.end());
  for (const auto& p : paths) {
    Bytes b = read_file(p);
    if (b.size() < 18 || b[0] != std::byte{0x1f} || b[1] != std::byte{0x8b}) continue;
    files.push_back({std::filesystem::relative(p, root).string(), std::move(b)});
  }
}

template <class Writer, class At>
Bytes cube_file(Writer&& make_writer, int side, At&& at) {
  Bytes out;
  auto writer = make_writer(gzip_sink(out));
  double unused = 0;
  write_cube(*writer, side, at, &unused);
  return out;
}

Bytes sponge_file(const sponge::World& world) {
  return cube_file(
      [](std::unique_ptr<BufferedWriter> sink) {
        return std::make_unique<SpongeSchematicOutputStream>(
            std::move(sink), Boundary{0, 0, 0, sponge::kSide, sponge::kSide, sponge::kSide});
      },
      sponge::kSide, [&](int x, int y, int z) { return world.at(x, y, z); });
}

Bytes trq_file() {
  const trq::World world;
  return cube_file(
      [](std::unique_ptr<BufferedWriter> sink) {
        return std::make_unique<TRQSchematicOutputStream>(
            std::move(sink), AxisOrder::XYZ, Boundary{0, 0, 0, trq::kSide, trq::kSide, trq::kSide});
      },
      trq::kSide,
      [&](int x, int y, int z) -> const StateRef* {
        const int s = world.at(x, y, z);
        return s < 0 ? nullptr : &world.palette[static_cast<std::size_t>(s)];
      });
}

Bytes structure_file() {
  const std::vector<Block> blocks = structure::make_blocks();
  Bytes out;
  MojangSchematicOutputStream writer(gzip_sink(out));
  for (std::size_t i = 0; i < blocks.size(); i += kTransferBatch) {
    const std::size_t n = std::min(kTransferBatch, blocks.size() - i);
    if (!writer.write(std::span(blocks).subspan(i, n))) die("structure write");
  }
  if (!writer.complete()) die("structure complete");
  return out;
}

Bytes gzipped(const Bytes& raw) {
  Bytes out;
  auto sink = gzip_sink(out);
  if (!sink->write_all(raw) || !sink->finish()) die("gzip");
  return out;
}

Bytes mcedit_file() {
  std::size_t non_air = 0;
  return gzipped(mcedit::make_document(false, &non_air));
}

// One chunk section of a world save: a palette, packed block indices with
// runs, light arrays and a few entities with random positions, so the
// document mixes long runs, small structure and incompressible numbers.
void write_section(nbt::Writer& w, std::uint32_t i) {
  auto ok = [](const Result<void>& r) {
    if (!r) die(r.error().message);
  };
  static const char* kAxes[] = {"x", "y", "z"};
  ok(w.begin_compound());
  ok(w.write_byte("Y", static_cast<std::int8_t>(i % 24)));
  ok(w.begin_list("palette", nbt::Kind::Compound, 16));
  for (std::uint32_t p = 0; p < 16; ++p) {
    char name[32];
    std::snprintf(name, sizeof name, "minecraft:block_%03u", (mix(i / 8) + p * 7) % 1000);
    ok(w.begin_compound());
    ok(w.write_string("Name", name));
    ok(w.begin_compound("Properties"));
    ok(w.write_string("axis", kAxes[p % 3]));
    ok(w.end_compound());
    ok(w.end_compound());
  }
  ok(w.end_list());
  std::vector<std::int64_t> data(256);
  std::uint64_t run_value = 0;
  for (std::uint32_t k = 0; k < data.size(); ++k) {
    if (mix(i * 256 + k) % 5 == 0) run_value = mix(i * 977 + k) % 16 * 0x1111111111111111ull;
    data[k] = static_cast<std::int64_t>(run_value);
  }
  ok(w.write_long_array("data", data));
  std::vector<std::int8_t> light(2048);
  for (std::uint32_t k = 0; k < light.size(); ++k)
    light[k] = static_cast<std::int8_t>(mix(i + k / 64) % 7 == 0 ? mix(k) : 0);
  ok(w.write_byte_array("BlockLight", light));
  std::fill(light.begin(), light.end(), static_cast<std::int8_t>(-1));
  ok(w.write_byte_array("SkyLight", light));
  ok(w.begin_list("entities", nbt::Kind::Compound, 4));
  for (std::uint32_t e = 0; e < 4; ++e) {
    const std::uint32_t r = mix(i * 4 + e);
    ok(w.begin_compound());
    ok(w.write_string("id", r % 2 ? "minecraft:zombie" : "minecraft:sheep_"));
    ok(w.begin_list("Pos", nbt::Kind::Double, 3));
    for (int c = 0; c < 3; ++c) ok(w.write_double(mix(r + static_cast<std::uint32_t>(c)) / 1e4));
    ok(w.end_list());
    ok(w.begin_list("Rotation", nbt::Kind::Float, 2));
    ok(w.write_float(static_cast<float>(r % 360)));
    ok(w.write_float(0));
    ok(w.end_list());
    ok(w.write_float("Health", 20));
    const std::int32_t uuid[] = {static_cast<std::int32_t>(r), static_cast<std::int32_t>(mix(r)),
                                 static_cast<std::int32_t>(mix(r + 1)),
                                 static_cast<std::int32_t>(mix(r + 2))};
    ok(w.write_int_array("UUID", uuid));
    ok(w.end_compound());
  }
  ok(w.end_list());
  ok(w.end_compound());
}

Bytes mixed_document(std::uint32_t sections) {
  Bytes out;
  BufferedWriter sink(std::make_unique<VectorSink>(out));
  nbt::Writer w(sink);
  if (!w.begin_compound("") || !w.write_int("DataVersion", 3465) ||
      !w.begin_list("sections", nbt::Kind::Compound, static_cast<std::int32_t>(sections))) {
    die("mixed document");
  }
  for (std::uint32_t i = 0; i < sections; ++i) write_section(w, i);
  if (!w.end_list() || !w.end_compound() || !sink.flush()) die("mixed document");
  return out;
}

Bytes mixed_file(std::size_t target) {
  const std::size_t one = mixed_document(1).size();
  const std::size_t per_section = mixed_document(2).size() - one;
  const auto sections =
      static_cast<std::uint32_t>((target - (one - per_section)) / per_section + 1);
  const Bytes raw = mixed_document(sections);
  return gzipped(raw);
}

// --- reporting ------------------------------------------------------------------

void report(const File& f, const std::vector<Method>& ms) {
  // The trailer's length is trusted here: these files are our own or the corpus.
  const std::size_t isize = static_cast<std::size_t>(f.gz[f.gz.size() - 4]) |
                            static_cast<std::size_t>(f.gz[f.gz.size() - 3]) << 8 |
                            static_cast<std::size_t>(f.gz[f.gz.size() - 2]) << 16 |
                            static_cast<std::size_t>(f.gz[f.gz.size() - 1]) << 24;
  Bytes expected(std::max<std::size_t>(isize, 1));
  const std::size_t n = zlib_whole(f.gz, expected);
  if (n != isize) die(f.name + ": more than one member or a length beyond 4 GiB");
  std::printf("%-52s %9zu %10zu", f.name.c_str(), f.gz.size(), n);
  Bytes out(expected.size() + 65536);
  for (const Method& m : ms) {
    std::fill(out.begin(), out.end(), std::byte{0});
    const std::size_t got = m.run(f.gz, out);
    if (got != n ||
        (m.whole && !std::equal(expected.begin(), expected.begin() + static_cast<std::ptrdiff_t>(n),
                                out.begin()))) {
      die(f.name + ": " + m.name + " gave other bytes");
    }
    const double ms_per = best_cpu_ms([&] { (void)m.run(f.gz, out); });
    std::printf(" %9.0f", static_cast<double>(n) / 1e3 / ms_per);
  }
  std::printf("\n");
}

// Reading the 256³ Sponge file to its last block, and the gzip layer alone
// inflating it as the reader asks (8 KiB at a time through its buffer).
void sponge_share(const Bytes& file) {
  const double read_ms = best_cpu_ms([&] {
    SpongeSchematicInputStream reader(gzip_source(file));
    (void)read_all(reader);
  });
  Bytes out(kBufferSize);
  const double inflate_ms = best_cpu_ms([&] { (void)gzip_layer(file, out); });
  std::printf(
      "256^3 Sponge read through the gzip layer (%s): %.1f ms, of which inflating %.1f ms "
      "(%.0f%%)\n",
      inflate_backend_name(), read_ms, inflate_ms, 100.0 * inflate_ms / read_ms);
}

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path corpus = argc > 1 ? argv[1] : TESSRA_CORPUS_DIR;
  std::vector<File> files;
  add_corpus(corpus, files);
  const sponge::World world;
  const Bytes sponge = sponge_file(world);
  files.push_back({"bench: Sponge 256^3", sponge});
  files.push_back({"bench: structure 128^3", structure_file()});
  files.push_back({"bench: MCEdit 256^3", mcedit_file()});
  files.push_back({"bench: TRQ 256^3", trq_file()});
  files.push_back({"bench: mixed NBT 64 MiB", mixed_file(std::size_t{64} << 20)});

  const std::vector<Method> ms = methods();
  std::printf("MB/s of output, best of %d runs of processor time; gzip layer built with %s\n",
              kRuns, inflate_backend_name());
  std::printf("%-52s %9s %10s", "file", "gzip B", "output B");
  for (const Method& m : ms) std::printf(" %9s", m.name);
  std::printf("\n");
  for (const File& f : files) report(f, ms);
  sponge_share(sponge);
  return 0;
}
