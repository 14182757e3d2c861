// Writes the starting inputs of every fuzz target: files the project's own
// writers and NBT encoder produce, hand-built TRQ streams, state and
// difference texts; and, when a folder of real files is given, those files
// (decompressed for the raw-byte targets).
//
//   fuzz_make_seeds OUT_DIR [CORPUS_DIR]

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/block_state.hpp"
#include "formats/litematica/litematic_writer.hpp"
#include "formats/structure/structure_writer.hpp"
#include "formats/trq/trq_writer.hpp"
#include "io/byte_io.hpp"
#include "io/gzip.hpp"
#include "io/memory.hpp"
#include "io/varint.hpp"
#include "nbt/decode.hpp"
#include "nbt/encode.hpp"
#include "nbt/snbt.hpp"

namespace fs = std::filesystem;
using namespace tessra;
using Bytes = std::vector<std::byte>;

namespace {

// Prints the reason with the program's name and exits with status 1; every failed step of building
// or writing a seed ends here.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "fuzz_make_seeds: %s\n", what.c_str());
  std::exit(1);
}

// Unwraps a Result or ends the run with the step's name and the error message; for Result<void> it
// only checks and returns nothing.
template <class T>
T must(Result<T> r, const char* what) {
  if (!r) die(std::string(what) + ": " + r.error().message);
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// One folder per fuzz target under the output root; create_directories also succeeds when the
// folder exists, so main and corpus_seeds can both open the same target.
class SeedDir {
 public:
  SeedDir(fs::path root, std::string target) : dir_(std::move(root) / std::move(target)) {
    fs::create_directories(dir_);
  }
  void add(std::string_view name, const Bytes& bytes) {
    // The stream truncates, so a seed written twice under one name keeps only the last bytes.
    std::ofstream out(dir_ / name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    if (!out) die("cannot write " + (dir_ / name).string());
  }
  // The text's bytes are stored as they are, with no terminator; an embedded 0 byte is kept
  // because string_view carries its size, which the update pairs rely on.
  void add_text(std::string_view name, std::string_view text) {
    add(name, Bytes(reinterpret_cast<const std::byte*>(text.data()),
                    reinterpret_cast<const std::byte*>(text.data()) + text.size()));
  }

 private:
  fs::path dir_;
};

// Seed states must parse; a refused text stops the run instead of being skipped.
StateRef state(std::string_view text) { return must(BlockState::from_string(text), "seed state"); }

// The writer holds a sink over out, so it is finished and destroyed in its own scope before out is
// returned.
Bytes gzip(const Bytes& raw) {
  Bytes out;
  {
    BufferedWriter sink(std::make_unique<GzipSink>(std::make_unique<VectorSink>(out)));
    must(sink.write_all(raw), "gzip");
    must(sink.finish(), "gzip finish");
  }
  return out;
}

// Reads 8192 bytes at a time until cap is reached, the stream ends or a read fails; a damaged
// stream yields what was decoded so far. The last chunk can pass cap by up to 8191 bytes, which
// the resize trims.
Bytes gunzip(const Bytes& packed, std::size_t cap) {
  BufferedReader in(std::make_unique<GzipSource>(std::make_unique<MemorySource>(packed)));
  Bytes out;
  std::byte buf[8192];
  while (out.size() < cap) {
    auto n = in.read(buf);
    if (!n || *n == 0) break;
    out.insert(out.end(), buf, buf + *n);
  }
  if (out.size() > cap) out.resize(cap);
  return out;
}

// A small box with runs, gaps of air, repeated and changed properties.
std::vector<Block> sample_blocks(const Boundary& box) {
  // cave_air is among the states, so written seeds hold air as a named state as well as in the
  // gaps.
  const std::vector<StateRef> states = {
      state("minecraft:stone"),
      state("minecraft:oak_log[axis=y]"),
      state("minecraft:oak_log[axis=x]"),
      state("minecraft:oak_stairs[facing=east,half=top,shape=straight,waterlogged=false]"),
      state("minecraft:oak_stairs[facing=north,half=bottom,shape=straight,waterlogged=true]"),
      state("minecraft:cave_air"),
      state("minecraft:chest[facing=north,type=single,waterlogged=false]"),
      state("minecraft:redstone_wire[east=side,north=none,power=15,south=up,west=none]"),
  };
  std::vector<Block> blocks;
  std::size_t i = 0;
  // x is the outer loop and z the inner one; i counts every position, the skipped ones too, so
  // gaps and state choice depend only on the position's place in this walk.
  for (std::int32_t x = 0; x < box.d_x; ++x) {
    for (std::int32_t y = 0; y < box.d_y; ++y) {
      for (std::int32_t z = 0; z < box.d_z; ++z, ++i) {
        // Positions 3, 10, 17, ... are left out.
        if (i % 7 == 3) continue;  // a gap the writer fills with air
        // Each state covers three consecutive positions: i 0 to 2 take stone, 3 is a gap, 4 and 5
        // take oak_log[axis=y], 6 to 8 take oak_log[axis=x]; with eight states the pattern repeats
        // every 24 positions.
        const StateRef& s = states[(i / 3) % states.size()];
        blocks.push_back(Block{{box.min_x + x, box.min_y + y, box.min_z + z}, s});
      }
    }
  }
  return blocks;
}

Bytes trq_written(const Boundary& box, AxisOrder order) {
  std::vector<Block> blocks = sample_blocks(box);
  // The sample is built in x, y, z nesting; sorting by axis_index for the chosen order hands the
  // writer its blocks in that order's walk instead.
  std::sort(blocks.begin(), blocks.end(), [&](const Block& a, const Block& b) {
    return axis_index(order, a.position, box) < axis_index(order, b.position, box);
  });
  Bytes out;
  {
    TRQSchematicOutputStream writer(
        std::make_unique<BufferedWriter>(std::make_unique<VectorSink>(out)), order, box);
    must(writer.write(blocks), "TRQ write");
    must(writer.complete(), "TRQ complete");
  }
  return out;
}

// Field-by-field TRQ streams for what the writer never produces.
class Trq {
 public:
  // Appends the fixed leading bytes, a varint 1, the minimum corner and then the maximum corner,
  // followed by the order as one raw byte.
  Trq& header(const Boundary& b, int order) {
    for (int v : {0xd4, 0x9a, 0x99, 0x8a, 0xa5, 0x8a, 0x15})
      bytes.push_back(static_cast<std::byte>(v));
    var(1).var(b.min_x).var(b.min_y).var(b.min_z);
    // Each maximum is min + size - 1 taken in unsigned arithmetic, so an overflow wraps with a
    // defined result; min_x 2147483646 with size 2 gives exactly 2147483647.
    var(static_cast<std::int32_t>(static_cast<std::uint32_t>(b.min_x) +
                                  static_cast<std::uint32_t>(b.d_x) - 1u));
    var(static_cast<std::int32_t>(static_cast<std::uint32_t>(b.min_y) +
                                  static_cast<std::uint32_t>(b.d_y) - 1u));
    var(static_cast<std::int32_t>(static_cast<std::uint32_t>(b.min_z) +
                                  static_cast<std::uint32_t>(b.d_z) - 1u));
    // The order is written as a single byte, not a varint, and takes whatever int the caller
    // passes, including values outside the enum.
    bytes.push_back(static_cast<std::byte>(order));
    return *this;
  }
  Trq& var(std::int32_t v) {
    append_var_int(bytes, v);
    return *this;
  }
  // The length goes first as a varint, then the bytes are copied unchecked, so texts that are not
  // valid for a reader can be written on purpose.
  Trq& text(std::string_view s) {
    var(static_cast<std::int32_t>(s.size()));
    for (char c : s) bytes.push_back(static_cast<std::byte>(c));
    return *this;
  }
  // run writes id + 1 before the count, so run(2, 100) emits the varints 3 and 100.
  Trq& define(std::string_view s) { return var(0).var(0).text(s); }
  Trq& diff(std::int32_t ref, std::string_view s) { return var(1).var(ref).text(s); }
  Trq& run(std::int32_t id, std::int32_t n) { return var(id + 1).var(n); }
  Bytes bytes;
};

void trq_seeds(SeedDir& raw, SeedDir& any) {
  // Each seed is stored raw for the TRQ target and gzipped for detection, under the same name
  // trq-N.
  int n = 0;
  auto add = [&](const Bytes& b) {
    const std::string name = "trq-" + std::to_string(n++);
    raw.add(name, b);
    any.add(name, gzip(b));
  };
  // One written file for each of the six axis orders, cast from 0 to 5.
  for (int order = 0; order < 6; ++order) {
    add(trq_written(Boundary{0, 0, 0, 4, 3, 5}, static_cast<AxisOrder>(order)));
  }
  add(trq_written(Boundary{-3, -64, -2, 2, 6, 3}, AxisOrder::XYZ));
  // This box touches both ends of int32: x runs to 2147483647 and z starts at -2147483648.
  add(trq_written(Boundary{2147483646, 0, -2147483647 - 1, 2, 2, 2}, AxisOrder::ZYX));

  add(Trq().header(Boundary{0, 0, 0, 3, 3, 3}, 0).bytes);  // header only
  // Builder entries mixed with bare varints, a name with slashes and an empty difference text,
  // forms the writer does not produce.
  add(Trq()
          .header(Boundary{0, 0, 0, 8, 8, 8}, 3)
          .define("minecraft:air")
          .run(2, 100)
          .diff(2, ":stone")
          .var(4)
          .diff(4, ":oak_log+axis=y")
          .run(6, 50)
          .diff(6, "+axis=x")
          .run(8, 3)
          .define("mod:thing/with/slashes")
          .var(10)
          .diff(6, "")
          .var(12)
          .bytes);
  // A chain of differences in which every entry adds properties to the last.
  Trq chain;
  // Twelve differences, each adding eight properties; for k 0 the text is
  // "+k0_0=v,k0_1=v,...,k0_7=v", and the ids passed step by 2 from 2.
  chain.header(Boundary{0, 0, 0, 16, 16, 16}, 0).define("minecraft:stone");
  for (int k = 0; k < 12; ++k) {
    std::string d = "+";
    for (int p = 0; p < 8; ++p)
      d += (p ? "," : "") + std::string("k") + std::to_string(k) + "_" + std::to_string(p) + "=v";
    chain.diff(2 + 2 * k, d).run(4 + 2 * k, 7);
  }
  add(chain.bytes);
  // A run count of -1 inside a 2x2x2 box.
  add(Trq().header(Boundary{0, 0, 0, 2, 2, 2}, 5).define("minecraft:stone").run(2, -1).bytes);
}

// Each int is cut to int8, so 0xFF is stored as -1.
nbt::Value byte_array(const std::vector<int>& v) {
  nbt::ByteArray a;
  for (int b : v) a.push_back(static_cast<std::int8_t>(b));
  return nbt::Value::of_byte_array(std::move(a));
}

// The root compound is encoded with an empty name.
Bytes encoded(const nbt::Compound& root) {
  Bytes out;
  must(nbt::encode(nbt::Value::of_compound(root), "", out), "NBT encode");
  return out;
}

// A chest's contents and a pig, shared by the documents that carry block
// entities and entities.
nbt::Compound chest_items() {
  nbt::Compound item;
  item.set("Slot", nbt::Value::of_byte(0));
  item.set("id", nbt::Value::of_string("minecraft:apple"));
  item.set("Count", nbt::Value::of_byte(3));
  nbt::Compound c;
  c.set("Items",
        nbt::Value::of_list(nbt::List{nbt::Kind::Compound, {nbt::Value::of_compound(item)}}));
  c.set("Levels", nbt::Value::of_long_array({1, -1}));
  return c;
}

nbt::Value doubles(double x, double y, double z) {
  return nbt::Value::of_list(
      nbt::List{nbt::Kind::Double,
                {nbt::Value::of_double(x), nbt::Value::of_double(y), nbt::Value::of_double(z)}});
}

nbt::Compound pig() {
  nbt::Compound c;
  c.set("Pos", doubles(10.5, 64.0, 3.25));
  c.set("Health", nbt::Value::of_float(10.0f));
  c.set("UUID", nbt::Value::of_int_array({1, 2, 3, 4}));
  return c;
}

nbt::Value list_of(nbt::Value one) {
  return nbt::Value::of_list(nbt::List{nbt::Kind::Compound, {std::move(one)}});
}

// Sponge documents: flat (palette and block data in the root) and nested,
// each also with block entities and entities in its own shape.
std::vector<Bytes> sponge_documents() {
  std::vector<Bytes> docs;
  // Two palette sizes: with 200 entries some indices are 128 or more and take two varint bytes.
  for (const int palette_size : {4, 200}) {
    nbt::Compound palette;
    palette.set("minecraft:air", nbt::Value::of_int(0));
    palette.set("minecraft:stone", nbt::Value::of_int(1));
    palette.set("minecraft:oak_log[axis=z]", nbt::Value::of_int(2));
    palette.set("minecraft:cave_air", nbt::Value::of_int(3));
    for (int i = 4; i < palette_size; ++i) {
      palette.set("minecraft:wool_" + std::to_string(i) + "[lit=true]", nbt::Value::of_int(i));
    }
    const int w = 3, h = 2, l = 4;
    std::vector<std::byte> data;
    // Index (i * 37) % size for each of the 24 positions; with 200 entries, i 4 gives 148, written
    // as two bytes, so the data is longer than the position count.
    for (int i = 0; i < w * h * l; ++i) append_var_int(data, (i * 37) % palette_size);
    std::vector<int> data_ints;
    // Each byte becomes 0 to 255 here and byte_array cuts it back to int8, keeping the bit
    // pattern: 148's first byte becomes -108.
    for (std::byte b : data) data_ints.push_back(static_cast<int>(b));

    nbt::Compound flat;
    flat.set("Version", nbt::Value::of_int(2));
    flat.set("DataVersion", nbt::Value::of_int(3465));
    flat.set("Width", nbt::Value::of_short(w));
    flat.set("Height", nbt::Value::of_short(h));
    flat.set("Length", nbt::Value::of_short(l));
    flat.set("PaletteMax", nbt::Value::of_int(palette_size));
    flat.set("Palette", nbt::Value::of_compound(palette));
    flat.set("BlockData", byte_array(data_ints));
    docs.push_back(encoded(flat));
    {
      nbt::Compound chest = chest_items();
      chest.set("Pos", nbt::Value::of_int_array({1, 0, 2}));
      chest.set("Id", nbt::Value::of_string("minecraft:chest"));
      nbt::Compound entity = pig();
      entity.set("Id", nbt::Value::of_string("minecraft:pig"));
      // A copy of the flat document with an offset, a chest and a pig, the chest's items at the
      // top of its compound.
      nbt::Compound with = flat;
      with.set("Offset", nbt::Value::of_int_array({9, 63, 2}));
      with.set("BlockEntities", list_of(nbt::Value::of_compound(chest)));
      with.set("Entities", list_of(nbt::Value::of_compound(entity)));
      docs.push_back(encoded(with));
    }

    // The nested shape: version 3, with palette and data under Blocks inside a Schematic compound.
    nbt::Compound blocks;
    blocks.set("Palette", nbt::Value::of_compound(palette));
    blocks.set("Data", byte_array(data_ints));
    nbt::Compound schematic;
    schematic.set("Version", nbt::Value::of_int(3));
    schematic.set("Width", nbt::Value::of_short(w));
    schematic.set("Height", nbt::Value::of_short(h));
    schematic.set("Length", nbt::Value::of_short(l));
    schematic.set("Blocks", nbt::Value::of_compound(blocks));
    nbt::Compound root;
    root.set("Schematic", nbt::Value::of_compound(schematic));
    docs.push_back(encoded(root));
    {
      // Here the chest and pig carry their own data under a Data compound, and the pig's position
      // is three doubles.
      nbt::Compound chest;
      chest.set("Pos", nbt::Value::of_int_array({1, 0, 2}));
      chest.set("Id", nbt::Value::of_string("minecraft:chest"));
      chest.set("Data", nbt::Value::of_compound(chest_items()));
      nbt::Compound entity;
      entity.set("Pos", doubles(0.5, 1.0, 1.25));
      entity.set("Id", nbt::Value::of_string("minecraft:pig"));
      entity.set("Data", nbt::Value::of_compound(pig()));
      blocks.set("BlockEntities", list_of(nbt::Value::of_compound(chest)));
      schematic.set("Blocks", nbt::Value::of_compound(blocks));
      schematic.set("Entities", list_of(nbt::Value::of_compound(entity)));
      root.set("Schematic", nbt::Value::of_compound(schematic));
      docs.push_back(encoded(root));
    }
  }
  return docs;
}

std::vector<Bytes> mojang_documents() {
  std::vector<Bytes> docs;
  // A 3x2x4 box and a single block; the single block takes stone, since i 0 is neither a gap nor
  // beyond the first state.
  for (const Boundary& box : {Boundary{0, 0, 0, 3, 2, 4}, Boundary{0, 0, 0, 1, 1, 1}}) {
    Bytes out;
    {
      MojangSchematicOutputStream writer(
          std::make_unique<BufferedWriter>(std::make_unique<VectorSink>(out)), box);
      auto extras = std::make_shared<SchematicExtras>();
      // The chest and pig lie at the origin, inside both boxes.
      extras->block_entities.push_back(BlockEntity{{0, 0, 0}, "minecraft:chest", chest_items()});
      extras->entities.push_back(Entity{{0.5, 0.0, 0.5}, "minecraft:pig", pig()});
      extras->data_version = 3700;
      writer.set_extras(std::move(extras));
      const std::vector<Block> blocks = sample_blocks(box);
      must(writer.write(blocks), "Mojang write");
      must(writer.complete(), "Mojang complete");
    }
    docs.push_back(out);
  }
  return docs;
}

std::vector<Bytes> mcedit_documents() {
  std::vector<Bytes> docs;
  // 3 x 2 x 2 is 12 positions, the length of both the Blocks and Data arrays below.
  const int w = 3, h = 2, l = 2;
  nbt::Compound root;
  root.set("Width", nbt::Value::of_short(w));
  root.set("Height", nbt::Value::of_short(h));
  root.set("Length", nbt::Value::of_short(l));
  root.set("Materials", nbt::Value::of_string("Alpha"));
  root.set("Blocks", byte_array({1, 0, 4, 35, 53, 0xFF, 17, 36, 2, 3, 98, 5}));
  root.set("Data", byte_array({1, 0, 0, 14, 2, 0, 5, 3, 0, 0, 0x1F, 0}));
  // An empty list of kind End.
  root.set("Entities", nbt::Value::of_list(nbt::List{nbt::Kind::End, {}}));
  docs.push_back(encoded(root));
  {
    nbt::Compound chest = chest_items();
    chest.set("x", nbt::Value::of_int(1));
    chest.set("y", nbt::Value::of_int(0));
    chest.set("z", nbt::Value::of_int(1));
    chest.set("id", nbt::Value::of_string("Chest"));
    nbt::Compound entity = pig();
    entity.set("id", nbt::Value::of_string("Pig"));
    nbt::Compound with = root;
    with.set("TileEntities", list_of(nbt::Value::of_compound(chest)));
    with.set("Entities", list_of(nbt::Value::of_compound(entity)));
    with.set("WEOriginX", nbt::Value::of_int(9));
    with.set("WEOriginY", nbt::Value::of_int(63));
    with.set("WEOriginZ", nbt::Value::of_int(2));
    docs.push_back(encoded(with));
  }

  // root keeps every key set before, so each of the last three documents extends the one before
  // it: this one adds AddBlocks and a BlockIds compound whose values are strings, one with a sign,
  // and an int.
  root.set("AddBlocks", byte_array({0x21, 0, 0x10, 0, 0, 0}));
  nbt::Compound ids;
  ids.set("minecraft:dirt", nbt::Value::of_string("1"));
  ids.set("minecraft:oak_planks", nbt::Value::of_string("+5"));
  ids.set("minecraft:glass", nbt::Value::of_int(20));
  root.set("BlockIds", nbt::Value::of_compound(ids));
  docs.push_back(encoded(root));

  // The file's own names: by id, then by index into a list.
  nbt::Compound names;
  names.set("minecraft:wool", nbt::Value::of_short(35));
  names.set("mymod:thing", nbt::Value::of_short(4));
  names.set("minecraft:stone_slab", nbt::Value::of_short(1));
  root.set("SchematicaMapping", nbt::Value::of_compound(names));
  docs.push_back(encoded(root));
  // The last document adds a list of names on top of AddBlocks, BlockIds and SchematicaMapping.
  nbt::List palette{nbt::Kind::String, {}};
  for (const char* name : {"minecraft:air", "minecraft:sandstone", "dimdoors:transientDoor"})
    palette.values.push_back(nbt::Value::of_string(name));
  root.set("Palette", nbt::Value::of_list(std::move(palette)));
  docs.push_back(encoded(root));
  return docs;
}

// Writes blocks into a single region named "seed", with extras only when given.
Bytes litematic_written(const Boundary& box, const std::vector<Block>& blocks,
                        SharedExtras extras = no_extras()) {
  Bytes out;
  {
    LitematicSchematicOutputStream writer(
        std::make_unique<BufferedWriter>(std::make_unique<VectorSink>(out)), box, "seed",
        kLitematicDataVersion, 0);
    writer.set_extras(std::move(extras));
    must(writer.write(blocks), "Litematic write");
    must(writer.complete(), "Litematic complete");
  }
  return out;
}

// Litematica documents: the writer's (4 bits an entry with a chest and a pig,
// and 5 bits, where entries span two longs), and one holding a region twice, the second time
// given by its far corner and negative sizes.
std::vector<Bytes> litematic_documents() {
  std::vector<Bytes> docs;
  const Boundary small{0, 0, 0, 4, 3, 5};
  auto extras = std::make_shared<SchematicExtras>();
  extras->block_entities.push_back(BlockEntity{{1, 0, 2}, "minecraft:chest", chest_items()});
  extras->entities.push_back(Entity{{0.5, 1.0, 0.5}, "minecraft:pig", pig()});
  docs.push_back(litematic_written(small, sample_blocks(small), std::move(extras)));
  // 5 x 2 x 3 is 30 positions walked in XYZ order, each given one of twenty wool states in turn.
  const Boundary wide{-3, -64, -2, 5, 2, 3};
  std::vector<Block> wool;
  BoundaryIterator walk = wide.walk(AxisOrder::XYZ);
  int i = 0;
  for (auto p = walk.next(); p; p = walk.next(), ++i)
    wool.push_back(Block{*p, state("minecraft:wool_" + std::to_string(i % 20))});
  docs.push_back(litematic_written(wide, wool));

  // The first document is decoded again so its "seed" region can be copied under a second name
  // with changed corner and size.
  BufferedReader in(std::make_unique<MemorySource>(docs[0]));
  nbt::Value root = must(nbt::decode(in), "Litematic decode");
  nbt::Compound& regions = root.as_compound().find("Regions")->as_compound();
  nbt::Compound mirrored = regions.find("seed")->as_compound();
  nbt::Compound corner, size;
  // The copy starts at the far corner with negative sizes: for the 4-wide box x is 3 and the size
  // -4, covering the same positions.
  corner.set("x", nbt::Value::of_int(small.d_x - 1));
  corner.set("y", nbt::Value::of_int(small.d_y - 1));
  corner.set("z", nbt::Value::of_int(small.d_z - 1));
  size.set("x", nbt::Value::of_int(-small.d_x));
  size.set("y", nbt::Value::of_int(-small.d_y));
  size.set("z", nbt::Value::of_int(-small.d_z));
  mirrored.set("Position", nbt::Value::of_compound(corner));
  mirrored.set("Size", nbt::Value::of_compound(size));
  // regions refers into root, so the new region lands in root before it is encoded.
  regions.set("mirrored", nbt::Value::of_compound(std::move(mirrored)));
  docs.push_back(encoded(root.as_compound()));
  return docs;
}

// One document holding every tag kind, nested lists and strings whose
// modified UTF-8 differs from standard UTF-8.
Bytes all_kinds_document() {
  nbt::Compound inner;
  inner.set("b", nbt::Value::of_byte(-1));
  inner.set("s", nbt::Value::of_short(-300));
  inner.set("i", nbt::Value::of_int(1 << 20));
  inner.set("l", nbt::Value::of_long(-1234567890123LL));
  inner.set("f", nbt::Value::of_float(1.5F));
  inner.set("d", nbt::Value::of_double(-2.25));
  inner.set("ba", byte_array({1, 2, 3}));
  // The 0 byte is added as a char because a string literal would end the text there.
  inner.set("str", nbt::Value::of_string(std::string("nul") + '\0' +
                                         " and \xF0\x9F\x98\x80 and \xC3\xA9"));
  inner.set("ia", nbt::Value::of_int_array({1, -2, 3}));
  inner.set("la", nbt::Value::of_long_array({1, -2}));
  nbt::List ints{nbt::Kind::Int,
                 {nbt::Value::of_int(1), nbt::Value::of_int(2), nbt::Value::of_int(3)}};
  // A list of lists, one of them an empty default List.
  nbt::List lists{nbt::Kind::List, {nbt::Value::of_list(ints), nbt::Value::of_list(nbt::List{})}};
  nbt::List bytes_list{nbt::Kind::Byte, {}};
  for (int i = 0; i < 40; ++i)
    bytes_list.values.push_back(nbt::Value::of_byte(static_cast<std::int8_t>(i)));
  nbt::Compound root;
  root.set("inner", nbt::Value::of_compound(inner));
  root.set("lists", nbt::Value::of_list(lists));
  root.set("bytes", nbt::Value::of_list(bytes_list));
  root.set("compounds",
           nbt::Value::of_list(nbt::List{nbt::Kind::Compound, {nbt::Value::of_compound(inner)}}));
  return encoded(root);
}

void text_seeds(SeedDir& parse, SeedDir& update) {
  // Accepted forms, forms the parser refuses, air with a property and white space that is not
  // ASCII.
  const std::vector<std::string> states = {
      "minecraft:stone",
      "minecraft:oak_log[axis=y]",
      " minecraft : oak_log [ axis = y ] ",
      "minecraft:stone[]",
      "stone",
      "a:b:c",
      "minecraft:chest[waterlogged=false,facing=north]",
      "minecraft:stone[a=b=c]",
      "minecraft:stone[a=b,]",
      "minecraft:Stone[a=b]",
      "other:stone[a=b]",
      ":stone[a=b]",
      "minecraft:[a=b]",
      "minecraft:stone[a=b",
      "minecraft:cave_air[foo=bar]",
      "minecraft:stone[A=B,c-d=1,e_f=+2]",
      "minecraft:stone\xC2\xA0[a\xE2\x80\x83=b]",
  };
  int n = 0;
  for (const auto& s : states) parse.add_text("state-" + std::to_string(n++), s);

  // Each pair is a reference state and a difference, refused ones included.
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"minecraft:oak_log[axis=y]", "+axis=x"},
      {"minecraft:oak_log[axis=y]", ":spruce_log"},
      {"minecraft:stone", ":oak_stairs+facing=east,half=top"},
      {"minecraft:oak_stairs[facing=east,half=top,waterlogged=false]", "-half,waterlogged"},
      {"minecraft:stone", "dirt"},
      {"minecraft:stone", "other:"},
      {"minecraft:stone", ":"},
      {"minecraft:stone", "+a"},
      {"minecraft:stone", "+a=b=c"},
      {"minecraft:stone[a=1,b=2,c=3]", "+b=5"},
      {"minecraft:stone", ": spruce_log + axis = x"},
      {"minecraft:stone", ":oak/log"},
      {"minecraft:stone[a=1,b=2,c=3,d=4,e=5,f=6,g=7,h=8,i=9,j=10,k=11,l=12,m=13,n=14,o=15,p=16,q="
       "17,r=18]",
       "-a,b,c,d,e,f,g,h,i,j+k=0,l=0,m=0,n=0,o=0,p=0,q=0,r=0,s=0"},
      {"minecraft:stone", ""},
  };
  n = 0;
  // Stored as reference, a 0 byte, then difference: the layout the update target splits on.
  for (const auto& [ref, diff] : pairs)
    update.add_text("pair-" + std::to_string(n++), ref + '\0' + diff);
}

// SNBT texts: each kind and form the reader takes, a few it refuses, and the
// printed form of the document that holds every kind.
void snbt_seeds(SeedDir& snbt) {
  const std::vector<std::string> texts = {
      "{Count:64b,Slot:0b,id:\"minecraft:diamond\",tag:{display:{Name:'{\"text\":\"x\"}'}}}",
      " { a : [ 1 , 2 , ] , 'b c' : [B; 1b, -2, true] , } ",
      "[I;1,-2147483648][L;1L,3000000000,-9223372036854775808l]",
      "[1.5f,.5F,007f,1e-46f,1e39f]",
      "[2d,1.,-.25,1e5,1.5E-3D,-0d,1e308d,4.9e-324d]",
      "[-128b,127B,-32768s,+7S,2147483648,9223372036854775807L,true,FALSE]",
      "[\"\\n\\t\\u00e9\\uD83D\\uDE00\\\"\",'it\\'s','caf\xC3\xA9']",
      "[[],[1b],[{}],[[B;],[B;1b]],[a,b,007,minecraft.stone]]",
      "{a:1,a:2}",
      "[1,1b]",
      "[X;1]",
      "\"\\uD800\"",
      std::string(600, '[') + std::string(600, ']'),
  };
  int n = 0;
  for (const auto& t : texts) snbt.add_text("text-" + std::to_string(n++), t);
  // The every-kind document is decoded and printed, so the SNBT seeds also hold the printer's own
  // output.
  BufferedReader in(std::make_unique<MemorySource>(all_kinds_document()));
  const nbt::Value doc = must(nbt::decode(in), "all kinds");
  snbt.add_text("all-kinds", must(nbt::to_snbt(doc), "all kinds as SNBT"));
}

// Real files: gzip as they are for detection, decompressed for the others,
// by the folder they sit in.
void corpus_seeds(const fs::path& corpus, const fs::path& out) {
  // Decompressed seeds are cut at 256 KiB.
  constexpr std::size_t kRawCap = std::size_t{256} << 10;
  SeedDir any(out, "any_reader"), nbt_dir(out, "nbt");
  SeedDir sponge(out, "sponge_reader"), mojang(out, "mojang_reader"), mcedit(out, "mcedit_reader");
  SeedDir litematic(out, "litematic_reader");
  int n = 0;
  for (const auto& entry : fs::recursive_directory_iterator(corpus)) {
    if (!entry.is_regular_file()) continue;
    // Only files with one of five extensions are taken; the folder a file sits in decides which
    // readers get it.
    const std::string ext = entry.path().extension().string();
    if (ext != ".schem" && ext != ".schematic" && ext != ".nbt" && ext != ".mce" &&
        ext != ".litematic")
      continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::vector<char> chars{std::istreambuf_iterator<char>(in),
                                  std::istreambuf_iterator<char>()};
    const Bytes file(reinterpret_cast<const std::byte*>(chars.data()),
                     reinterpret_cast<const std::byte*>(chars.data()) + chars.size());
    // A file starting with the gzip magic is decompressed for the raw targets; detection gets it
    // as is, and unpacked files get gzipped for detection instead.
    const bool packed =
        file.size() >= 2 && file[0] == std::byte{0x1f} && file[1] == std::byte{0x8b};
    const Bytes raw = packed ? gunzip(file, kRawCap) : file;
    const std::string name = "real-" + std::to_string(n++);
    any.add(name, packed ? file : gzip(file));
    nbt_dir.add(name, raw);
    const std::string folder = entry.path().parent_path().filename().string();
    // Files under not-gzipped go to all three NBT readers, since their format is not told by the
    // folder.
    if (folder == "sponge" || folder == "not-gzipped") sponge.add(name, raw);
    if (folder == "structure" || folder == "not-gzipped") mojang.add(name, raw);
    if (folder == "mcedit" || folder == "not-gzipped") mcedit.add(name, raw);
    if (folder == "litematic") litematic.add(name, raw);
  }
  std::printf("fuzz_make_seeds: %d real files from %s\n", n, corpus.string().c_str());
}

}  // namespace

int main(int argc, char** argv) {
  // At least the output folder must be given.
  if (argc < 2) die("usage: fuzz_make_seeds OUT_DIR [CORPUS_DIR]");
  const fs::path out = argv[1];
  SeedDir trq(out, "trq_reader"), any(out, "any_reader"), nbt_dir(out, "nbt");
  SeedDir sponge(out, "sponge_reader"), mojang(out, "mojang_reader"), mcedit(out, "mcedit_reader");
  SeedDir litematic(out, "litematic_reader");
  SeedDir parse(out, "block_state_parse"), update(out, "block_state_update");
  SeedDir snbt(out, "snbt");

  trq_seeds(trq, any);
  // Every document goes raw to its own reader and to the NBT target, and gzipped to detection,
  // named by prefix and index.
  auto add_nbt = [&](SeedDir& dir, const std::vector<Bytes>& docs, const std::string& prefix) {
    for (std::size_t i = 0; i < docs.size(); ++i) {
      const std::string name = prefix + std::to_string(i);
      dir.add(name, docs[i]);
      nbt_dir.add(name, docs[i]);
      any.add(name, gzip(docs[i]));
    }
  };
  add_nbt(sponge, sponge_documents(), "sponge-");
  add_nbt(mojang, mojang_documents(), "mojang-");
  add_nbt(mcedit, mcedit_documents(), "mcedit-");
  add_nbt(litematic, litematic_documents(), "litematic-");
  nbt_dir.add("all-kinds", all_kinds_document());
  text_seeds(parse, update);
  snbt_seeds(snbt);

  // A second argument that is not a folder is ignored; real files are added only when it is one.
  if (argc >= 3 && fs::is_directory(argv[2])) corpus_seeds(argv[2], out);
  return 0;
}
