// Palettes of the NBT writers: keyed by text, states printing the same text share the first
// one's entry (keyed by state they do not); a limit refuses new entries and only new ones; the
// written entries carry the name and each key once, with its last value, in the state's order.

#include "nbt/palette.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/block_state.hpp"
#include "io/byte_io.hpp"
#include "io/memory.hpp"
#include "nbt/decode.hpp"
#include "nbt/encode.hpp"
#include "nbt/value.hpp"

namespace tessra {
namespace {

using nbt::Kind;

StateRef chest(std::vector<BlockState::Property> properties) {
  return BlockState::make("minecraft:chest", std::move(properties));
}

TEST(StatePalette, TextKeySharesEntriesOfEqualTextsStateKeyDoesNot) {
  const StateRef north_dry = chest({{"facing", "north"}, {"waterlogged", "false"}});
  const StateRef dry_north = chest({{"waterlogged", "false"}, {"facing", "north"}});
  const StateRef south = chest({{"facing", "south"}});
  ASSERT_EQ(north_dry->to_string(), dry_north->to_string());

  struct Case {
    StatePalette::Key key;
    std::vector<std::uint32_t> indices;  // of north_dry, dry_north, south, north_dry, dry_north
    std::size_t size;
  };
  const Case cases[] = {
      {StatePalette::Key::kText, {0, 0, 1, 0, 0}, 2},
      {StatePalette::Key::kState, {0, 1, 2, 0, 1}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key == StatePalette::Key::kText ? "by text" : "by state");
    StatePalette palette(c.key);
    std::vector<std::uint32_t> got;
    for (const StateRef& s : {north_dry, dry_north, south, north_dry, dry_north})
      got.push_back(palette.index_of(s));
    EXPECT_EQ(got, c.indices);
    ASSERT_EQ(palette.size(), c.size);
    // The first state met stands for its entry.
    EXPECT_EQ(palette.states()[0].get(), north_dry.get());
    if (c.key == StatePalette::Key::kText) {
      EXPECT_EQ(palette.texts(),
                (std::vector<std::string>{north_dry->to_string(), south->to_string()}));
    } else {
      EXPECT_TRUE(palette.texts().empty());
    }
  }
}

TEST(StatePalette, LimitRefusesOnlyNewEntries) {
  StatePalette palette(StatePalette::Key::kText);
  const StateRef stone = BlockState::make("minecraft:stone", {});
  const StateRef north_dry = chest({{"facing", "north"}, {"waterlogged", "false"}});
  ASSERT_EQ(palette.index_within(stone, 2), 0u);
  ASSERT_EQ(palette.index_within(north_dry, 2), 1u);

  EXPECT_EQ(palette.index_within(BlockState::make("minecraft:dirt", {}), 2), std::nullopt);
  EXPECT_EQ(palette.size(), 2u);
  // Known states, the one just looked up and one of the same text, still get theirs.
  EXPECT_EQ(palette.index_within(BlockState::make("minecraft:stone", {}), 2), 0u);
  EXPECT_EQ(palette.index_within(chest({{"waterlogged", "false"}, {"facing", "north"}}), 2), 1u);
  EXPECT_EQ(palette.index_within(north_dry, 2), 1u);
  // The state looked up last is no way around the limit for the next new one.
  EXPECT_EQ(palette.index_within(BlockState::make("minecraft:dirt", {}), 2), std::nullopt);
  EXPECT_EQ(palette.size(), 2u);
}

TEST(PaletteList, EntriesHoldTheNameAndEachKeyOnceWithItsLastValue) {
  std::vector<std::byte> bytes;
  {
    BufferedWriter out(std::make_unique<VectorSink>(bytes));
    nbt::Writer w(out);
    const std::vector<StateRef> states{
        BlockState::make("minecraft:stone", {}),
        chest({{"waterlogged", "true"}, {"facing", "north"}, {"waterlogged", "false"}})};
    ASSERT_TRUE(w.begin_compound(""));
    ASSERT_TRUE(write_palette_list(w, "palette", states, BlockState::air_rc().get()));
    ASSERT_TRUE(w.end_compound());
    ASSERT_TRUE(out.flush());
  }
  BufferedReader in(std::make_unique<MemorySource>(bytes));
  auto root = nbt::decode(in);
  ASSERT_TRUE(root.has_value()) << root.error().message;
  const nbt::List* list = root->as_compound().get<Kind::List>("palette");
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->size(), 3u);
  const std::vector<std::string> names{"minecraft:air", "minecraft:stone", "minecraft:chest"};
  for (std::size_t i = 0; i < 3; ++i) {
    const nbt::Compound& entry = (*list)[i].as_compound();
    EXPECT_EQ(*entry.get<Kind::String>("Name"), names[i]);
    EXPECT_EQ(entry.find("Properties") != nullptr, i == 2);
  }
  const nbt::Compound& properties = *(*list)[2].as_compound().get<Kind::Compound>("Properties");
  std::vector<std::string> written;
  for (const nbt::Entry& e : properties)
    written.push_back(e.name + "=" + *e.value.get<Kind::String>());
  EXPECT_EQ(written, (std::vector<std::string>{"facing=north", "waterlogged=false"}));
}

}  // namespace
}  // namespace tessra
