// Writes and reads a 256x256x256 Sponge schematic with a few hundred block
// states through the gzip chain in memory, compares the times with zlib alone
// deflating and inflating the same document bytes, and measures in a fresh
// process how much memory reading holds at its peak.

#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "common/block_state.hpp"
#include "io/byte_io.hpp"
#include "io/gzip.hpp"
#include "io/memory.hpp"
#include "stream/any_reader.hpp"
#include "stream/sponge_reader.hpp"
#include "stream/sponge_writer.hpp"

using namespace tessra;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kSide = 256;
constexpr int kRepeats = 3;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "sponge_bench: %s\n", what.c_str());
  std::exit(1);
}

StateRef parse(const std::string& text) {
  auto s = BlockState::from_string(text);
  if (!s) die(s.error().message);
  return *s;
}

std::uint32_t mix(std::uint32_t v) {
  v ^= v >> 16;
  v *= 0x7feb352d;
  v ^= v >> 15;
  v *= 0x846ca68b;
  return v ^ (v >> 16);
}

// Layered ground under hills, and above it a town of buildings whose walls,
// floors and roofs draw on several hundred states, so most indices above the
// ground take two bytes.
struct World {
  std::vector<StateRef> ground;  // stone, dirt, grass, deepslate, ores
  std::vector<StateRef> building;
  std::vector<std::uint8_t> height;  // per (x, z)

  World() {
    for (const char* t : {"minecraft:stone", "minecraft:dirt", "minecraft:grass_block[snowy=false]",
                          "minecraft:deepslate[axis=y]", "minecraft:coal_ore", "minecraft:iron_ore",
                          "minecraft:gold_ore", "minecraft:diamond_ore"}) {
      ground.push_back(parse(t));
    }
    static const char* kWood[] = {"oak",    "spruce",   "birch",    "jungle",
                                  "acacia", "dark_oak", "mangrove", "cherry"};
    static const char* kFacing[] = {"north", "east", "south", "west"};
    static const char* kShape[] = {"straight", "inner_left", "inner_right", "outer_left",
                                   "outer_right"};
    for (const char* wood : kWood) {
      const std::string w = std::string("minecraft:") + wood;
      for (const char* axis : {"x", "y", "z"})
        building.push_back(parse(w + "_log[axis=" + axis + "]"));
      building.push_back(parse(w + "_planks"));
      for (const char* facing : kFacing) {
        for (const char* half : {"top", "bottom"}) {
          for (const char* shape : kShape) {
            building.push_back(parse(w + "_stairs[facing=" + facing + ",half=" + half +
                                     ",shape=" + shape + ",waterlogged=false]"));
          }
        }
      }
    }
    static const char* kColours[] = {
        "white",      "orange", "magenta", "light_blue", "yellow", "lime",  "pink", "gray",
        "light_gray", "cyan",   "purple",  "blue",       "brown",  "green", "red",  "black"};
    for (const char* colour : kColours) {
      building.push_back(parse(std::string("minecraft:") + colour + "_wool"));
      building.push_back(parse(std::string("minecraft:") + colour + "_stained_glass"));
    }
    height.resize(kSide * kSide);
    for (int x = 0; x < kSide; ++x) {
      for (int z = 0; z < kSide; ++z) {
        const int h =
            80 + static_cast<int>(mix(static_cast<std::uint32_t>((x / 8) * 977 + z / 8)) % 24);
        height[static_cast<std::size_t>(x * kSide + z)] = static_cast<std::uint8_t>(h);
      }
    }
  }

  std::size_t states() const { return ground.size() + building.size(); }

  // The state at a position, or null for air.
  const StateRef* at(int x, int y, int z) const {
    const int h = height[static_cast<std::size_t>(x * kSide + z)];
    if (y <= h) {
      if (y == h) return &ground[2];
      if (y > h - 4) return &ground[1];
      const std::uint32_t r = mix(static_cast<std::uint32_t>((x * kSide + y) * kSide + z));
      if (r % 61 == 0) return &ground[4 + r / 61 % 4];
      return &ground[y < 40 ? 3 : 0];
    }
    // Buildings on a 16-block grid, as tall as their lot says.
    const int lot = static_cast<int>(mix(static_cast<std::uint32_t>((x / 16) * 131 + z / 16)));
    const int top = h + 4 + lot % 40;
    const int cx = x % 16, cz = z % 16;
    if (y > top || cx < 2 || cx > 13 || cz < 2 || cz > 13) return nullptr;
    const bool wall = cx == 2 || cx == 13 || cz == 2 || cz == 13;
    const bool floor = (y - h) % 5 == 0;
    if (!wall && !floor) return nullptr;
    const std::uint32_t pick =
        mix(static_cast<std::uint32_t>(lot + y * 7 + (wall ? cx * 3 + cz : 0)));
    return &building[pick % building.size()];
  }
};

std::size_t write_world(const World& world, std::unique_ptr<BufferedWriter> sink,
                        double* write_ms) {
  SpongeSchematicOutputStream writer(std::move(sink), Boundary{0, 0, 0, kSide, kSide, kSide});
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
  for (int x = 0; x < kSide; ++x) {
    for (int y = 0; y < kSide; ++y) {
      for (int z = 0; z < kSide; ++z) {
        const StateRef* s = world.at(x, y, z);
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

std::unique_ptr<BufferedReader> gzip_source(const std::vector<std::byte>& file) {
  return std::make_unique<BufferedReader>(std::make_unique<GzipSource>(
      std::make_unique<BufferedReader>(std::make_unique<MemorySource>(file))));
}

std::size_t read_all(SchematicInputStream& reader) {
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

std::vector<std::byte> zlib_deflate(const std::vector<std::byte>& raw) {
  z_stream zs{};
  if (deflateInit2(&zs, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) die("deflateInit2");
  std::vector<std::byte> out(deflateBound(&zs, raw.size()));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(raw.data()));
  zs.avail_in = static_cast<uInt>(raw.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  if (deflate(&zs, Z_FINISH) != Z_STREAM_END) die("deflate");
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

std::vector<std::byte> zlib_inflate(const std::vector<std::byte>& packed, std::size_t expected) {
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) die("inflateInit2");
  std::vector<std::byte> out(expected);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(packed.data()));
  zs.avail_in = static_cast<uInt>(packed.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  if (inflate(&zs, Z_FINISH) != Z_STREAM_END) die("inflate");
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return out;
}

long peak_rss_kb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;  // kilobytes on Linux
}

// In a fresh process, so the writer's memory does not hide the reader's:
// loads the gzip file, then reads it to the end, and prints the peak before
// and after.
int read_peak_child(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::byte> file(raw.size());
  std::memcpy(file.data(), raw.data(), raw.size());
  std::vector<char>().swap(raw);
  const long before = peak_rss_kb();
  std::size_t blocks = 0;
  {
    SpongeSchematicInputStream reader(gzip_source(file));
    blocks = read_all(reader);
  }
  std::printf("%ld %ld %zu\n", before, peak_rss_kb(), blocks);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--read-peak") == 0) return read_peak_child(argv[2]);

  const World world;

  // The plain document, for the size report and the zlib floor.
  std::vector<std::byte> raw;
  double unused = 0;
  const std::size_t blocks = write_world(
      world, std::make_unique<BufferedWriter>(std::make_unique<VectorSink>(raw)), &unused);

  double write_ms = 1e300, read_ms = 1e300, detect_ms = 1e300, deflate_ms = 1e300,
         inflate_ms = 1e300;
  std::vector<std::byte> file;
  for (int rep = 0; rep < kRepeats; ++rep) {
    file.clear();
    double ms = 0;
    auto sink = std::make_unique<BufferedWriter>(std::make_unique<GzipSink>(
        std::make_unique<BufferedWriter>(std::make_unique<VectorSink>(file))));
    if (write_world(world, std::move(sink), &ms) != blocks) die("write count differs");
    write_ms = std::min(write_ms, ms);

    auto start = Clock::now();
    SpongeSchematicInputStream reader(gzip_source(file));
    if (read_all(reader) != blocks) die("read count differs");
    read_ms = std::min(read_ms, ms_since(start));

    start = Clock::now();
    auto any = AnySchematicInputStream::new_from_known(gzip_source(file));
    if (read_all(*any) != blocks) die("detected read count differs");
    detect_ms = std::min(detect_ms, ms_since(start));

    start = Clock::now();
    const auto packed = zlib_deflate(raw);
    deflate_ms = std::min(deflate_ms, ms_since(start));

    start = Clock::now();
    const auto unpacked = zlib_inflate(file, raw.size());
    inflate_ms = std::min(inflate_ms, ms_since(start));
    if (unpacked != raw) die("the file does not hold the plain document");
    (void)packed;
  }

  char path[] = "/tmp/sponge_bench_XXXXXX";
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
  FILE* child = popen((std::string(self) + " --read-peak " + path).c_str(), "r");
  long before_kb = 0, peak_kb = 0;
  std::size_t child_blocks = 0;
  if (child == nullptr ||
      std::fscanf(child, "%ld %ld %zu", &before_kb, &peak_kb, &child_blocks) != 3) {
    die("the reading process gave no figures");
  }
  pclose(child);
  if (!std::getenv("SPONGE_BENCH_KEEP"))
    unlink(path);
  else
    std::printf("kept %s\n", path);
  if (child_blocks != blocks) die("the reading process read another count");

  const double mib = 1024.0 * 1024.0;
  const std::uint64_t positions = std::uint64_t{kSide} * kSide * kSide;
  // The lazy store keeps two bytes a position in the pages it makes; a box
  // with blocks in every page makes all of them.
  const double store_mib = 2.0 * static_cast<double>(positions) / mib;
  std::printf(
      "positions %llu, blocks %zu, states %zu, document bytes %zu, gzip bytes %zu (best of %d)\n",
      static_cast<unsigned long long>(positions), blocks, world.states(), raw.size(), file.size(),
      kRepeats);
  std::printf("write Sponge+gzip   %9.1f ms   zlib deflate alone %8.1f ms   ratio %.2f\n", write_ms,
              deflate_ms, write_ms / deflate_ms);
  std::printf("read gzip+Sponge    %9.1f ms   zlib inflate alone %8.1f ms   ratio %.2f\n", read_ms,
              inflate_ms, read_ms / inflate_ms);
  std::printf("read via detection  %9.1f ms   zlib inflate alone %8.1f ms   ratio %.2f\n",
              detect_ms, inflate_ms, detect_ms / inflate_ms);
  std::printf(
      "reading peak RSS %.1f MiB, %.1f MiB above the loaded file; document %.1f MiB + store at "
      "most "
      "%.1f MiB = %.1f MiB\n",
      peak_kb / 1024.0, (peak_kb - before_kb) / 1024.0, static_cast<double>(raw.size()) / mib,
      store_mib, static_cast<double>(raw.size()) / mib + store_mib);
  return 0;
}
