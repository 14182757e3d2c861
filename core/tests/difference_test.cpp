// Differences turn a reference state into the target, update enforces its limits, and
// difference_carries never promises a pair it cannot carry.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "common/block_state.hpp"

namespace tessra {
namespace {

using Props = std::vector<BlockState::Property>;

// Parses a state text. A text that fails to parse records a non-fatal failure naming it and yields
// air, so the remaining cases of the loop still run.
StateRef parse(const std::string& text) {
  auto state = BlockState::from_string(text);
  EXPECT_TRUE(state.has_value()) << text;
  return state ? *state : BlockState::air();
}

// Takes the list by value and sorts it by key, then value, so two property lists compare equal
// whatever their order; repeated pairs stay repeated.
Props sorted(Props p) {
  std::sort(p.begin(), p.end());
  return p;
}

// Whether update(reference, difference(reference, target)) has the target's name and property set.
::testing::AssertionResult round_trips(const BlockState& reference, const BlockState& target) {
  // Names and sorted property lists are compared instead of the states, because update may leave
  // properties in another order than the target: a changed key moves to the end, as the Update
  // cases show.
  const std::string diff = BlockState::difference(reference, target);
  auto updated = BlockState::update(reference, diff);
  // A refused difference fails with the text and the update error's message, so the case shows
  // what was produced.
  if (!updated)
    return ::testing::AssertionFailure()
           << "'" << diff << "' rejected: " << updated.error().message;
  if ((*updated)->name() != target.name() ||
      sorted((*updated)->properties()) != sorted(target.properties())) {
    return ::testing::AssertionFailure() << "'" << diff << "' gave " << (*updated)->to_string();
  }
  return ::testing::AssertionSuccess();
}

// A difference has a name part first (":type", "namespace:" or "namespace:type"), then "+" with
// the keys to set, then "-" with the keys to remove. Unchanged pairs are left out: in the fifth
// case axis=y stays, so only half and facing are set, in the target's order.
TEST(Difference, DocumentedPairs) {
  struct Case {
    std::string reference, target, diff;
  };
  const Case cases[] = {
      {"minecraft:oak_log[axis=y]", "minecraft:oak_log[axis=x]", "+axis=x"},
      {"minecraft:oak_log[axis=y]", "minecraft:spruce_log[axis=y]", ":spruce_log"},
      {"minecraft:stone", "minecraft:oak_stairs[facing=east,half=top]",
       ":oak_stairs+facing=east,half=top"},
      {"minecraft:oak_stairs[facing=east,half=top,waterlogged=false]",
       "minecraft:oak_stairs[facing=east]", "-half,waterlogged"},
      {"minecraft:oak_log[axis=y,waterlogged=false]",
       "minecraft:oak_stairs[half=top,facing=east,axis=y]",
       ":oak_stairs+half=top,facing=east-waterlogged"},
      {"minecraft:stone", "other:stone", "other:"},
      {"minecraft:stone", "other:dirt", "other:dirt"},
      {"minecraft:chest[a=1,b=2]", "minecraft:chest[b=2,a=1]", ""},
      {"minecraft:stone", "minecraft:stone", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reference + " -> " + c.target);
    const StateRef reference = parse(c.reference);
    const StateRef target = parse(c.target);
    // Each pair is checked three ways: the exact text, that it is said to be carried, and that
    // update rebuilds the target.
    EXPECT_EQ(BlockState::difference(*reference, *target), c.diff);
    EXPECT_TRUE(BlockState::difference_carries(*reference, *target));
    EXPECT_TRUE(round_trips(*reference, *target));
  }
}

TEST(Difference, NamesWithoutOneColon) {
  // The writer splits at the first ':'; a name without one has an empty namespace.
  const StateRef plain = BlockState::make("stone", {});
  const StateRef spaced = BlockState::make("minecraft:stone", {});
  EXPECT_EQ(BlockState::difference(*plain, *spaced), "minecraft:");
  EXPECT_EQ(BlockState::difference(*spaced, *plain), ":");
  // The name is split at the first ':', so "a:b:c" has namespace "a" and type "b:c". Only the type
  // differs from "a:x", giving ":x".
  EXPECT_EQ(BlockState::difference(*BlockState::make("a:b:c", {}), *BlockState::make("a:x", {})),
            ":x");
  // Names differing without namespace or type differing give no name part.
  EXPECT_EQ(BlockState::difference(*BlockState::make("a", {}), *BlockState::make(":a", {})), "");
}

// The target lists the keys in reverse, and only k149 (at i = 150) changes. Both states hold 301
// properties, past the 256 limit, yet the pair carries: the limits count the entries of the
// difference, not the properties of the states.
TEST(Difference, LongPropertyListsCompareByKey) {
  Props reference, target;
  for (int i = 0; i < 300; ++i) {
    reference.emplace_back("k" + std::to_string(i), "v");
    target.emplace_back("k" + std::to_string(299 - i), i == 150 ? "w" : "v");
  }
  target.emplace_back("new", "1");
  reference.emplace_back("old", "1");
  const StateRef r = BlockState::make("minecraft:a", reference);
  const StateRef t = BlockState::make("minecraft:a", target);
  EXPECT_EQ(BlockState::difference(*r, *t), "+k149=w,new=1-old");
  EXPECT_TRUE(BlockState::difference_carries(*r, *t));
  EXPECT_TRUE(round_trips(*r, *t));
}

// The 100-byte name is past the 64-byte limit that the other update paths enforce.
TEST(Update, BlankDifferenceCopiesReference) {
  // No check at all on this path, not even the name length.
  const StateRef reference = BlockState::make(std::string(100, 'n'), {{"b", "1"}, {"a", "2"}});
  // Every blank text, whatever its white space, takes the copying path.
  for (const char* diff : {"", " ", " \t\n\xE3\x80\x80"}) {
    auto copy = BlockState::update(*reference, diff);
    ASSERT_TRUE(copy.has_value());
    EXPECT_TRUE(**copy == *reference);
    // The copy is a new state equal to the reference, not the reference itself.
    EXPECT_NE(copy->get(), reference.get());
  }
  // Ten thousand bytes pass, though non-blank differences are limited to 4096.
  auto long_blank = BlockState::update(*reference, std::string(10000, ' '));
  ASSERT_TRUE(long_blank.has_value());
  EXPECT_TRUE(**long_blank == *reference);
}

TEST(Update, AppliesNamePartsAndSections) {
  struct Case {
    std::string reference;
    std::string diff;
    std::string name;
    Props properties;
  };
  // "dirt" with no ':' replaces the whole name, and "other:" only the namespace. White space
  // around each token is stripped. "+a" has no '=' and is skipped. "+a=b=c" splits at the first
  // '=', and a bare "-" removes nothing.
  const Case cases[] = {
      {"minecraft:stone", "dirt", "dirt", {}},
      {"minecraft:stone", "other:", "other:stone", {}},
      {"minecraft:stone", ":", "minecraft:stone", {}},
      {"minecraft:stone", ":dirt", "minecraft:dirt", {}},
      {"minecraft:stone", " : spruce_log + axis = x ", "minecraft:spruce_log", {{"axis", "x"}}},
      {"minecraft:stone[a=1]", "+a", "minecraft:stone", {{"a", "1"}}},
      {"minecraft:stone[a=1]", "+a=b=c", "minecraft:stone", {{"a", "b=c"}}},
      {"minecraft:stone[a=1]", "-", "minecraft:stone", {{"a", "1"}}},
      {"minecraft:stone[a=1,b=2,c=3]",
       "+b=5",
       "minecraft:stone",
       {{"a", "1"}, {"c", "3"}, {"b", "5"}}},
      // Sections repeat in any order and accumulate; empty keys and values are kept.
      {"minecraft:stone[a=1,b=2,c=3]",
       "-a+x=,=y-c+b=9",
       "minecraft:stone",
       {{"x", ""}, {"", "y"}, {"b", "9"}}},
      {"minecraft:stone[a=1,b=2]",
       "+a=1,a=2",
       "minecraft:stone",
       {{"b", "2"}, {"a", "1"}, {"a", "2"}}},
      // A removed key drops every stored property with that key.
      {"minecraft:stone[a=1,b=2,a=3]", "-a,,zz", "minecraft:stone", {{"b", "2"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reference + " / '" + c.diff + "'");
    auto updated = BlockState::update(*parse(c.reference), c.diff);
    ASSERT_TRUE(updated.has_value()) << updated.error().message;
    EXPECT_EQ((*updated)->name(), c.name);
    EXPECT_EQ((*updated)->properties(), c.properties);
  }
  // Many dropped keys at once.
  Props forty, expected;
  // Builds "-k0,k1,...,k19", then sets k20 to x, which moves k20 behind k21..k39.
  std::string diff = "-";
  for (int i = 0; i < 40; ++i) {
    forty.emplace_back("k" + std::to_string(i), "v");
    // A comma goes before every key but the first.
    if (i < 20) diff += (i ? ",k" : "k") + std::to_string(i);
    if (i > 20) expected.emplace_back("k" + std::to_string(i), "v");
  }
  expected.emplace_back("k20", "x");
  auto many = BlockState::update(*BlockState::make("minecraft:a", forty), diff + "+k20=x");
  ASSERT_TRUE(many.has_value());
  EXPECT_EQ((*many)->properties(), expected);

  // A reference without ':' is its own namespace and type.
  auto bare = BlockState::update(*BlockState::make("stone", {}), ":dirt");
  ASSERT_TRUE(bare.has_value());
  // update keeps "stone" as the namespace. difference reads the same name as an empty namespace
  // with type stone, and difference_carries refuses such a reference.
  EXPECT_EQ((*bare)->name(), "stone:dirt");
}

// Builds the mark followed by `count` comma-separated keys k0, k1, and so on, each with "=v" when
// `pairs`. For example, ('+', 2, true) gives "+k0=v,k1=v".
std::string listed(char mark, int count, bool pairs) {
  std::string s(1, mark);
  for (int i = 0; i < count; ++i) {
    if (i != 0) s += ',';
    s += "k" + std::to_string(i);
    if (pairs) s += "=v";
  }
  return s;
}

// Length counts the whole text, trailing spaces included: "+a=b" plus 4093 spaces is 4097 bytes.
// The illegal-character message quotes the section with its white space removed. The type limits
// bound the resulting name to 64 bytes: "minecraft:" (10) plus 54 passes. Removals add up across
// sections, repeated keys included: 200 + 57 = 257.
TEST(Update, LimitsAndMessages) {
  const StateRef stone = parse("minecraft:stone");
  const std::string p = "Malformed difference string: ";
  struct Case {
    std::string diff;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"+a=b" + std::string(4092, ' '), ""},
      {"+a=b" + std::string(4093, ' '), p + "length 4097 exceeds maximum of 4096"},
      {"+a=b" + std::string(4093, '+'), p + "length 4097 exceeds maximum of 4096"},
      {":oak/log", p + "illegal character in ':oak/log'"},
      {" : oak . log ", p + "illegal character in ':oak.log'"},
      {"+a=\xC3\xA9", p + "illegal character in '+a=\xC3\xA9'"},
      {"+a=[b]", p + "illegal character in '+a=[b]'"},
      {"a:b:c+x=y", p + "'a:b:c' must contain at most one ':' separating namespace and type"},
      {"::", p + "'::' must contain at most one ':' separating namespace and type"},
      // Colons after the name part are not counted.
      {":b+x=y:z", ""},
      {":" + std::string(54, 't'), ""},
      {":" + std::string(55, 't'), p + "new type name too long"},
      {std::string(64, 'n'), ""},
      {std::string(65, 'n'), p + "new type name too long"},
      {listed('-', 256, false), ""},
      {listed('-', 257, false), p + "too many properties to remove"},
      {listed('-', 200, false) + listed('-', 57, false), p + "too many properties to remove"},
      {listed('+', 256, true), ""},
      {listed('+', 257, true), p + "too many properties to add"},
      // Entries without '=' are skipped and do not count.
      {listed('+', 256, true) + ",x,y,z", ""},
      // The limit passed first in the text decides.
      {listed('-', 257, false) + listed('+', 257, true), p + "too many properties to remove"},
      {listed('+', 257, true) + listed('-', 257, false), p + "too many properties to add"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.diff.substr(0, 60));
    auto updated = BlockState::update(*stone, c.diff);
    if (c.error.empty()) {
      // Accepted cases only need update to succeed.
      EXPECT_TRUE(updated.has_value()) << updated.error().message;
    } else {
      ASSERT_FALSE(updated.has_value());
      EXPECT_EQ(updated.error().message, c.error);
    }
  }
  // A reference name beyond 64 bytes cannot be updated even without a name part.
  auto long_name =
      BlockState::update(*BlockState::make("minecraft:" + std::string(55, 'x'), {}), "+a=b");
  // The 65-byte name is kept without a name part, so the result's name is checked even here.
  ASSERT_FALSE(long_name.has_value());
  EXPECT_EQ(long_name.error().message, p + "new type name too long");
}

// Names may hold ',' or '=' as long as they have exactly one ':', since the name part ends before
// the first section. A 65-byte reference carries to "minecraft:a" because the limit applies to the
// resulting name.
TEST(DifferenceCarries, AwkwardPairsAreRefusedOrRoundTrip) {
  struct Case {
    StateRef reference, target;
    bool carries;
  };
  auto s = [](std::string name, Props p = {}) {
    return BlockState::make(std::move(name), std::move(p));
  };
  Props many, many_changed;
  for (int i = 0; i < 257; ++i) {
    many.emplace_back("k" + std::to_string(i), "v");
    many_changed.emplace_back("k" + std::to_string(i), "w");
  }
  // 256 additions carry and 257 do not. Changing all 257 values of `many` is 257 additions. Going
  // from `many` to {k0=v} removes 256 and carries.
  Props at_limit(many.begin(), many.begin() + 256);
  Props long_values;
  for (int i = 0; i < 200; ++i)
    long_values.emplace_back("key" + std::to_string(i), std::string(20, 'v'));
  // All 200 long_values entries, each about 27 bytes with its comma, make a difference past 4096
  // bytes. Removing the last 50 keys stays far below.
  const Case cases[] = {
      {s("minecraft:a", {{"k", "v"}}), s("minecraft:a", {{"k", "w"}}), true},
      {s("minecraft:a"), s("other:b", {{"k", ""}, {"", "v"}}), true},
      {s("minecraft:a", {{"", "v"}}), s("minecraft:a"), true},
      {s("minecraft:a", {{"k", "v"}}), s("minecraft:a", {{"k", "a=b:c"}}), true},
      {s("a,b=c:d"), s("e=f:g,h"), true},
      // Names without exactly one ':' or with section marks.
      {s("minecraft:a"), s("stone"), false},
      {s("stone"), s("minecraft:a"), false},
      {s("minecraft:a"), s("a:b:c"), false},
      {s("minecraft:a"), s("mine-craft:a"), false},
      {s("minecraft:a"), s("minecraft:a+b"), false},
      {s("minecraft:a"), s("minecraft:oak/log"), false},
      {s("minecraft:a"), s("minecraft:a b"), false},
      // An empty namespace or type of the target would be filled from the reference.
      {s("minecraft:a"), s(":a"), false},
      {s("minecraft:a"), s("minecraft:"), false},
      {s("minecraft:a"), s("other:"), false},
      {s("minecraft:a"), s("minecraft:" + std::string(54, 'b')), true},
      {s("minecraft:a"), s("minecraft:" + std::string(55, 'b')), false},
      {s("minecraft:" + std::string(55, 'b')), s("minecraft:a"), true},
      // Keys and values the reader would split, strip or reject.
      {s("minecraft:a"), s("minecraft:a", {{"k,l", "v"}}), false},
      {s("minecraft:a"), s("minecraft:a", {{"k", "v-w"}}), false},
      {s("minecraft:a"), s("minecraft:a", {{"k", "v+w"}}), false},
      {s("minecraft:a"), s("minecraft:a", {{"k=l", "v"}}), false},
      {s("minecraft:a"), s("minecraft:a", {{"k", " v"}}), false},
      {s("minecraft:a"), s("minecraft:a", {{"k", "v/w"}}), false},
      {s("minecraft:a"), s("minecraft:a", {{"k", "\xC3\xA9"}}), false},
      {s("minecraft:a", {{"k-l", "v"}}), s("minecraft:a"), false},
      {s("minecraft:a", {{"k", "v-w"}}), s("minecraft:a"), false},
      // Repeated keys in either state.
      {s("minecraft:a", {{"k", "1"}, {"k", "2"}}), s("minecraft:a", {{"k", "2"}}), false},
      {s("minecraft:a"), s("minecraft:a", {{"k", "1"}, {"k", "1"}}), false},
      // Counts and total length.
      {s("minecraft:a"), s("minecraft:a", at_limit), true},
      {s("minecraft:a"), s("minecraft:a", many), false},
      {s("minecraft:a", many), s("minecraft:a", many_changed), false},
      {s("minecraft:a", many), s("minecraft:a", {{"k0", "v"}}), true},
      {s("minecraft:a", many), s("minecraft:a"), false},
      {s("minecraft:a", at_limit), s("minecraft:a"), true},
      {s("minecraft:a"), s("minecraft:a", long_values), false},
      {s("minecraft:a", long_values),
       s("minecraft:a", Props(long_values.begin(), long_values.begin() + 150)), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reference->to_string().substr(0, 80) + " -> " +
                 c.target->to_string().substr(0, 80));
    EXPECT_EQ(BlockState::difference_carries(*c.reference, *c.target), c.carries);
    // Refused pairs still produce a text; only carried ones must rebuild the target.
    if (c.carries) {
      EXPECT_TRUE(round_trips(*c.reference, *c.target));
    }
  }
}

// Random states over an alphabet rich in separators and white space: whenever a
// pair is said to be carried, it must round-trip.
TEST(DifferenceCarries, ImpliesRoundTripOnRandomPairs) {
  // An empty piece, every section mark, white space, '/' and a two-byte sequence outside ASCII, so
  // that names, keys and values trip the reader's rules.
  const std::vector<std::string> pieces = {"",  "a", "b", "K", "_", "0", ":",
                                           ",", "+", "-", "=", " ", "/", "\xC2\xA0"};
  // A fixed seed makes the 20000 pairs the same on every run.
  std::mt19937 rng(20240611);
  auto pick = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
  };
  // The count is drawn from 0 to max_pieces, so empty texts occur.
  auto text = [&](std::size_t max_pieces) {
    std::string s;
    for (std::size_t i = pick(max_pieces + 1); i > 0; --i) s += pieces[pick(pieces.size())];
    return s;
  };
  // Half the names are well formed from two namespaces and two types, so enough pairs carry; the
  // rest have random texts in the namespace or the whole name.
  auto name = [&] {
    switch (pick(4)) {
      case 0:
        return text(4);
      case 1:
        return "minecraft:" + text(2);
      default:
        return std::string(pick(2) ? "minecraft" : "x") + ":" + (pick(2) ? "a" : "b");
    }
  };
  // Up to four properties. Keys and values are mostly single letters, so keys repeat within a
  // state, and one in three is random text.
  auto state = [&] {
    Props p;
    for (std::size_t i = pick(5); i > 0; --i) {
      p.emplace_back(pick(3) ? std::string(1, "abc"[pick(3)]) : text(2),
                     pick(3) ? std::string(1, "xyz"[pick(3)]) : text(2));
    }
    return BlockState::make(name(), std::move(p));
  };
  int carried = 0;
  for (int i = 0; i < 20000; ++i) {
    const StateRef reference = state();
    // One target in four is the reference itself, which gives the empty difference.
    const StateRef target = pick(4) == 0 ? reference : state();
    if (!BlockState::difference_carries(*reference, *target)) continue;
    ++carried;
    ASSERT_TRUE(round_trips(*reference, *target))
        << reference->name() << " " << reference->to_string() << " -> " << target->to_string();
  }
  // The check above must have had pairs to look at.
  EXPECT_GT(carried, 1000);
}

}  // namespace
}  // namespace tessra
