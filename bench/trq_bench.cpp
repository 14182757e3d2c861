// Writes and reads a 256x256x256 TRQ stream through the gzip chain in memory and
// compares the times with zlib alone deflating and inflating the same bytes.

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common/block_state.hpp"
#include "io/byte_io.hpp"
#include "io/gzip.hpp"
#include "io/memory.hpp"
#include "stream/any_reader.hpp"
#include "stream/trq_reader.hpp"
#include "stream/trq_writer.hpp"

using namespace tessra;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kSide = 256;
constexpr int kRepeats = 3;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "trq_bench: %s\n", what.c_str());
  std::exit(1);
}

StateRef parse(const std::string& text) {
  auto s = BlockState::from_string(text);
  if (!s) die(s.error().message);
  return *s;
}

// Terrain with strata and ore veins below a rolling surface, and scattered
// structures of many block states above it.
struct World {
  std::vector<StateRef> palette;
  std::vector<std::uint8_t> height;  // per (x, z)

  World() {
    for (const char* t : {"minecraft:stone", "minecraft:dirt", "minecraft:grass_block[snowy=false]",
                          "minecraft:deepslate[axis=y]", "minecraft:gravel", "minecraft:water[level=0]"}) {
      palette.push_back(parse(t));
    }
    for (const char* ore : {"coal", "iron", "copper", "gold", "redstone", "lapis", "diamond", "emerald"}) {
      palette.push_back(parse(std::string("minecraft:") + ore + "_ore"));
    }
    static const char* kWood[] = {"oak", "spruce", "birch", "jungle", "acacia", "dark_oak"};
    static const char* kFacing[] = {"north", "east", "south", "west"};
    for (const char* wood : kWood) {
      for (const char* axis : {"x", "y", "z"}) palette.push_back(parse(std::string("minecraft:") + wood + "_log[axis=" + axis + "]"));
      for (const char* facing : kFacing) {
        for (const char* half : {"top", "bottom"}) {
          for (const char* shape : {"straight", "inner_left", "inner_right", "outer_left", "outer_right"}) {
            palette.push_back(parse(std::string("minecraft:") + wood + "_stairs[facing=" + facing + ",half=" + half +
                                    ",shape=" + shape + ",waterlogged=false]"));
          }
        }
      }
    }
    static const char* kColours[] = {"white", "orange", "magenta", "light_blue", "yellow", "lime", "pink", "gray",
                                     "light_gray", "cyan", "purple", "blue", "brown", "green", "red", "black"};
    for (const char* colour : kColours) palette.push_back(parse(std::string("minecraft:") + colour + "_wool"));
    height.resize(kSide * kSide);
    for (int x = 0; x < kSide; ++x) {
      for (int z = 0; z < kSide; ++z) {
        const double h = 90 + 18 * std::sin(x * 0.05) * std::cos(z * 0.043) + 6 * std::sin((x + 2 * z) * 0.11);
        height[x * kSide + z] = static_cast<std::uint8_t>(std::clamp(h, 40.0, 140.0));
      }
    }
  }

  static std::uint32_t mix(std::uint32_t v) {
    v ^= v >> 16;
    v *= 0x7feb352d;
    v ^= v >> 15;
    v *= 0x846ca68b;
    return v ^ (v >> 16);
  }

  static constexpr int kFirstWood = 14;  // after the six base states and eight ores
  static constexpr int kPerWood = 3 + 40;   // logs, then stairs
  static constexpr int kFirstWool = kFirstWood + 6 * kPerWood;

  // Index into the palette, or -1 where there is no block.
  int at(int x, int y, int z) const {
    const int h = height[x * kSide + z];
    if (y > h) {
      // Houses on a grid: wool floors, walls of logs, roofs of stairs.
      const int cx = x % 32, cz = z % 32;
      const int wood = static_cast<int>(mix((x / 32) * 131 + (z / 32)) % 6);
      const bool inside = cx >= 8 && cx < 16 && cz >= 4 && cz < 28;
      if (y == h + 1 && inside) return kFirstWool + static_cast<int>(mix(x * 31 + z / 3) % 16);
      if (y <= h + 8 && inside && (cx == 8 || cx == 15 || cz == 4 || cz == 27)) return kFirstWood + wood * kPerWood;
      if (y == h + 9 && cx >= 7 && cx < 17 && cz >= 3 && cz < 29) {
        return kFirstWood + wood * kPerWood + 3 + static_cast<int>(mix(x * 7 + z) % 40);
      }
      return y < 62 ? 5 : -1;  // water below sea level
    }
    if (y == h) return 2;
    if (y > h - 4) return 1;
    const std::uint32_t r = mix((x * kSide + y) * kSide + z);
    // Ore veins a few blocks long along z.
    if (mix((x * kSide + y) * 64 + z / 4) % 97 == 0) return 6 + static_cast<int>(r % 8);
    if (r % 211 == 0) return 4;
    return y < 30 ? 3 : 0;
  }
};

std::size_t write_world(const World& world, std::unique_ptr<BufferedWriter> sink, double* write_ms) {
  const Boundary box{0, 0, 0, kSide, kSide, kSide};
  TRQSchematicOutputStream writer(std::move(sink), AxisOrder::XYZ, box);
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
        const int s = world.at(x, y, z);
        if (s < 0) continue;
        batch.push_back(Block{{x, y, z}, world.palette[static_cast<std::size_t>(s)]});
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
  return std::make_unique<BufferedReader>(
      std::make_unique<GzipSource>(std::make_unique<BufferedReader>(std::make_unique<MemorySource>(file))));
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

}  // namespace

int main() {
  const World world;

  // The plain TRQ bytes, for the size report and the zlib floor.
  std::vector<std::byte> raw;
  double unused = 0;
  const std::size_t blocks =
      write_world(world, std::make_unique<BufferedWriter>(std::make_unique<VectorSink>(raw)), &unused);

  double write_ms = 1e300, read_ms = 1e300, detect_ms = 1e300, deflate_ms = 1e300, inflate_ms = 1e300;
  double handout_ms = 1e300;
  std::vector<std::byte> file;
  for (int rep = 0; rep < kRepeats; ++rep) {
    file.clear();
    double ms = 0;
    auto sink = std::make_unique<BufferedWriter>(
        std::make_unique<GzipSink>(std::make_unique<BufferedWriter>(std::make_unique<VectorSink>(file))));
    if (write_world(world, std::move(sink), &ms) != blocks) die("write count differs");
    write_ms = std::min(write_ms, ms);

    auto start = Clock::now();
    TRQSchematicInputStream reader(gzip_source(file));
    if (read_all(reader) != blocks) die("read count differs");
    read_ms = std::min(read_ms, ms_since(start));

    start = Clock::now();
    auto any = AnySchematicInputStream::new_from_known(gzip_source(file));
    if (read_all(*any) != blocks) die("detected read count differs");
    detect_ms = std::min(detect_ms, ms_since(start));

    // What handing out the blocks alone costs: one Block per block into a
    // reused list of 4096, as the readers above do.
    start = Clock::now();
    {
      std::vector<Block> list;
      const StateRef& s = world.palette.front();
      std::size_t made = 0;
      while (made < blocks) {
        list.clear();
        const std::size_t n = std::min(kTransferBatch, blocks - made);
        for (std::size_t i = 0; i < n; ++i) list.push_back(Block{{0, 0, static_cast<std::int32_t>(i)}, s});
        made += n;
      }
    }
    handout_ms = std::min(handout_ms, ms_since(start));

    start = Clock::now();
    const auto packed = zlib_deflate(raw);
    deflate_ms = std::min(deflate_ms, ms_since(start));

    start = Clock::now();
    const auto unpacked = zlib_inflate(file, raw.size());
    inflate_ms = std::min(inflate_ms, ms_since(start));
    if (unpacked != raw) die("the file does not hold the plain stream");
    (void)packed;
  }

  std::printf("positions %d, blocks %zu, states %zu, TRQ bytes %zu, gzip bytes %zu (best of %d)\n",
              kSide * kSide * kSide, blocks, world.palette.size(), raw.size(), file.size(), kRepeats);
  std::printf("write TRQ+gzip      %9.1f ms   zlib deflate alone %8.1f ms   ratio %.2f\n", write_ms, deflate_ms,
              write_ms / deflate_ms);
  std::printf("read gzip+TRQ       %9.1f ms   zlib inflate alone %8.1f ms   ratio %.2f\n", read_ms, inflate_ms,
              read_ms / inflate_ms);
  std::printf("read via detection  %9.1f ms   zlib inflate alone %8.1f ms   ratio %.2f\n", detect_ms, inflate_ms,
              detect_ms / inflate_ms);
  std::printf("read gzip+TRQ       %9.1f ms   inflate + block hand-out alone %8.1f ms   ratio %.2f\n", read_ms,
              inflate_ms + handout_ms, read_ms / (inflate_ms + handout_ms));
  return 0;
}
