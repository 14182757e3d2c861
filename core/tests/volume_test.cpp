// A volume holds exactly the blocks the block stream would hand out: for every
// reader and detection, `read_volume` agrees with reading block by block
// (same state at every position, nothing elsewhere, the same failures), and
// writers given a volume write what they would write given its blocks.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "detect/any_reader.hpp"
#include "formats/litematica/litematic_reader.hpp"
#include "formats/litematica/litematic_writer.hpp"
#include "formats/mcedit/mcedit_reader.hpp"
#include "formats/sponge/sponge_reader.hpp"
#include "formats/sponge/sponge_writer.hpp"
#include "formats/structure/structure_reader.hpp"
#include "formats/structure/structure_writer.hpp"
#include "formats/trq/trq_reader.hpp"
#include "formats/trq/trq_writer.hpp"
#include "io/memory.hpp"
#include "nbt/value.hpp"
#include "stream/block_volume.hpp"
#include "support/blocks.hpp"
#include "support/corpus.hpp"
#include "support/gzip.hpp"
#include "support/nbt_bytes.hpp"
#include "support/threads.hpp"
#include "support/trq_builder.hpp"

namespace tessra {
namespace {

using testing::read_all;
using testing::state;
using testing::TrqBuilder;

using Make = std::function<std::unique_ptr<SchematicInputStream>(const std::vector<std::byte>&)>;

// Each call builds a new reader over the bytes, so the reference read and the volume read in
// expect_agreement each start at the beginning on their own.
std::unique_ptr<BufferedReader> over(const std::vector<std::byte>& bytes) {
  return std::make_unique<BufferedReader>(MemorySource::from(bytes));
}

// Each Make returns a fresh stream of one format over the given bytes; kDetect below instead hands
// the source to detection, which picks the reader.
const Make kTrq = [](const std::vector<std::byte>& b) {
  return std::make_unique<TRQSchematicInputStream>(over(b));
};
const Make kSponge = [](const std::vector<std::byte>& b) {
  return std::make_unique<SpongeSchematicInputStream>(over(b));
};
const Make kMojang = [](const std::vector<std::byte>& b) {
  return std::make_unique<MojangSchematicInputStream>(over(b));
};
const Make kMcedit = [](const std::vector<std::byte>& b) {
  return std::make_unique<MCEditSchematicInputStream>(over(b));
};
const Make kLitematic = [](const std::vector<std::byte>& b) {
  return std::make_unique<LitematicSchematicInputStream>(over(b));
};
const Make kDetect = [](const std::vector<std::byte>& b) -> std::unique_ptr<SchematicInputStream> {
  return AnySchematicInputStream::new_from_known(MemorySource::from(b));
};

using PositionKey = std::tuple<std::int32_t, std::int32_t, std::int32_t>;

// Reads `bytes` twice: block by block with `limit` per read, and, after
// handing out the first `prefix` blocks (one read), as a volume. The volume
// must hold exactly the blocks the first reader handed out after the
// prefix, or fail with the same message.
void expect_agreement(const Make& make, const std::vector<std::byte>& bytes, std::size_t prefix = 0,
                      const std::string& what = "") {
  // One test calls this many times, so the trace names the case in any failure report.
  SCOPED_TRACE(what);
  // The reference reading: `blocks` holds either every block the stream hands out, read
  // kTransferBatch at a time, or the stream's error.
  auto reference = make(bytes);
  const auto blocks = read_all(*reference, kTransferBatch);

  auto reader = make(bytes);
  std::vector<Block> handed;
  // With prefix 0 no blocks are handed out first; otherwise one read asks for up to `prefix`
  // blocks.
  if (prefix > 0) {
    auto got = reader->read(handed, prefix);
    // If the partial read already fails, the reference must have failed with the same message, and
    // there is no volume to compare.
    if (!got) {
      ASSERT_FALSE(blocks.has_value());
      EXPECT_EQ(got.error().message, blocks.error().message);
      return;
    }
  }
  auto volume = reader->read_volume();
  // A failed reference demands a failed volume with an identical message, not only some failure.
  if (!blocks) {
    ASSERT_FALSE(volume.has_value()) << "expected: " << blocks.error().message;
    EXPECT_EQ(volume.error().message, blocks.error().message);
    return;
  }
  ASSERT_TRUE(volume.has_value()) << volume.error().message;

  // Keyed by position, so a position handed out twice keeps the later state, as the structure case
  // where a later block replaces an earlier one expects.
  std::map<PositionKey, std::string> expected;
  for (const Block& b : *blocks)
    expected[{b.position.x, b.position.y, b.position.z}] = b.state->to_string();
  // Blocks handed out in the prefix must not appear again in the volume.
  for (const Block& b : handed) expected.erase({b.position.x, b.position.y, b.position.z});

  const BlockVolume& v = *volume;
  const auto& palette = v.palette();
  ASSERT_FALSE(palette.empty());
  // Entry 0 is empty: a cell holding index 0 has no block.
  EXPECT_FALSE(palette[0]);
  // `seen` marks palette entries met so far; `next_new` is the index the next unseen entry must
  // carry, starting at 1 because 0 is the empty entry.
  std::vector<bool> seen(palette.size(), false);
  std::size_t next_new = 1;
  std::size_t found = 0;
  // The lambda is generic, so the same loop runs over whatever element type visit passes for the
  // volume's index width.
  v.visit([&](const auto* grid) {
    // Cells are walked in element order; position_of turns an element number into its position in
    // the box.
    for (std::uint64_t i = 0; i < v.size(); ++i) {
      const std::uint64_t index = grid[i];
      ASSERT_LT(index, palette.size());
      const BlockPosition p = v.position_of(i);
      const auto it = expected.find({p.x, p.y, p.z});
      if (index == 0) {
        // The streamed message is built only when the assertion fails, and then `it` is a real
        // entry, so `it->second` is valid there.
        ASSERT_TRUE(it == expected.end()) << "missing " << p.to_string() << " " << it->second;
        continue;
      }
      ASSERT_TRUE(it != expected.end())
          << "extra " << p.to_string() << " " << palette[index]->to_string();
      ASSERT_EQ(palette[index]->to_string(), it->second) << p.to_string();
      // Each nonzero cell matches a distinct expected position, so `found` reaching
      // expected.size() at the end means no expected block lies outside the box.
      ++found;
      if (!seen[index]) {
        // Entries are numbered by their first occurrence in element order.
        ASSERT_EQ(index, next_new) << palette[index]->to_string();
        seen[index] = true;
        ++next_new;
      }
    }
  });
  EXPECT_EQ(found, expected.size()) << "blocks outside the volume's box";
  // `next_new` reaches palette.size() only if every entry from 1 up occurred in some cell.
  EXPECT_EQ(next_new, palette.size()) << "palette entries that never occur";
  // The reader is at its end afterwards.
  std::vector<Block> rest;
  // A further read must succeed and hand out nothing.
  auto after = reader->read(rest, 16);
  ASSERT_TRUE(after.has_value()) << after.error().message;
  EXPECT_TRUE(rest.empty());
}

// Gives `n` distinct state texts: every third is a numbered stone, the rest stairs told apart by
// their level, e.g. i=0 gives minecraft:stone_0 and i=1 gives
// minecraft:oak_stairs[facing=north,level=1].
std::vector<std::string> many_states(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    out.push_back(i % 3 == 0
                      ? "minecraft:stone_" + std::to_string(i)
                      : "minecraft:oak_stairs[facing=" + std::string(i % 2 ? "north" : "south") +
                            ",level=" + std::to_string(i) + "]");
  }
  return out;
}

// A TRQ stream with random runs (about a third of them air) over `box`.
std::vector<std::byte> random_trq(const Boundary& box, AxisOrder order, int states,
                                  std::uint32_t seed, bool cover_all = true) {
  // A fixed seed makes each stream the same on every run.
  std::mt19937 rng(seed);
  TrqBuilder t;
  t.header(box, order);
  // Air is defined first, so it is entry 0.
  t.define("minecraft:air");
  const auto texts = many_states(states);
  // `defined` counts entries including air, so texts[defined - 1] is the next undefined state.
  int defined = 1;
  const std::uint64_t volume = box.volume();
  std::uint64_t at = 0;
  // Without cover_all the runs stop at two thirds of the box, e.g. 8640 positions give stop =
  // 5760, leaving the rest unwritten.
  const std::uint64_t stop = cover_all ? volume : volume * 2 / 3;
  while (at < stop) {
    // Before a run, one time in four, one more state is defined, until all `states` are.
    if (defined < states + 1 && rng() % 4 == 0) {
      t.define(texts[static_cast<std::size_t>(defined - 1)]);
      ++defined;
    }
    // Runs are 1 to 40 long, clipped so the last one ends exactly at `stop`.
    const auto len = static_cast<std::int32_t>(std::min<std::uint64_t>(1 + rng() % 40, stop - at));
    // About a third of the runs use entry 0 (air); the rest pick any defined entry.
    const int entry = rng() % 3 == 0 ? 0 : static_cast<int>(rng() % static_cast<unsigned>(defined));
    // Entry k is written as id 2 + 2k (entry 0 as 2, entry 3 as 8), the ids the hand-built streams
    // below use too.
    if (len == 1) {
      t.single(2 + 2 * entry);
    } else {
      t.run(2 + 2 * entry, len);
    }
    at += static_cast<std::uint64_t>(len);
  }
  return t.bytes();
}

TEST(VolumeAgreement, TrqInEveryAxisOrderAndCorner) {
  // The last three numbers are the sizes, as the limit messages further down show for {0, 0, 0, 5,
  // 5, 5}; the corners include negative and large coordinates.
  const Boundary boxes[] = {
      {0, 0, 0, 7, 5, 6}, {-13, -70, 1000000, 9, 4, 11}, {5, -3, -8, 1, 17, 3}};
  for (const Boundary& box : boxes) {
    // Codes 0 to 5 cover the six axis orders; each order gets its own seed, shared by the three
    // boxes.
    for (int code = 0; code < 6; ++code) {
      const auto order = static_cast<AxisOrder>(code);
      const auto bytes = random_trq(box, order, 40, static_cast<std::uint32_t>(code) * 7 + 1);
      expect_agreement(kTrq, bytes, 0, box.to_string() + " order " + std::to_string(code));
      expect_agreement(kTrq, bytes, 37, "partly read, order " + std::to_string(code));
      expect_agreement(kDetect, bytes, 0, "detected, order " + std::to_string(code));
    }
  }
}

TEST(VolumeAgreement, TrqWithGapsManyStatesAndAnEarlyEnd) {
  // 24 x 12 x 30 = 8640 positions.
  const Boundary box{-20, 0, 3, 24, 12, 30};
  // The first stream leaves its last third unwritten; the second defines up to 350 states and has
  // 4100 blocks handed out before the volume.
  expect_agreement(kTrq, random_trq(box, AxisOrder::XYZ, 350, 5, false), 0, "ends two thirds in");
  expect_agreement(kTrq, random_trq(box, AxisOrder::ZXY, 350, 6), 4100, "350 states, partly read");
  // Air states other than plain air hold no block either.
  TrqBuilder t;
  // Eight positions: three cave air, two stone, one cave air, and the last two left unwritten.
  t.header({0, 0, 0, 2, 2, 2})
      .define("minecraft:cave_air")
      .define("minecraft:stone")
      .run(2, 3)
      .run(4, 2)
      .single(2);
  expect_agreement(kTrq, t.bytes(), 0, "cave air");
}

TEST(VolumeAgreement, TrqFailuresMatchTheBlockStream) {
  const Boundary box{0, 0, 0, 4, 4, 4};
  std::vector<std::pair<std::string, std::vector<std::byte>>> cases;
  // Only entry 0 (stone) is defined, so id 8 names entry 3, which does not exist.
  cases.emplace_back(
      "unknown id", TrqBuilder().header(box).define("minecraft:stone").run(2, 5).single(8).bytes());
  // A 4 x 4 x 4 box has 64 positions, so runs of 70, or of 65 even for air, overrun it.
  cases.emplace_back("runs past the box",
                     TrqBuilder().header(box).define("minecraft:stone").run(2, 70).bytes());
  cases.emplace_back("endless run",
                     TrqBuilder().header(box).define("minecraft:stone").run(2, -1).bytes());
  cases.emplace_back("air past the box",
                     TrqBuilder().header(box).define("minecraft:air").run(2, 65).bytes());
  cases.emplace_back("bad magic", TrqBuilder().raw({1, 2, 3}).bytes());
  auto cut = TrqBuilder().header(box).define("minecraft:stone").run(2, 5).bytes();
  cut.push_back(std::byte{3});  // a run command without its length
  cases.emplace_back("cut run", cut);
  // Each case goes through the TRQ reader directly and through detection, and both must fail as
  // the block stream does.
  for (const auto& [name, bytes] : cases) {
    expect_agreement(kTrq, bytes, 0, name);
    expect_agreement(kDetect, bytes, 0, "detected: " + name);
  }
}

TEST(VolumeAgreement, DetectionReportsALateFailureOfTheReaderItSettledOn) {
  // 5000 stone blocks, then an unknown id: the first read of a race hands
  // out 4096 blocks, so detection settles on TRQ and reports its failure;
  // with the unknown id among the first 4096 the race ends with no reader.
  const Boundary box{0, 0, 0, 100, 100, 1};
  // The box has 10000 positions, so 5000 stone plus one more fits; with 100 the unknown id is the
  // 101st position.
  for (const std::int32_t before : {5000, 100}) {
    const auto bytes =
        TrqBuilder().header(box).define("minecraft:stone").run(2, before).single(8).bytes();
    expect_agreement(kDetect, bytes, 0, std::to_string(before) + " blocks first");
  }
}

// ---------------------------------------------------------------------------
// Files written by the writers, read back by their readers and by detection.

std::vector<Block> random_blocks(const Boundary& box, int states, std::uint32_t seed) {
  // Walks the box in XYZ order, leaves about a third of the positions empty and fills the rest
  // with random states from a pool of `states` texts.
  std::mt19937 rng(seed);
  const auto texts = many_states(states);
  std::vector<StateRef> pool;
  for (const auto& t : texts) pool.push_back(state(t));
  std::vector<Block> out;
  for (BoundaryIterator w = box.walk(AxisOrder::XYZ); auto p = w.next();) {
    if (rng() % 3 == 0) continue;
    out.push_back(Block{*p, pool[rng() % pool.size()]});
  }
  return out;
}

template <class Writer, class... Args>
std::vector<std::byte> written(const std::vector<Block>& blocks, Args&&... args) {
  // The writer writes into `bytes` through a BufferedWriter, taking the blocks 1000 at a time.
  std::vector<std::byte> bytes;
  auto sink = std::make_unique<BufferedWriter>(std::make_unique<VectorSink>(bytes));
  Writer writer(std::move(sink), std::forward<Args>(args)...);
  testing::write_in_batches(writer, blocks, 1000);
  return bytes;
}

TEST(VolumeAgreement, WrittenSpongeAndStructureFiles) {
  // 13 x 9 x 11 = 1287 positions and 300 states; the Sponge writer is given the box, the structure
  // writer is not.
  const Boundary box{0, 0, 0, 13, 9, 11};
  const auto blocks = random_blocks(box, 300, 11);
  const auto sponge = written<SpongeSchematicOutputStream>(blocks, box);
  const auto structure = written<MojangSchematicOutputStream>(blocks);
  // Prefix 0 reads straight into a volume, 1 hands out one block first, and 700 about half of
  // those written.
  for (const std::size_t prefix : {0u, 1u, 700u}) {
    expect_agreement(kSponge, sponge, prefix, "sponge");
    expect_agreement(kMojang, structure, prefix, "structure");
  }
  expect_agreement(kDetect, sponge, 0, "sponge detected");
  expect_agreement(kDetect, structure, 0, "structure detected");
}

// An MCEdit document over a 5 x 3 x 4 box with ids, data values and AddBlocks.
std::vector<std::byte> mcedit_document(bool with_add) {
  // Here n = 60; ids run (i * 7) % 60 (i = 9 gives 3) and data values i % 16.
  const int n = 5 * 3 * 4;
  // AddBlocks holds one byte for every two positions, rounded up: 30 bytes for 60.
  nbt::ByteArray ids(n), data(n), add((n + 1) / 2, 0);
  for (int i = 0; i < n; ++i) {
    ids[static_cast<std::size_t>(i)] = static_cast<std::int8_t>((i * 7) % 60);
    data[static_cast<std::size_t>(i)] = static_cast<std::int8_t>(i % 16);
  }
  nbt::Compound root;
  root.set("Width", nbt::Value::of_short(5));
  root.set("Height", nbt::Value::of_short(3));
  root.set("Length", nbt::Value::of_short(4));
  root.set("Blocks", nbt::Value::of_byte_array(ids));
  root.set("Data", nbt::Value::of_byte_array(data));
  if (with_add) {
    // One byte gets a nonzero upper four bits, so only the with_add variant differs.
    add[3] = 0x10;
    root.set("AddBlocks", nbt::Value::of_byte_array(add));
  }
  // Encoded under the root name "Schematic".
  return testing::encoded(nbt::Value::of_compound(std::move(root)), "Schematic");
}

TEST(VolumeAgreement, McEditDocuments) {
  // The same box is read with and without AddBlocks, whole, after 3 blocks, and through detection.
  for (const bool add : {false, true}) {
    const auto bytes = mcedit_document(add);
    expect_agreement(kMcedit, bytes, 0, "mcedit");
    expect_agreement(kMcedit, bytes, 3, "mcedit partly read");
    expect_agreement(kDetect, bytes, 0, "mcedit detected");
  }
}

// A flat Sponge document: `data` bytes as block data over a w x h x l box.
std::vector<std::byte> sponge_document(std::int16_t w, std::int16_t h, std::int16_t l,
                                       std::vector<std::pair<std::string, std::int32_t>> palette,
                                       std::vector<int> data) {
  // The palette compound maps each state text to its index, and the block data is a byte array.
  nbt::Compound root;
  root.set("Width", nbt::Value::of_short(w));
  root.set("Height", nbt::Value::of_short(h));
  root.set("Length", nbt::Value::of_short(l));
  nbt::Compound entries;
  for (auto& [text, index] : palette) entries.set(text, nbt::Value::of_int(index));
  root.set("Palette", nbt::Value::of_compound(std::move(entries)));
  nbt::ByteArray bytes;
  // Going through uint8_t first keeps values from 128 to 255, such as 0xAC, as the same bit
  // pattern in a signed byte.
  for (const int b : data) bytes.push_back(static_cast<std::int8_t>(static_cast<std::uint8_t>(b)));
  root.set("BlockData", nbt::Value::of_byte_array(std::move(bytes)));
  return testing::encoded(nbt::Value::of_compound(std::move(root)), "Schematic");
}

TEST(VolumeAgreement, SpongeBlockDataOfEveryShape) {
  // Index 300 needs more than one VarInt byte, and cave air holds no block, as in the TRQ cave air
  // case.
  const std::vector<std::pair<std::string, std::int32_t>> palette{
      {"minecraft:air", 0},
      {"minecraft:stone", 1},
      {"minecraft:cave_air", 2},
      {"minecraft:oak_log[axis=x]", 300}};
  const std::vector<std::pair<std::string, std::vector<int>>> cases{
      {"full", {1, 0, 2, 0xAC, 0x02, 1, 1, 0, 0xAC, 0x02, 2, 1, 1}},
      {"short", {1, 0xAC, 0x02, 2, 1}},
      {"empty", {}},
      {"index without entry", {1, 1, 1, 7, 1}},
      {"index without entry at the last position", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7}},
      {"negative index", {1, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
      {"VarInt too big after a negative index",
       {0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x80, 0x80, 0x80, 0x80, 0x80}},
      {"cut VarInt", {1, 1, 0x80}},
      {"one entry too many", {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
  };
  // Every shape, sound or faulty, short, empty or too long, must give the same blocks or the same
  // message as the block stream, directly and through detection.
  for (const auto& [name, data] : cases) {
    // 2 x 3 x 2 = 12 positions.
    const auto bytes = sponge_document(2, 3, 2, palette, data);
    expect_agreement(kSponge, bytes, 0, name);
    expect_agreement(kDetect, bytes, 0, "detected: " + name);
  }
  // A box of 30000^3 is over the limit, yet its faulty data is reported first.
  const auto huge = sponge_document(30000, 30000, 30000, palette, {1, 0x80});
  auto volume = kSponge(huge)->read_volume();
  ASSERT_FALSE(volume.has_value());
  EXPECT_EQ(volume.error().message,
            "Sponge: Failed to process blocks: Sponge: VarInt array ended unexpectedly");
  // With data that reads cleanly the size check is what fails: 30000^3 = 27000000000000 positions
  // against the default limit of 4294967296.
  auto sound = kSponge(sponge_document(30000, 30000, 30000, palette, {1, 1}))->read_volume();
  ASSERT_FALSE(sound.has_value());
  EXPECT_EQ(sound.error().message,
            "Array of 30000 x 30000 x 30000 = 27000000000000 positions exceeds the limit of "
            "4294967296 positions "
            "(raise it with max_positions)");
}

// A structure document from hand-made palette and block compounds.
std::vector<std::byte> structure_document(std::array<std::int32_t, 3> size,
                                          std::vector<std::string> palette,
                                          std::vector<std::array<std::int32_t, 4>> blocks,
                                          bool palette_last = false) {
  // `size` is a list of three ints; each palette entry is a compound with a Name; each block holds
  // a pos list and a state index.
  nbt::Compound root;
  nbt::List sizes{nbt::Kind::Int, {}};
  for (const std::int32_t v : size) sizes.values.push_back(nbt::Value::of_int(v));
  nbt::List entries{nbt::Kind::Compound, {}};
  for (const auto& name : palette) {
    nbt::Compound e;
    e.set("Name", nbt::Value::of_string(name));
    entries.values.push_back(nbt::Value::of_compound(std::move(e)));
  }
  nbt::List list{nbt::Kind::Compound, {}};
  for (const auto& b : blocks) {
    nbt::Compound c;
    nbt::List pos{nbt::Kind::Int, {}};
    for (int i = 0; i < 3; ++i)
      pos.values.push_back(nbt::Value::of_int(b[static_cast<std::size_t>(i)]));
    c.set("pos", nbt::Value::of_list(std::move(pos)));
    c.set("state", nbt::Value::of_int(b[3]));
    list.values.push_back(nbt::Value::of_compound(std::move(c)));
  }
  root.set("size", nbt::Value::of_list(std::move(sizes)));
  // With palette_last the palette key is set after the blocks, for the case that puts it there.
  if (!palette_last) root.set("palette", nbt::Value::of_list(std::move(entries)));
  root.set("blocks", nbt::Value::of_list(std::move(list)));
  if (palette_last) root.set("palette", nbt::Value::of_list(std::move(entries)));
  return testing::encoded(nbt::Value::of_compound(std::move(root)));
}

// Every case uses a 3 x 2 x 3 box: x = 3 lies outside it, and state 9 has no entry among three.
TEST(VolumeAgreement, StructureDocumentsOfEveryShape) {
  const std::vector<std::string> palette{"minecraft:stone", "minecraft:air", "minecraft:dirt"};
  struct Case {
    std::string name;
    std::vector<std::array<std::int32_t, 4>> blocks;
    bool palette_last = false;
  };
  const std::vector<Case> cases{
      {"plain", {{0, 0, 0, 0}, {2, 1, 0, 2}, {1, 1, 1, 1}, {0, 1, 2, 2}}},
      {"palette after the blocks", {{0, 0, 0, 0}, {2, 1, 2, 2}}, true},
      {"a later block replaces an earlier one", {{0, 0, 0, 0}, {0, 0, 0, 2}}},
      {"index without entry", {{0, 0, 0, 0}, {1, 0, 0, 9}}},
      {"position outside the box", {{0, 0, 0, 0}, {3, 0, 0, 0}}},
  };
  for (const auto& c : cases) {
    const auto bytes = structure_document({3, 2, 3}, palette, c.blocks, c.palette_last);
    expect_agreement(kMojang, bytes, 0, c.name);
    expect_agreement(kDetect, bytes, 0, "detected: " + c.name);
  }
}

TEST(VolumeAgreement, CorpusFiles) {
  // Every file in the corpus folder goes through detection and each reader; the test skips when
  // the folder is absent.
  const auto root = testing::corpus_path();
  if (!std::filesystem::exists(root)) GTEST_SKIP() << "corpus folder absent: " << root;
  int files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file() || entry.path().extension() == ".md") continue;
    const auto raw = testing::read_file(entry.path());
    // Files that gunzip are read uncompressed, the rest as they are.
    auto gunzipped = testing::reference_gunzip(raw);
    const std::vector<std::byte> bytes = gunzipped ? *gunzipped : raw;
    expect_agreement(kDetect, bytes, 0, entry.path().string());
    // Readers of other formats will mostly fail on a file, and then their volume must fail with
    // the same message.
    for (const Make& make : {kTrq, kSponge, kMojang, kMcedit, kLitematic})
      expect_agreement(make, bytes, 0, entry.path().string());
    ++files;
  }
  // Guards against a folder that exists but yields no file, which would pass vacuously.
  EXPECT_GT(files, 0);
}

// ---------------------------------------------------------------------------
// The volume itself.

TEST(BlockVolume, FinishNumbersStatesByFirstOccurrenceAndMergesEqualTexts) {
  // Six positions. Entries: stone, two logs whose properties differ only in order, cave air, and
  // dirt, which no cell uses.
  BlockVolume v;
  ASSERT_TRUE(v.allocate({-1, 0, 0, 2, 1, 3}, {}).has_value());
  const std::uint32_t stone = v.add_entry(state("minecraft:stone"));
  const std::uint32_t log_a =
      v.add_entry(BlockState::make("minecraft:log", {{"b", "1"}, {"a", "2"}}));
  const std::uint32_t log_b =
      v.add_entry(BlockState::make("minecraft:log", {{"a", "2"}, {"b", "1"}}));
  const std::uint32_t cave = v.add_entry(state("minecraft:cave_air"));
  v.add_entry(state("minecraft:dirt"));  // never used
  // Cells: empty, log, cave air, stone, log, empty.
  const std::uint16_t cells[] = {0,
                                 static_cast<std::uint16_t>(log_b),
                                 static_cast<std::uint16_t>(cave),
                                 static_cast<std::uint16_t>(stone),
                                 static_cast<std::uint16_t>(log_a),
                                 0};
  std::copy(std::begin(cells), std::end(cells), v.data16());
  // Every cell counts as written.
  v.mark_all();
  // The log first occurs at element 1 and becomes 1, stone first occurs at element 3 and becomes
  // 2, both logs merge, cave air becomes empty and dirt is dropped: palette {null, log, stone},
  // cells {0, 1, 0, 2, 1, 0}.
  ASSERT_TRUE(v.finish({}).has_value());
  ASSERT_EQ(v.palette().size(), 3u);
  EXPECT_EQ(v.palette()[1]->to_string(), "minecraft:log[a=2,b=1]");
  EXPECT_EQ(v.palette()[2]->to_string(), "minecraft:stone");
  const std::vector<std::uint16_t> got(v.data16(), v.data16() + 6);
  EXPECT_EQ(got, (std::vector<std::uint16_t>{0, 1, 0, 2, 1, 0}));
}

TEST(BlockVolume, FailingEntryCountsTheBlocksBeforeIt) {
  // 70000 positions in one column.
  BlockVolume v;
  ASSERT_TRUE(v.allocate({0, 0, 0, 1, 1, 70000}, {}).has_value());
  const std::uint32_t stone = v.add_entry(state("minecraft:stone"));
  const std::uint32_t bad = v.add_failing_entry("no such entry");
  // Stone goes into each even element below 5000, 2500 cells; the odd ones stay 0.
  for (std::uint32_t i = 0; i < 5000; i += 2) v.data16()[i] = static_cast<std::uint16_t>(stone);
  v.data16()[69999] = static_cast<std::uint16_t>(bad);
  // The range and the last element are marked as written; the failing entry sits in the last.
  v.mark_range(0, 5000);
  v.mark(69999);
  auto done = v.finish({});
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().message, "no such entry");
  // Only the 2500 stone cells before the failing cell count; the empty cells in the marked range
  // do not.
  EXPECT_EQ(v.blocks_before_failure(), 2500u);
}

TEST(BlockVolume, WideIndicesNarrowWhenThePaletteShrinks) {
  BlockVolume v;
  // Three positions; element 0 gets the first stone entry.
  ASSERT_TRUE(v.allocate({0, 0, 0, 3, 1, 1}, {}).has_value());
  v.data16()[0] = static_cast<std::uint16_t>(v.add_entry(state("minecraft:stone")));
  v.mark(0);
  // 70000 more entries push the palette past what 16-bit indices can number, so the cells widen to
  // 32 bits.
  for (int i = 0; i < 70000; ++i) v.add_entry(state("minecraft:stone"));
  v.widen();
  // Index 70000 is one of the duplicate stone entries; element 1 is never marked and stays 0.
  v.data32()[2] = 70000;
  v.mark(2);
  ASSERT_TRUE(v.finish({}).has_value());
  // Merging leaves only the empty entry and stone, so the cells narrow back to 16 bits: {1, 0, 1}.
  EXPECT_EQ(v.index_bytes(), 2u);
  EXPECT_EQ(v.palette().size(), 2u);
  const std::vector<std::uint16_t> got(v.data16(), v.data16() + 3);
  EXPECT_EQ(got, (std::vector<std::uint16_t>{1, 0, 1}));
}

TEST(BlockVolume, RefusesBoxesOverTheLimitBeforeAllocating) {
  BlockVolume v;
  VolumeOptions options;
  options.max_positions = 100;
  // 5 x 5 x 5 = 125 exceeds 100.
  auto refused = v.allocate({0, 0, 0, 5, 5, 5}, options);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message,
            "Array of 5 x 5 x 5 = 125 positions exceeds the limit of 100 positions (raise it with "
            "max_positions)");
  // 4 x 5 x 5 = 100 is allowed: a box exactly at the limit passes.
  EXPECT_TRUE(v.allocate({0, 0, 0, 4, 5, 5}, options).has_value());
  // Negative sizes count as empty axes.
  EXPECT_TRUE(v.allocate({0, 0, 0, -4, 5, 5}, options).has_value());
  EXPECT_EQ(v.size(), 0u);
}

// A large volume makes the ranges it is told of resident on a thread of its
// own while they are written; what is written stays, whether the volume is
// moved, widened or handed over meanwhile, and where no thread starts. A
// large TRQ stream read in its own order asks for this as it goes.
TEST(BlockVolume, PagesMadeResidentAheadKeepWhatIsWritten) {
  // 64 x 512 x 512 = 16777216 positions.
  const Boundary box{0, 0, 0, 64, 512, 512};  // 32 MiB of 16-bit indices
  // Values run from 1 to 65000, so a cell left 0 or lost shows as a mismatch.
  auto value = [](std::uint64_t i) { return static_cast<std::uint16_t>(1 + i % 65000); };
  std::uint64_t n = 0;
  for (const bool refuse : {false, true}) {
    SCOPED_TRACE(refuse ? "no thread" : "thread");
    // With refuse set, the volume works without starting a thread.
    const testing::RefuseThreads refusal(refuse);
    BlockVolume v;
    ASSERT_TRUE(v.allocate(box, VolumeOptions{}).has_value());
    n = v.size();
    // Steps of n/8: each asks for the next quarter ahead, clipped to n, then writes and marks one
    // eighth.
    for (std::uint64_t from = 0; from < n; from += n / 8) {
      v.expect_dense(from, std::min(n, from + n / 4));
      for (std::uint64_t i = from; i < from + n / 8; ++i) v.data16()[i] = value(i);
      v.mark_range(from, from + n / 8);
      // Halfway, the volume is moved out and back while ranges are outstanding.
      if (from == n / 2) {
        BlockVolume moved(std::move(v));
        v = std::move(moved);
      }
    }
    bool same = true;
    for (std::uint64_t i = 0; i < n; ++i) same = same && v.data16()[i] == value(i);
    EXPECT_TRUE(same);
    // After widening the cells are 32-bit and must still hold every value.
    v.expect_dense(0, n);
    v.widen();
    same = true;
    for (std::uint64_t i = 0; i < n; ++i) same = same && v.data32()[i] == value(i);
    EXPECT_TRUE(same);
    v.expect_dense(0, n);
    // release_data hands the buffer to the caller, who frees it.
    std::free(v.release_data());
  }

  TrqBuilder t;
  t.header(box).define("minecraft:stone").define("minecraft:dirt");
  // Runs of 1000: dirt (id 4) where at is a multiple of 3000, stone (id 2) otherwise, with the
  // last run clipped to the 216 positions left.
  for (std::uint64_t at = 0; at < n; at += 1000)
    t.run(at % 3000 == 0 ? 4 : 2, static_cast<std::int32_t>(std::min<std::uint64_t>(1000, n - at)));
  auto read = kTrq(t.bytes())->read_volume(VolumeOptions{});
  ASSERT_TRUE(read.has_value()) << read.error().message;
  const auto* grid = static_cast<const std::uint16_t*>(read->data());
  bool same = true;
  // Dirt occurs first, at element 0, so it becomes index 1 and stone 2: elements 0 to 999 hold 1,
  // 1000 to 2999 hold 2, and 3000 holds 1 again.
  for (std::uint64_t i = 0; i < n; ++i) same = same && grid[i] == ((i / 1000) % 3 == 0 ? 1 : 2);
  EXPECT_TRUE(same);
}

TEST(BlockVolume, DetectionPassesOnTheLimitOfTheReaderItMeets) {
  // Only five of 1000 positions are written, yet the box size alone is checked against the limit.
  const auto bytes =
      TrqBuilder().header({0, 0, 0, 10, 10, 10}).define("minecraft:stone").run(2, 5).bytes();
  VolumeOptions options;
  options.max_positions = 999;
  // The options given to detection reach the TRQ reader, whose size message comes back unchanged.
  auto volume = kDetect(bytes)->read_volume(options);
  ASSERT_FALSE(volume.has_value());
  EXPECT_EQ(volume.error().message,
            "Array of 10 x 10 x 10 = 1000 positions exceeds the limit of 999 positions (raise it "
            "with max_positions)");
}

// Stops at the first poll.
class StopAtOnce final : public Observer {
 public:
  bool should_stop() override { return true; }
};

TEST(BlockVolume, StopsWhenTheObserverSaysSo) {
  // 128^3 = 2097152 positions, filled exactly by 2048 runs of 1024 stone.
  const Boundary box{0, 0, 0, 128, 128, 128};
  TrqBuilder t;
  t.header(box).define("minecraft:stone");
  for (int i = 0; i < 2048; ++i) t.run(2, 1024);
  StopAtOnce stop;
  // The observer is in place only while `watching` lives, so it covers read_volume.
  const ScopedObserver watching(stop);
  auto reader = kTrq(t.bytes());
  auto volume = reader->read_volume();
  ASSERT_FALSE(volume.has_value());
  EXPECT_EQ(volume.error().message, kInterrupted);
}

// ---------------------------------------------------------------------------
// Writers given a volume.

// Records what `write` receives.
class RecordingWriter final : public SchematicOutputStream {
 public:
  // Keeps each batch's size and every block in the order received.
  Result<void> write(std::span<const Block> blocks) override {
    batches.push_back(blocks.size());
    got.insert(got.end(), blocks.begin(), blocks.end());
    return {};
  }
  // Counts calls, so a test can check complete ran once or not at all.
  Result<void> complete() override {
    ++completed;
    return {};
  }
  std::vector<std::size_t> batches;
  std::vector<Block> got;
  int completed = 0;
};

TEST(VolumeWriting, BlockStreamSkipsEmptyAndAirEntriesInXyzOrder) {
  // In a view the palette is taken as given: entry 0 is stone here, 1 is empty, 2 cave air.
  const std::vector<StateRef> palette{state("minecraft:stone"), StateRef(),
                                      state("minecraft:cave_air"), state("minecraft:dirt")};
  const std::uint8_t cells[] = {0, 1, 2, 3, 3, 0, 1, 0};
  // A 2 x 2 x 2 box with one byte per index. Element e sits at x = -1 + e / 4, y = 5 + (e / 2) %
  // 2, z = 9 + e % 2; elements 1 and 6 (empty) and 2 (cave air) yield no block.
  const auto v = BlockVolume::view({-1, 5, 9, 2, 2, 2}, cells, 1, palette);
  RecordingWriter w;
  ASSERT_TRUE(w.write_volume(v, {}).has_value());
  EXPECT_EQ(w.completed, 1);
  EXPECT_EQ(testing::describe(w.got),
            "BlockPosition { x: -1, y: 5, z: 9 } minecraft:stone\n"
            "BlockPosition { x: -1, y: 6, z: 10 } minecraft:dirt\n"
            "BlockPosition { x: 0, y: 5, z: 9 } minecraft:dirt\n"
            "BlockPosition { x: 0, y: 5, z: 10 } minecraft:stone\n"
            "BlockPosition { x: 0, y: 6, z: 10 } minecraft:stone\n");

  // Index 4 at element 1, position (0, 0, 1), names no entry among four.
  const std::uint8_t bad[] = {0, 4, 0, 0, 0, 0, 0, 0};
  RecordingWriter refused;
  auto outcome = refused.write_volume(BlockVolume::view({0, 0, 0, 2, 2, 2}, bad, 1, palette), {});
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().message,
            "Index 4 at BlockPosition { x: 0, y: 0, z: 1 } is outside the palette of 4 entries");
  // After the failure complete is never called.
  EXPECT_EQ(refused.completed, 0);
}

// The writers with a direct path give the bytes `write` + `complete` give
// for the same blocks: a box at a negative corner whose sizes are no multiple
// of the Sponge path's tile, a palette with duplicates, air and null entries
// and indices past one VarInt byte, in every index width.
TEST(VolumeWriting, DirectPathsWriteWhatTheBlockStreamWrites) {
  // 19 x 7 x 21 = 2793 positions at a negative corner.
  const Boundary box{-5, -64, 1000, 19, 7, 21};
  std::vector<StateRef> palette{StateRef(), state("minecraft:air"), state("minecraft:cave_air")};
  // 300 entries with only 290 distinct texts, so ten repeat an earlier one.
  for (int i = 0; i < 300; ++i)
    palette.push_back(state("minecraft:block_" + std::to_string(i % 290)));
  std::mt19937 rng(5);
  std::vector<std::uint64_t> cells(static_cast<std::size_t>(box.volume()));
  // About a quarter of the cells pick entry 0 to 2 (null, air, cave air); the rest pick any entry.
  for (auto& c : cells) c = rng() % 4 == 0 ? rng() % 3 : rng() % palette.size();

  // The blocks of the volume in the order a writer takes them.
  const BlockVolume layout = BlockVolume::view(box, nullptr, 1, {});
  const auto blocks_in = [&](AxisOrder order) {
    std::vector<Block> blocks;
    for (BoundaryIterator w = box.walk(order); auto p = w.next();) {
      const StateRef& s = palette[cells[layout.index_of(*p)]];
      // Null and air entries yield no block, as write_volume skips them.
      if (s && !s->is_air()) blocks.push_back(Block{*p, s});
    }
    return blocks;
  };
  using MakeWriter =
      std::function<std::unique_ptr<SchematicOutputStream>(std::unique_ptr<BufferedWriter>)>;
  auto trq = [&](AxisOrder order) -> MakeWriter {
    // Captures box by reference; `box` outlives every writer made here.
    return [&box, order](auto sink) {
      return std::make_unique<TRQSchematicOutputStream>(std::move(sink), order, box);
    };
  };
  const std::vector<std::tuple<std::string, AxisOrder, MakeWriter>> writers{
      {"sponge 3", AxisOrder::XYZ,
       [&](auto sink) {
         return std::make_unique<SpongeSchematicOutputStream>(std::move(sink), box, 3);
       }},
      {"sponge 2", AxisOrder::XYZ,
       [&](auto sink) {
         return std::make_unique<SpongeSchematicOutputStream>(std::move(sink), box, 2);
       }},
      {"trq xyz", AxisOrder::XYZ, trq(AxisOrder::XYZ)},
      {"trq zyx", AxisOrder::ZYX, trq(AxisOrder::ZYX)},
      {"trq yzx", AxisOrder::YZX, trq(AxisOrder::YZX)},
      {"litematic", AxisOrder::XYZ,
       [&](auto sink) {
         // The region name and time are fixed, so both writings of the litematic file carry the
         // same values.
         return std::make_unique<LitematicSchematicOutputStream>(
             std::move(sink), box, "r", kLitematicDataVersion, std::int64_t{1700000000000});
       }},
  };
  for (const auto& [name, order, make] : writers) {
    std::vector<std::byte> expected;
    {
      auto writer = make(std::make_unique<BufferedWriter>(std::make_unique<VectorSink>(expected)));
      testing::write_in_batches(*writer, blocks_in(order), 1000);
    }
    for (const unsigned width : {2u, 4u, 8u}) {
      SCOPED_TRACE(name + ", " + std::to_string(width) + "-byte indices");
      // Each cell keeps its first `width` bytes, so the same indices are tried at 2, 4 and 8 bytes
      // each.
      std::vector<std::byte> grid(cells.size() * width);
      for (std::size_t i = 0; i < cells.size(); ++i)
        std::memcpy(grid.data() + i * width, &cells[i], width);
      std::vector<std::byte> got;
      auto writer = make(std::make_unique<BufferedWriter>(std::make_unique<VectorSink>(got)));
      const auto done =
          writer->write_volume(BlockVolume::view(box, grid.data(), width, palette), {});
      ASSERT_TRUE(done.has_value()) << done.error().message;
      writer.reset();
      // The direct path must give exactly the bytes of the block stream, byte for byte.
      EXPECT_TRUE(got == expected);
    }
  }
}

}  // namespace
}  // namespace tessra
