// Block state parsing accepts and rejects exactly as documented, prints canonically, and hashes and
// compares by content.

#include "common/block_state.hpp"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "common/siphash.hpp"
#include "common/utf8.hpp"
#include "common/white_space.hpp"

namespace tessra {
namespace {

using Props = std::vector<BlockState::Property>;

struct ParseOk {
  std::string text;
  std::string name;
  Props properties;
};

class FromStringAccepts : public ::testing::TestWithParam<ParseOk> {};

TEST_P(FromStringAccepts, NameAndPropertiesAsWritten) {
  const ParseOk& c = GetParam();
  auto state = BlockState::from_string(c.text);
  ASSERT_TRUE(state.has_value()) << state.error().message;
  EXPECT_EQ((*state)->name(), c.name);
  EXPECT_EQ((*state)->properties(), c.properties);
}

INSTANTIATE_TEST_SUITE_P(
    BlockState, FromStringAccepts,
    ::testing::Values(
        ParseOk{"minecraft:oak_log[axis=y]", "minecraft:oak_log", {{"axis", "y"}}},
        ParseOk{
            " \t minecraft : oak_log \n[ axis\r= y ]\v\f ", "minecraft:oak_log", {{"axis", "y"}}},
        // U+00A0, U+3000, U+2009, U+205F, U+0085 and U+1680 are white space too.
        ParseOk{"\xC2\xA0minecraft:\xE3\x80\x80stone[a\xE2\x80\x89=\xE2\x81\x9F"
                "b\xC2\x85]\xE1\x9A\x80",
                "minecraft:stone",
                {{"a", "b"}}},
        ParseOk{"minecraft:stone[]", "minecraft:stone", {}},
        ParseOk{"minecraft:stone", "minecraft:stone", {}},
        // Without brackets nothing is checked.
        ParseOk{"stone", "stone", {}}, ParseOk{"Minecraft:Stone", "Minecraft:Stone", {}},
        ParseOk{"a:b:c", "a:b:c", {}}, ParseOk{"x\xFFy\xE2\x80", "x\xFFy\xE2\x80", {}},
        ParseOk{"minecraft:stone[A=B]", "minecraft:stone", {{"A", "B"}}},
        ParseOk{"minecraft:stone[a=b=c]", "minecraft:stone", {{"a", "b"}}},
        ParseOk{"minecraft:a/b_0[k+-_=V-1,k+-_=2]",
                "minecraft:a/b_0",
                {{"k+-_", "V-1"}, {"k+-_", "2"}}},
        // Mods name their own namespaces, with '-' and '.' allowed there.
        ParseOk{"dimdoors:solid_static[a=b]", "dimdoors:solid_static", {{"a", "b"}}},
        ParseOk{"my-mod.v2_x:ore/deep_1[lit=true]", "my-mod.v2_x:ore/deep_1", {{"lit", "true"}}},
        ParseOk{"minecraft:chest[waterlogged=false,facing=north]",
                "minecraft:chest",
                {{"waterlogged", "false"}, {"facing", "north"}}}));

struct ParseError {
  std::string text;
  std::string message;
};

class FromStringRejects : public ::testing::TestWithParam<ParseError> {};

TEST_P(FromStringRejects, WithItsMessage) {
  const ParseError& c = GetParam();
  auto state = BlockState::from_string(c.text);
  // The streamed text is evaluated only when the assertion fails, which is exactly when parsing
  // succeeded, so dereferencing the result is valid there.
  ASSERT_FALSE(state.has_value()) << (*state)->to_string();
  // Every expected message begins with kP, so it is never empty and back() is defined. A trailing
  // '*' makes the check a prefix match: rfind(prefix, 0) == 0 means the message starts with the
  // prefix. For example, kP + "*" accepts any message that begins "Malformed BlockState string: ".
  if (c.message.back() == '*') {
    EXPECT_EQ(state.error().message.rfind(c.message.substr(0, c.message.size() - 1), 0), 0u)
        << state.error().message;
  } else {
    EXPECT_EQ(state.error().message, c.message);
  }
}

const std::string kP = "Malformed BlockState string: ";

// Once brackets are present, the name must hold exactly one ':'. Any ':' inside the property list
// is counted too. The namespace may hold '-' and '.', but not '/'. The type name may hold '/' and
// '_', but not '-', '.' or capitals. Messages quote the text after white space is removed, as the
// " minecraft: a:b[x=y] " case shows.
INSTANTIATE_TEST_SUITE_P(
    BlockState, FromStringRejects,
    ::testing::Values(
        ParseError{"stone]", kP + "missing '['"}, ParseError{"", kP + "empty input"},
        ParseError{" \t\xE3\x80\x80\n", kP + "empty input"},
        ParseError{"stone[a=b]",
                   kP + "'stone[a=b]' must contain exactly one ':' separating namespace and type"},
        ParseError{"minecraft:stone[a=b:c]", kP + "'minecraft:stone[a=b:c]' must contain exactly "
                                                  "one ':' separating namespace and type"},
        ParseError{
            " minecraft: a:b[x=y] ",
            kP + "'minecraft:a:b[x=y]' must contain exactly one ':' separating namespace and type"},
        // The one ':' inside the property list leaves the head without a namespace.
        ParseError{"stone[a=b:c]", kP + "'stone' has no namespace: a name with properties must be "
                                        "'namespace:type'"},
        ParseError{"minecraft[eonA=-=B,c-d=1,eA=B,-c=6=t:st[eonA=-=B,c-d=1,eA=B,-c=6=B-=B,cf=-]",
                   kP + "'minecraft' has no namespace: a name with properties must be "
                        "'namespace:type'"},
        ParseError{"my/mod:stone[a=b]", kP + "illegal character in namespace 'my/mod'"},
        ParseError{"Other:stone[a=b]", kP + "illegal character in 'Other:stone'"},
        ParseError{"mod:st-one[a=b]", kP + "illegal character in 'mod:st-one'"},
        ParseError{":stone[a=b]", kP + "missing namespace in ':stone'"},
        ParseError{"[a=b:c]", kP + "missing namespace in ''"},
        ParseError{"minecraft:[a=b]", kP + "missing type name in 'minecraft:'"},
        ParseError{"minecraft:Stone[a=b]", kP + "illegal character in 'minecraft:Stone'"},
        ParseError{"minecraft:st.one[a=b]", kP + "illegal character in 'minecraft:st.one'"},
        ParseError{"minecraft:stone[", kP + "*"}, ParseError{"minecraft:stone[a=b", kP + "*"},
        ParseError{"minecraft:stone[a=b)x", kP + "*"},
        ParseError{"minecraft:stone[a=b],", kP + "*"},
        ParseError{"minecraft:stone[a=b,]", kP + "empty property key or value"},
        ParseError{"minecraft:stone[a]", kP + "empty property key or value"},
        ParseError{"minecraft:stone[=b]", kP + "empty property key or value"},
        ParseError{"minecraft:stone[a=]", kP + "empty property key or value"},
        ParseError{"minecraft:stone[a.b=c]", kP + "illegal character in property key 'a.b'"},
        ParseError{"minecraft:stone[a=b]]", kP + "illegal character in property value 'b]'"},
        ParseError{"minecraft:stone[a=[b]", kP + "illegal character in property value '[b'"},
        // Pairs are checked one after another: the first bad pair decides.
        ParseError{"minecraft:stone[a=b/c,,d.e=f]",
                   kP + "illegal character in property value 'b/c'"},
        ParseError{"minecraft:stone[ok=1,,d.e=f]", kP + "empty property key or value"}));

// The 4096-byte limit is checked before white space is removed. Here 15 name bytes plus 4081
// spaces make exactly 4096 and parse, while one more space makes 4097 and is refused, even though
// the content is the same.
TEST(BlockState, LengthLimitCountsRawBytes) {
  const std::string spaced = "minecraft:stone" + std::string(4096 - 15, ' ');
  ASSERT_EQ(spaced.size(), 4096u);
  auto ok = BlockState::from_string(spaced);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ((*ok)->name(), "minecraft:stone");

  auto too_long = BlockState::from_string(spaced + " ");
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().message,
            "Malformed BlockState string: length 4097 exceeds maximum of 4096");
}

// A lone or truncated lead byte is kept as it stands. Removal still recognises a complete
// white-space sequence that starts right after it.
TEST(BlockState, WhiteSpaceRemovalKeepsInvalidUtf8) {
  // A truncated or broken sequence is kept; a whole white-space character after it is removed.
  EXPECT_EQ(remove_white_space("\xE2\xE2\x80\x80x"), "\xE2x");
  EXPECT_EQ(remove_white_space("\xE2\x80"), "\xE2\x80");
  EXPECT_EQ(remove_white_space("\xC2"), "\xC2");
  // Near neighbours of white space are not white space: U+200B, U+2027, U+00A1, U+180E.
  const std::string kept = "\xE2\x80\x8B\xE2\x80\xA7\xC2\xA1\xE1\xA0\x8E";
  EXPECT_EQ(remove_white_space(kept), kept);
  // Only some ASCII control bytes count as white space. 0x09, 0x0D and the space are removed.
  // 0x08, 0x0E and 0x1F, which lie on either side of them, are kept.
  EXPECT_EQ(remove_white_space("\x08\x09\x0D\x0E \x1F"), "\x08\x0E\x1F");
}

// Printing orders entries by their whole "key=value" text, byte by byte. For "a-b=1" against
// "a=1", the second bytes are '-' (0x2D) and '=' (0x3D), so "a-b=1" prints first. '_' (0x5F) sorts
// after '=', so "a=1" comes before "a_b=2". 'B' (0x42) sorts before 'a' (0x61). Duplicate entries
// are kept.
TEST(BlockState, TextFormSortsWholeEntries) {
  struct Case {
    Props properties;
    std::string text;
  };
  const Case cases[] = {
      {{}, "minecraft:x"},
      {{{"waterlogged", "false"}, {"facing", "north"}},
       "minecraft:x[facing=north,waterlogged=false]"},
      // '-' < '=' < '_': whole texts are compared, not keys alone.
      {{{"a", "1"}, {"a-b", "1"}}, "minecraft:x[a-b=1,a=1]"},
      {{{"a_b", "2"}, {"a", "1"}}, "minecraft:x[a=1,a_b=2]"},
      {{{"k", "2"}, {"k", "1"}, {"k", "2"}}, "minecraft:x[k=1,k=2,k=2]"},
      {{{"B", "1"}, {"a", "1"}}, "minecraft:x[B=1,a=1]"},
  };
  for (const Case& c : cases) {
    // make takes the name and properties as given; the "n" case further down has no namespace and
    // is still printed.
    EXPECT_EQ(BlockState::make("minecraft:x", c.properties)->to_string(), c.text);
  }
  // Bytes above 0x7F sort after ASCII, as unsigned bytes.
  EXPECT_EQ(BlockState::make("n", {{"\xC3\xA9", "1"}, {"z", "1"}})->to_string(),
            "n[z=1,\xC3\xA9=1]");
}

// Reparsing the printed text must give the same name and text. The property lists match only after
// sorting, because printing reorders them.
TEST(BlockState, PrintedFormParsesBackToSameContent) {
  const char* texts[] = {"minecraft:chest[waterlogged=false,facing=north]", "minecraft:stone[]",
                         "minecraft:a[k=2,k=1,a-b=1,a=1]", "custom:thing"};
  for (const char* text : texts) {
    auto first = BlockState::from_string(text);
    ASSERT_TRUE(first.has_value());
    auto again = BlockState::from_string((*first)->to_string());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ((*again)->name(), (*first)->name());
    EXPECT_EQ((*again)->to_string(), (*first)->to_string());
    // The lambda takes the vector by value, so it sorts a copy and leaves the state's own list
    // unchanged.
    auto sorted = [](Props p) {
      std::sort(p.begin(), p.end());
      return p;
    };
    EXPECT_EQ(sorted((*again)->properties()), sorted((*first)->properties()));
  }
  // Printing sorts, so the reparsed chest has another property order and is another state.
  auto chest = BlockState::from_string("minecraft:chest[waterlogged=false,facing=north]");
  auto printed = BlockState::from_string((*chest)->to_string());
  EXPECT_EQ((*printed)->to_string(), "minecraft:chest[facing=north,waterlogged=false]");
  // Equality compares properties in their stored order, so the same pairs in another order make
  // another state.
  EXPECT_FALSE(**chest == **printed);
}

TEST(BlockState, EqualityAndHashFollowContentAndOrder) {
  auto with = BlockState::from_string("minecraft:stone[]");
  auto without = BlockState::from_string("minecraft:stone");
  ASSERT_TRUE(with && without);
  // "[]" and no brackets both give an empty property list, so the two states are equal and hash
  // alike.
  EXPECT_TRUE(**with == **without);
  EXPECT_EQ((*with)->hash(), (*without)->hash());
  EXPECT_TRUE(same_state(*with, *without));

  const StateRef states[] = {
      BlockState::make("minecraft:a", {{"k", "v"}, {"l", "w"}}),
      BlockState::make("minecraft:a", {{"l", "w"}, {"k", "v"}}),
      BlockState::make("minecraft:a", {{"k", "v"}}),
      BlockState::make("minecraft:a", {{"k", "v"}, {"k", "v"}}),
      BlockState::make("minecraft:a", {}),
      // The separators keep differently split texts apart.
      BlockState::make("minecraft:ak", {{"", "v"}}),
      BlockState::make("minecraft:a", {{"kv", ""}}),
      BlockState::make("minecraft:a", {{"k", "v"}, {"", ""}}),
      BlockState::make("minecraft:b", {{"k", "v"}, {"l", "w"}}),
  };
  std::unordered_set<std::uint64_t> hashes;
  for (const StateRef& a : states) {
    hashes.insert(a->hash());
    // Each of the nine states differs from every other one, so content equality must hold only
    // when a and b are the same object. The separate set of hashes must also end up with nine
    // members.
    for (const StateRef& b : states) EXPECT_EQ(*a == *b, a.get() == b.get());
  }
  EXPECT_EQ(hashes.size(), std::size(states));

  // A copy built separately is equal and finds the same map slot.
  std::unordered_set<StateRef, StateRefHash, StateRefEq> set(std::begin(states), std::end(states));
  EXPECT_EQ(set.size(), std::size(states));
  // StateRefHash and StateRefEq work on content, so a newly built reference with the same content
  // finds the stored one. Changing one value misses.
  EXPECT_TRUE(set.contains(BlockState::make("minecraft:a", {{"l", "w"}, {"k", "v"}})));
  EXPECT_FALSE(set.contains(BlockState::make("minecraft:a", {{"l", "w"}, {"k", "x"}})));
}

// Under the process's key: a file cannot choose states that collide.
TEST(BlockState, HashIsKeyedSipHash13OfTheSeparatedTexts) {
  // The hashed bytes are the name, then each key and each value, each followed by a 0xFF byte. In
  // this example that is "minecraft:a", FF, "k", FF, "v", FF, "l", FF, "w", FF.
  const std::string input = std::string("minecraft:a\xFF") + "k\xFFv\xFF" + "l\xFFw\xFF";
  EXPECT_EQ(BlockState::make("minecraft:a", {{"k", "v"}, {"l", "w"}})->hash(), keyed_hash(input));
  EXPECT_EQ(BlockState::make("", {})->hash(), keyed_hash("\xFF"));
  // siphash13 of the same bytes gives another result, so the keyed hash really uses its own key.
  EXPECT_NE(keyed_hash(input), siphash13(input));
}

TEST(SipHash, ReferenceVectorsAndPiecewiseFeeding) {
  // The reference SipHash-2-4 vectors: key 00..0f, messages 00, 01, ... of length 0, 7, 8 and 15.
  const std::uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
  std::string message;
  // The message bytes are 0, 1, …, 63, and each vector hashes a prefix of them.
  for (int i = 0; i < 64; ++i) message.push_back(static_cast<char>(i));
  struct Vector {
    std::size_t length;
    std::uint64_t hash;
  };
  const Vector vectors[] = {{0, 0x726fdb47dd0e0e31ULL},
                            {7, 0xab0200f58b01d137ULL},
                            {8, 0x93f5f5799a932462ULL},
                            {15, 0xa129ca6149be45e5ULL}};
  for (const Vector& v : vectors) {
    // The first two arguments are the round counts, 2 and 4, matching the reference variant.
    SipHasher h(2, 4, k0, k1);
    h.write(std::string_view(message).substr(0, v.length));
    EXPECT_EQ(h.finish(), v.hash) << v.length;
  }
  // Any split of the input gives the same hash.
  const std::uint64_t whole = siphash13(message);
  // a steps by 5 and b steps by 3 from a, so every piece is sometimes empty. For example, a = 0
  // leaves the first piece empty, b = a leaves the middle piece empty, and a = 10 with b = 64
  // leaves the last piece empty.
  for (std::size_t a = 0; a <= message.size(); a += 5) {
    for (std::size_t b = a; b <= message.size(); b += 3) {
      SipHasher h = siphasher13();
      h.write(std::string_view(message).substr(0, a));
      h.write(std::string_view(message).substr(a, b - a));
      h.write(std::string_view(message).substr(b));
      EXPECT_EQ(h.finish(), whole);
    }
  }
}

// is_air is true only for three exact full names. Matching is case-sensitive, adds no default
// namespace, and ignores properties.
TEST(BlockState, AirIsByNameOnly) {
  struct Case {
    const char* name;
    bool air;
  };
  const Case cases[] = {{"minecraft:air", true},      {"minecraft:cave_air", true},
                        {"minecraft:void_air", true}, {"cave_air", false},
                        {"minecraft:AIR", false},     {"minecraft:air2", false}};
  for (const Case& c : cases) {
    EXPECT_EQ(BlockState::make(c.name, {})->is_air(), c.air) << c.name;
    EXPECT_EQ(BlockState::make(c.name, {{"foo", "bar"}})->is_air(), c.air) << c.name;
  }
  EXPECT_TRUE(BlockState::air()->is_air());
  EXPECT_TRUE(BlockState::air()->properties().empty());
  // air() builds a new object on each call, while air_rc() hands back one shared object; the two
  // are equal by content.
  EXPECT_NE(BlockState::air().get(), BlockState::air().get());
  EXPECT_EQ(BlockState::air_rc().get(), BlockState::air_rc().get());
  EXPECT_TRUE(*BlockState::air_rc() == *BlockState::air());
}

TEST(BlockState, PropertiesMapLastValueWins) {
  // A state with no properties yields nullopt, not an empty map.
  EXPECT_EQ(BlockState::make("minecraft:a", {})->properties_map(), std::nullopt);
  auto map =
      BlockState::make("minecraft:a", {{"k", "1"}, {"l", "2"}, {"k", "3"}})->properties_map();
  ASSERT_TRUE(map.has_value());
  // A later duplicate key overwrites an earlier one, so k maps to "3".
  EXPECT_EQ(*map, (BlockState::PropertyMap{{"k", "3"}, {"l", "2"}}));

  const BlockState::PropertyMap in{{"facing", "east"}, {"half", "top"}};
  const StateRef built = BlockState::from_name_and_properties("minecraft:oak_stairs", in);
  EXPECT_EQ(built->name(), "minecraft:oak_stairs");
  EXPECT_EQ(built->properties_map(), in);
  // The map's entries come out in sorted order when printed.
  EXPECT_EQ(built->to_string(), "minecraft:oak_stairs[facing=east,half=top]");
}

// States as files and arrays store them: a name without a namespace is in
// "minecraft", and what would print as text reading back as another state (or
// not at all) is refused with the state and the reason.
TEST(BlockState, StoredStatesReadBackOrAreRefused) {
  struct Case {
    std::string name;
    Props properties;
    std::string result;  // the text of the state, or the reason of the refusal
  };
  // A name without ':' is given "minecraft:". Stored names may hold capitals, '-', '.' and '/' in
  // the type name, but a '/' in the namespace is refused. A non-ASCII byte is reported by the hex
  // of its first byte. For a repeated key, the first key that comes back is named.
  const Case cases[] = {
      {"glass", {}, "minecraft:glass"},
      {"oak_log", {{"axis", "x"}}, "minecraft:oak_log[axis=x]"},
      {"dimdoors:transientDoor", {}, "dimdoors:transientDoor"},  // read as written
      {"my-mod.v2:ore/deep-1.x", {}, "my-mod.v2:ore/deep-1.x"},
      {"", {}, "the name is empty"},
      {"minecraft:", {}, "the type name is empty"},
      {":stone", {}, "the namespace is empty"},
      {"a:b:c", {}, "the name holds more than one ':'"},
      {"Stone Block!", {}, "character ' ' is not allowed in a block name"},
      {"minecraft:a[b]", {}, "character '[' is not allowed in a block name"},
      {"my/mod:stone", {}, "character '/' is not allowed in a block name"},
      {"minecraft:st\xC3\xA9", {}, "character byte 0xC3 is not allowed in a block name"},
      {"minecraft:chest",
       {{"water=logged", "true"}},
       "character '=' is not allowed in property key 'water=logged'"},
      {"minecraft:chest",
       {{"facing", "north,waterlogged=true"}},
       "character ',' is not allowed in property value 'north,waterlogged=true'"},
      {"minecraft:chest", {{"facing", "]"}}, "character ']' is not allowed in property value ']'"},
      {"minecraft:chest", {{"", "x"}}, "a property key is empty"},
      {"minecraft:chest", {{"facing", ""}}, "a property value is empty"},
      {"minecraft:stone", {{"a", "b"}, {"c", "d"}, {"a", "c"}}, "property 'a' is repeated"},
  };
  for (const Case& c : cases) {
    auto state = BlockState::from_stored(c.name, c.properties);
    if (state) {
      EXPECT_EQ((*state)->to_string(), c.result) << c.name;
      // Each accepted state must read back from its printed text as an equal state.
      auto back = BlockState::from_stored_text((*state)->to_string());
      ASSERT_TRUE(back.has_value()) << back.error().message;
      EXPECT_TRUE(**back == **state) << c.name;
    } else {
      const std::string& m = state.error().message;
      // A refusal reads "Invalid block state '<quoted state>': <reason>", so the test checks the
      // prefix and the suffix separately.
      EXPECT_TRUE(m.starts_with("Invalid block state '")) << m;
      EXPECT_TRUE(m.ends_with("': " + c.result)) << m;
    }
  }
}

// The refusal quotes the state: whatever bytes the file held, and wherever
// the quote is cut, the message stays valid UTF-8.
TEST(BlockState, RefusalsQuoteTheStateAsValidUtf8) {
  struct Case {
    std::string name;
    Props properties;
    std::string quoted;  // what the message shows of the state
  };
  // "minecraft:chest[a=" is 18 bytes, and 18 + 237 = 255. The two-byte é therefore sits at bytes
  // 255 and 256, so the quote keeps it whole and then adds "...". The trailing space is what gets
  // the state refused.
  const std::string long_value(237, 'v');
  const Case cases[] = {
      {"minecraft:st\xC3\xA9", {}, "minecraft:st\xC3\xA9"},  // valid, kept
      {"minecraft:st\xFF", {}, "minecraft:st\\xFF"},         // invalid, escaped
      // Cut after 256 bytes: the two-byte character at 255 is shown whole.
      {"minecraft:chest",
       {{"a", long_value + "\xC3\xA9 "}},
       "minecraft:chest[a=" + long_value + "\xC3\xA9..."},
  };
  for (const Case& c : cases) {
    auto state = BlockState::from_stored(c.name, c.properties);
    ASSERT_FALSE(state.has_value()) << c.name;
    const std::string& m = state.error().message;
    // first_invalid_utf8 returns nothing for valid text. The 0xFF case shows an invalid byte being
    // written out as the four characters \xFF.
    EXPECT_FALSE(first_invalid_utf8(m).has_value()) << m;
    EXPECT_TRUE(m.starts_with("Invalid block state '" + c.quoted + "': ")) << m;
  }
}

// Unlike the stored-parts reader, this one removes white space first. That is why "Stone Block!"
// is reported by its '!' and not by its space. It also refuses "a=b=c", which from_string reads as
// a=b.
TEST(BlockState, StoredTextsTakeTheDefaultNamespaceAndNoHiddenValue) {
  struct Case {
    std::string text;
    std::string result;  // the state's text, or the end of the refusal
  };
  const Case cases[] = {
      {"glass", "minecraft:glass"},
      {" oak_log [ axis = x ] ", "minecraft:oak_log[axis=x]"},
      {"minecraft:oak_log[axis=x]", "minecraft:oak_log[axis=x]"},
      {"STONE", "STONE"},  // refused by writers, not by readers
      {"minecraft:", "the type name is empty"},
      {"Stone Block!", "character '!' is not allowed in a block name"},
      {"minecraft:stone[a=b,a=c]", "property 'a' is repeated"},
      {"minecraft:stone[a=b=c]", "property 'a=b=c' holds more than one '='"},
      {"stone[a=b:c]", "must contain exactly one ':' separating namespace and type"},
  };
  for (const Case& c : cases) {
    auto state = BlockState::from_stored_text(c.text);
    if (state) {
      // The "STONE" case reuses its result field as input, so the expected text needs the default
      // namespace added here.
      EXPECT_EQ((*state)->to_string(), c.result == "STONE" ? "minecraft:STONE" : c.result);
    } else {
      // Only the end of a refusal is compared, so the reasons shared with from_string match
      // whatever prefix it carries.
      EXPECT_TRUE(state.error().message.ends_with(c.result)) << state.error().message;
    }
  }
  // The plain parser keeps its own rules.
  EXPECT_EQ((*BlockState::from_string("glass"))->name(), "glass");
}

// Each state is checked twice, for writing as separate parts and for writing as text. An empty
// expectation means the check must succeed.
TEST(BlockState, WritersRefuseCapitalsAndTextThatDoesNotReadBack) {
  struct Case {
    StateRef state;
    std::string as_parts;  // empty when accepted
    std::string as_text;
  };
  // In the text "minecraft:stone[a=" + 4100 bytes + "]", the total is 18 + 4100 + 1 = 4119 bytes,
  // over the 4096 that text parsing allows.
  const std::string wide(4100, 'a');
  // "mod:st-one" with properties is refused only as text, because text parsing checks the type
  // name only when brackets are present. Capitals, a missing namespace and repeated keys are
  // refused both ways.
  const Case cases[] = {
      {BlockState::make("minecraft:stone", {{"a", "b"}}), "", ""},
      {BlockState::make("dimdoors:transientDoor", {}),
       "capital letters are not allowed in a block name",
       "capital letters are not allowed in a block name"},
      {BlockState::make("stone", {}), "the name has no namespace", "the name has no namespace"},
      {BlockState::make("mod:st-one", {{"a", "b"}}), "",
       "a type name with properties may hold only a-z, 0-9, '_' and '/' in a text"},
      {BlockState::make("mod:st-one", {}), "", ""},
      {BlockState::make("minecraft:stone", {{"a", wide}}), "",
       "its text of 4119 bytes is longer than the 4096 a text may be"},
      {BlockState::make("minecraft:stone", {{"a", "b"}, {"a", "c"}}), "property 'a' is repeated",
       "property 'a' is repeated"},
  };
  for (const Case& c : cases) {
    for (const bool as_text : {false, true}) {
      const std::string& want = as_text ? c.as_text : c.as_parts;
      auto done = BlockState::check_writable(*c.state, as_text);
      if (want.empty()) {
        EXPECT_TRUE(done.has_value()) << done.error().message;
      } else {
        ASSERT_FALSE(done.has_value()) << c.state->name();
        EXPECT_TRUE(done.error().message.ends_with(want)) << done.error().message;
      }
    }
  }
}

}  // namespace
}  // namespace tessra
