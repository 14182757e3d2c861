// SNBT text reads into the value tree with the game's kinds, refuses bad text
// with a message naming the offset, and printed text reads back bit for bit.

#include "nbt/snbt.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "nbt/value.hpp"

namespace tessra::nbt {
namespace {

// Builds a List with the given element kind as is; nothing checks the values against it, which the
// printer refusal test relies on to make mismatched lists.
Value list_of(Kind k, std::vector<Value> values) {
  return Value::of_list(List{k, std::move(values)});
}

// Entries are set in the vector's order; the round-trip test counts on a Compound keeping that
// order.
Value compound_of(std::vector<std::pair<std::string, Value>> entries) {
  Compound c;
  for (auto& [name, value] : entries) c.set(name, std::move(value));
  return Value::of_compound(std::move(c));
}

Value str(std::string s) { return Value::of_string(std::move(s)); }

// A refusal from `to_snbt` is recorded as a test failure and turned into an empty string, so the
// calling test can go on and report more.
std::string printed(const Value& v) {
  auto text = to_snbt(v);
  EXPECT_TRUE(text) << text.error().message;
  return text ? *text : std::string();
}

// `depth` lists, each holding the next; the innermost is empty.
Value nested_lists(std::size_t depth) {
  // Depth 1 is just this empty list of End; each pass wraps one more list around it, so depth 3
  // prints as "[[[]]]".
  Value v = list_of(Kind::End, {});
  for (std::size_t i = 1; i < depth; ++i) v = list_of(Kind::List, {std::move(v)});
  return v;
}

// Text to read and the value it must become, kind included.
struct Good {
  const char* text;
  Value expected;
};

TEST(Snbt, ReadsEachKindAsTheGameDoes) {
  const Good cases[] = {
      {"{Count:64b,Slot:0b,id:\"minecraft:diamond\"}",
       compound_of({{"Count", Value::of_byte(64)},
                    {"Slot", Value::of_byte(0)},
                    {"id", str("minecraft:diamond")}})},
      {" \n{ b : 1 , a : 2 , } \t",
       compound_of({{"b", Value::of_int(1)}, {"a", Value::of_int(2)}})},
      {"{\"a b\":1,'c\"d':2,\"\":3}",
       compound_of(
           {{"a b", Value::of_int(1)}, {"c\"d", Value::of_int(2)}, {"", Value::of_int(3)}})},
      {"{1b:x,true:y}", compound_of({{"1b", str("x")}, {"true", str("y")}})},
      {"-128b", Value::of_byte(-128)},
      {"127B", Value::of_byte(127)},
      {"true", Value::of_byte(1)},
      {"FALSE", Value::of_byte(0)},
      {"-32768s", Value::of_short(-32768)},
      {"+7S", Value::of_short(7)},
      {"2147483647", Value::of_int(2147483647)},
      {"-2147483648", Value::of_int(std::numeric_limits<std::int32_t>::min())},
      {"-9223372036854775808L", Value::of_long(std::numeric_limits<std::int64_t>::min())},
      {"5l", Value::of_long(5)},
      {"1.5f", Value::of_float(1.5f)},
      {".5F", Value::of_float(0.5f)},
      {"007f", Value::of_float(7.0f)},
      {"1e-46f", Value::of_float(0.0f)},  // rounds to zero, as the game's reading does
      {"-1e-46f", Value::of_float(-0.0f)},
      {"2d", Value::of_double(2.0)},
      {"1.", Value::of_double(1.0)},
      {"-.25", Value::of_double(-0.25)},
      {"1e5", Value::of_double(1e5)},
      {"1.5E-3D", Value::of_double(1.5e-3)},
      // Words that are not numbers by the game's patterns are Strings.
      {"007", str("007")},
      {"1.5b", str("1.5b")},
      {"e5", str("e5")},
      {"-", str("-")},
      {"NaN", str("NaN")},
      {"minecraft.stone_1+x-y", str("minecraft.stone_1+x-y")},
      {"\"say \\\"hi\\\" \\\\ 'x'\"", str("say \"hi\" \\ 'x'")},
      {"'it\\'s \"q\"'", str("it's \"q\"")},
      {"\"\\n\\t\\r\\b\\f\\u00e9\\u20AC\\uD83D\\uDE00\"",
       str("\n\t\r\b\f\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80")},
      {"\"caf\xC3\xA9 \xE6\x97\xA5\n\"", str("caf\xC3\xA9 \xE6\x97\xA5\n")},
      {"\"\\u0000\"", str(std::string(1, '\0'))},
      {"[]", list_of(Kind::End, {})},
      {"[ 1 , 2 , ]", list_of(Kind::Int, {Value::of_int(1), Value::of_int(2)})},
      {"[a,\"b\"]", list_of(Kind::String, {str("a"), str("b")})},
      {"[[],[1b],[{}]]",
       list_of(Kind::List, {list_of(Kind::End, {}), list_of(Kind::Byte, {Value::of_byte(1)}),
                            list_of(Kind::Compound, {compound_of({})})})},
      {"[B;1b,-2,true,false,]", Value::of_byte_array({1, -2, 1, 0})},
      {"[B;]", Value::of_byte_array({})},
      {"[I; 1, -2147483648 ]", Value::of_int_array({1, std::numeric_limits<std::int32_t>::min()})},
      {"[L;1L,3000000000,-9223372036854775808l]",
       Value::of_long_array({1, 3'000'000'000, std::numeric_limits<std::int64_t>::min()})},
      {"[[B;1b],[B;]]",
       list_of(Kind::ByteArray, {Value::of_byte_array({1}), Value::of_byte_array({})})},
  };
  // Kinds are compared first, so a value read as the wrong kind is reported as such before the
  // full comparison.
  for (const Good& c : cases) {
    auto got = parse_snbt(c.text);
    // The streamed message is built only when the assertion fails, so `got.error()` is read only
    // when there is an error.
    ASSERT_TRUE(got) << c.text << ": " << got.error().message;
    EXPECT_EQ(got->kind(), c.expected.kind()) << c.text;
    EXPECT_EQ(*got, c.expected) << c.text << " printed back as " << printed(*got);
  }
}

// One piece of bad text and the error it must produce.
struct Bad {
  std::string text;
  const char* message;  // the whole message, or a part of it when `whole` is false
  // Defaults to a whole-message match; the partial cases are those whose numbers are too long to
  // spell out.
  bool whole = true;
};

TEST(Snbt, RefusesBadTextNamingTheOffset) {
  const Bad cases[] = {
      {"", "SNBT: expected a value at offset 0, found the end of the text"},
      {"  ", "SNBT: expected a value at offset 2, found the end of the text"},
      {"1 2", "SNBT: unexpected '2' after the value at offset 2"},
      {"{}}", "SNBT: unexpected '}' after the value at offset 2"},
      {"minecraft:stone", "SNBT: unexpected ':' after the value at offset 9"},
      {"{Count 64b}", "SNBT: expected ':' after key \"Count\" at offset 7, found '6'"},
      {"{Count:64b,Slot:0b,id:\"minecraft:diamond\",Count:1b}",
       "SNBT: repeated key \"Count\" at offset 42"},
      {"{a:1,'a':2}", "SNBT: repeated key \"a\" at offset 5"},
      {"{,}", "SNBT: expected a key at offset 1, found ','"},
      {"{a:}", "SNBT: expected a value at offset 3, found '}'"},
      {"{a:1 b:2}", "SNBT: expected ',' or '}' at offset 5, found 'b'"},
      {"{a:1", "SNBT: expected ',' or '}' at offset 4, found the end of the text"},
      {"[1,2", "SNBT: expected ',' or ']' at offset 4, found the end of the text"},
      {"[,]", "SNBT: expected a value at offset 1, found ','"},
      {"[1,2b]", "SNBT: a list mixes Int and Byte at offset 3"},
      {"[[1],a]", "SNBT: a list mixes List and String at offset 5"},
      {"[[],{}]", "SNBT: a list mixes List and Compound at offset 4"},
      {"[[B;],[I;]]", "SNBT: a list mixes ByteArray and IntArray at offset 6"},
      {"300b", "SNBT: 300b does not fit a Byte at offset 0"},
      {"[-129b]", "SNBT: -129b does not fit a Byte at offset 1"},
      {"32768s", "SNBT: 32768s does not fit a Short at offset 0"},
      {"2147483648", "SNBT: 2147483648 does not fit an Int at offset 0"},
      {"9223372036854775808L", "SNBT: 9223372036854775808L does not fit a Long at offset 0"},
      {"99999999999999999999999999", "does not fit an Int", false},
      {"1e39f", "SNBT: 1e39f does not fit a Float at offset 0"},
      {"{x:-1e309}", "SNBT: -1e309 does not fit a Double at offset 3"},
      {"1e99999999999999999999d", "does not fit a Double", false},
      {"[B;128]", "SNBT: 128 does not fit a Byte at offset 3"},
      {"[B;1s]", "SNBT: a ByteArray cannot hold a Short at offset 3"},
      {"[I;1b]", "SNBT: an IntArray cannot hold a Byte at offset 3"},
      {"[I;true]", "SNBT: an IntArray cannot hold a Byte at offset 3"},
      {"[I;1L]", "SNBT: an IntArray cannot hold a Long at offset 3"},
      {"[L;1.5]", "SNBT: a LongArray cannot hold a Double at offset 3"},
      {"[L;x]", "SNBT: a LongArray cannot hold a String at offset 3"},
      {"[B;\"1\"]", "SNBT: a ByteArray cannot hold a String at offset 3"},
      {"[I;[1]]", "SNBT: an IntArray cannot hold a List at offset 3"},
      {"[I;1 2]", "SNBT: expected ',' or ']' at offset 5, found '2'"},
      {"[I;,]", "SNBT: expected a number at offset 3, found ','"},
      {"[X;1]", "SNBT: unknown array type 'X' (B, I or L) at offset 1"},
      {"[b;1b]", "SNBT: unknown array type 'b' (B, I or L) at offset 1"},
      {"\"abc", "SNBT: unterminated string at offset 0"},
      {"{a:'x\\'}", "SNBT: unterminated string at offset 3"},
      {"\"x\\", "SNBT: unterminated string at offset 0"},
      {"\"\\q\"", "SNBT: unknown escape: '\\' before 'q' at offset 1"},
      {"\"\\\n\"", "SNBT: unknown escape: '\\' before U+000A at offset 1"},
      {"\"\\u12\"", "SNBT: \\u escape without four hex digits at offset 1"},
      {"\"\\uD800\"", "SNBT: \\u escape of an unpaired surrogate at offset 1"},
      {"\"\\uD800\\u0041\"", "SNBT: \\u escape of an unpaired surrogate at offset 1"},
      {"\"\\uDC00\"", "SNBT: \\u escape of an unpaired surrogate at offset 1"},
      {"\"ok\xFF\"", "SNBT: invalid UTF-8 at offset 3"},
      {"\"\xC3\xA9\" \xC3\xA9", "SNBT: unexpected '\xC3\xA9' after the value at offset 5"},
      {std::string("[\0]", 3), "SNBT: expected a value at offset 1, found U+0000"},
  };
  for (const Bad& c : cases) {
    auto got = parse_snbt(c.text);
    // The message after `<<` is built only on failure, that is when `got` holds a value, so `*got`
    // is valid there.
    ASSERT_FALSE(got) << c.text << " was read as " << printed(*got);
    if (c.whole) {
      EXPECT_EQ(got.error().message, c.message) << c.text;
    } else {
      EXPECT_NE(got.error().message.find(c.message), std::string::npos)
          << c.text << ": " << got.error().message;
    }
  }
}

TEST(Snbt, NestingIsLimitedWithoutRecursion) {
  // The limit counts compounds and lists, the root as 1, both ways.
  const Value deepest = nested_lists(kMaxDepth);
  // A list nested exactly `kMaxDepth` deep prints as `kMaxDepth` opening brackets, then as many
  // closing ones, and reads back equal.
  const std::string text = printed(deepest);
  EXPECT_EQ(text, std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']'));
  auto back = parse_snbt(text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, deepest);

  // The same wording is checked when printing, when reading, and for the very deep texts below.
  const std::string message = "nesting too deep (more than 512 levels)";
  // The printer refuses one level more; its message has no offset, since there is no text to point
  // into.
  auto one_more = to_snbt(nested_lists(kMaxDepth + 1));
  ASSERT_FALSE(one_more);
  EXPECT_EQ(one_more.error().message, "SNBT: " + message);
  // The extra '[' in front moves the first bracket past the limit to offset `kMaxDepth`, which the
  // message gives as 512.
  auto read_one_more = parse_snbt("[" + text + "]");
  ASSERT_FALSE(read_one_more);
  EXPECT_EQ(read_one_more.error().message, "SNBT: " + message + " at offset 512");

  // Far deeper text, unclosed or closed, of lists and of compounds.
  std::string compounds;
  // 100000 levels of "{a:" with nothing after them, so the text stays unclosed.
  for (int i = 0; i < 100'000; ++i) compounds += "{a:";
  // Each text is far past the limit; whether unclosed, closed, or made of compounds, each must be
  // refused with the nesting message. The message is matched with `find` because the full text
  // carries an offset.
  for (const std::string& deep :
       {std::string(100'000, '['), std::string(100'000, '[') + std::string(100'000, ']'),
        compounds}) {
    auto refused = parse_snbt(deep);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find(message), std::string::npos) << refused.error().message;
  }
  // Arrays are leaves: they do not count as a level.
  std::string in_arrays =
      std::string(kMaxDepth - 1, '[') + "[B;1b]" + std::string(kMaxDepth - 1, ']');
  // The outer lists alone reach `kMaxDepth - 1` levels, with the byte array innermost; the text
  // must be accepted.
  EXPECT_TRUE(parse_snbt(in_arrays));
}

// A value and the exact text it must print as.
struct Printed {
  Value value;
  const char* text;
};

TEST(Snbt, PrintsCompactTextWithEveryKindsSuffix) {
  const Printed cases[] = {
      {compound_of({{"Count", Value::of_byte(64)},
                    {"Slot", Value::of_byte(0)},
                    {"id", str("minecraft:diamond")}}),
       "{Count:64b,Slot:0b,id:\"minecraft:diamond\"}"},
      {Value::of_short(-1), "-1s"},
      {Value::of_int(1), "1"},
      {Value::of_long(1), "1L"},
      {Value::of_float(1.5f), "1.5f"},
      {Value::of_float(0.1f), "0.1f"},
      {Value::of_double(1.5), "1.5d"},
      {Value::of_double(0.1), "0.1d"},
      {Value::of_double(-0.0), "-0d"},
      {Value::of_byte_array({1, -2}), "[B;1b,-2b]"},
      {Value::of_int_array({1, 2}), "[I;1,2]"},
      {Value::of_long_array({1, -2}), "[L;1L,-2L]"},
      {Value::of_int_array({}), "[I;]"},
      {list_of(Kind::Short, {Value::of_short(1), Value::of_short(2)}), "[1s,2s]"},
      {list_of(Kind::End, {}), "[]"},
      {compound_of({}), "{}"},
      // Keys are bare when the game would read them so, quoted otherwise.
      {compound_of({{"a.b-c_d+1", Value::of_int(1)},
                    {"", Value::of_int(2)},
                    {"a b", Value::of_int(3)},
                    {"x:y", Value::of_int(4)},
                    {"\xC3\xA9", Value::of_int(5)}}),
       "{a.b-c_d+1:1,\"\":2,\"a b\":3,\"x:y\":4,\"\xC3\xA9\":5}"},
      // Strings are always quoted, so that "1b" or "true" stay Strings.
      {list_of(Kind::String, {str("1b"), str("true"), str("")}), "[\"1b\",\"true\",\"\"]"},
      {str("a\\b\"c"), "'a\\\\b\"c'"},
      {str("it's \"x\""), "\"it's \\\"x\\\"\""},
      {str("line\nnext"), "\"line\nnext\""},
  };
  // Each value must print as exactly the given text, and reading that text must give the value
  // back.
  for (const Printed& c : cases) {
    EXPECT_EQ(printed(c.value), c.text);
    auto back = parse_snbt(c.text);
    ASSERT_TRUE(back) << c.text << ": " << back.error().message;
    EXPECT_EQ(*back, c.value) << c.text;
  }
}

TEST(Snbt, PrintedTextReadsBackBitForBit) {
  // The extremes of each kind, and floats and doubles whose text needs many digits to come back
  // exact: 0.1 + 0.2, for one, is not the double nearest 0.3.
  std::vector<Value> values = {
      Value::of_float(1e-45f),  // the smallest subnormal
      Value::of_float(std::numeric_limits<float>::max()),
      Value::of_float(std::numeric_limits<float>::lowest()),
      Value::of_float(-0.0f),
      Value::of_float(16777217.0f),
      Value::of_float(3.4028235e38f),
      Value::of_double(1e308),
      Value::of_double(std::numeric_limits<double>::denorm_min()),
      Value::of_double(std::numeric_limits<double>::max()),
      Value::of_double(0.1 + 0.2),
      Value::of_double(1e22),
      Value::of_double(123456789012345680.0),
      Value::of_byte(std::numeric_limits<std::int8_t>::min()),
      Value::of_short(std::numeric_limits<std::int16_t>::max()),
      Value::of_int(std::numeric_limits<std::int32_t>::min()),
      Value::of_long(std::numeric_limits<std::int64_t>::max()),
      Value::of_byte_array({-128, 0, 127}),
      Value::of_long_array({std::numeric_limits<std::int64_t>::min()}),
  };
  // Every float of a few ranges of bit patterns, subnormals among them.
  for (std::uint32_t bits : {0x00000001u, 0x007FFFF0u, 0x3DCCCCC0u, 0x7F7FFFF0u, 0x80000001u}) {
    // Each start and the 15 patterns after it, 80 floats in all; the highest run ends at
    // 0x7F7FFFFF, just below the all-ones exponent, so every pattern is finite.
    for (std::uint32_t i = 0; i < 16; ++i) {
      values.push_back(Value::of_float(std::bit_cast<float>(bits + i)));
    }
  }
  // A long string of everything that needs care: both quotes, backslashes,
  // control characters, NUL, and text of two, three and four bytes.
  std::string long_text;
  // Each repetition adds 17 bytes: two quotes, two backslashes, newline, tab, NUL, then 2 + 3 + 4
  // bytes of text and a space. That makes 340000 bytes in all.
  for (int i = 0; i < 20'000; ++i) {
    long_text += "\"'\\\\\n\t";
    long_text += '\0';
    long_text += "\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80 ";
  }
  values.push_back(str(long_text));
  // The same text as a key, where it must be quoted to read back.
  values.push_back(compound_of({{long_text, str("key too")}}));
  values.push_back(compound_of(
      {{"list of compounds",
        list_of(Kind::Compound, {compound_of({{"a", Value::of_float(0.1f)}}), compound_of({})})},
       {"lists", list_of(Kind::List, {list_of(Kind::Double, {Value::of_double(-0.0)}),
                                      list_of(Kind::End, {})})},
       {"arrays", list_of(Kind::IntArray, {Value::of_int_array({}), Value::of_int_array({7})})},
       // Entries keep their order, not the order of their names.
       {"b", Value::of_int(1)},
       {"a", Value::of_int(2)}}));

  for (const Value& v : values) {
    const std::string text = printed(v);
    auto back = parse_snbt(text);
    ASSERT_TRUE(back) << text.substr(0, 100) << ": " << back.error().message;
    // Equal values hold the same bits, so -0.0 is not equal to 0.0 here.
    EXPECT_EQ(*back, v) << text.substr(0, 100);  // compares floats by their bits
  }
}

// Trees of every kind drawn from a fixed seed.
Value random_value(std::mt19937_64& rng, int depth, int forced = -1) {
  // `rng() % n`, a value from 0 to n - 1.
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<std::uint64_t>(n)); };
  // Zero to four pieces out of sixteen, so empty strings and strings that look like numbers,
  // booleans or syntax come up.
  auto any_string = [&] {
    static const char* kPieces[] = {"a",  "Z9",   "-",  ".",  "+",        " ",
                                    "\"", "'",    "\\", "\n", "\xC3\xA9", "\xF0\x9F\x98\x80",
                                    "1b", "true", ":",  "{"};
    std::string s;
    for (int n = pick(5); n > 0; --n) s += kPieces[pick(16)];
    return s;
  };
  // Below depth 5 the draw covers 13 cases, containers included; from depth 5 on only the ten leaf
  // kinds. A list at depth 4 can still force containers at depth 5, whose own children are then
  // leaves, so trees stay shallow.
  const int kinds = depth > 4 ? 10 : 13;
  // `forced` makes every element of a list the same kind; cases 10 and 11 are both compounds, so
  // compounds come up twice as often as lists.
  switch (forced >= 0 ? forced : pick(kinds)) {
    case 0:
      return Value::of_byte(static_cast<std::int8_t>(rng()));
    case 1:
      return Value::of_short(static_cast<std::int16_t>(rng()));
    case 2:
      return Value::of_int(static_cast<std::int32_t>(rng()));
    case 3:
      return Value::of_long(static_cast<std::int64_t>(rng()));
    case 4: {
      float f;
      // Patterns are redrawn until finite, since NaN and infinities have no text, as the printer
      // refusal test shows.
      do f = std::bit_cast<float>(static_cast<std::uint32_t>(rng()));
      while (!std::isfinite(f));
      return Value::of_float(f);
    }
    case 5: {
      double d;
      do d = std::bit_cast<double>(static_cast<std::uint64_t>(rng()));
      while (!std::isfinite(d));
      return Value::of_double(d);
    }
    case 6:
      return str(any_string());
    case 7: {
      // Arrays hold zero to three random elements.
      ByteArray a(static_cast<std::size_t>(pick(4)));
      for (auto& x : a) x = static_cast<std::int8_t>(rng());
      return Value::of_byte_array(std::move(a));
    }
    case 8: {
      IntArray a(static_cast<std::size_t>(pick(4)));
      for (auto& x : a) x = static_cast<std::int32_t>(rng());
      return Value::of_int_array(std::move(a));
    }
    case 9: {
      LongArray a(static_cast<std::size_t>(pick(4)));
      for (auto& x : a) x = static_cast<std::int64_t>(rng());
      return Value::of_long_array(std::move(a));
    }
    case 10:
    case 11: {
      Compound c;
      for (int n = pick(5); n > 0; --n) c.set(any_string(), random_value(rng, depth + 1));
      return Value::of_compound(std::move(c));
    }
    default: {
      const int n = pick(4);
      // An empty list is made with End, the kind that "[]" reads back as, so the round trip can
      // compare equal.
      if (n == 0) return list_of(Kind::End, {});
      // Every element drawn as the same kind; lists inside may differ.
      const int element = pick(kinds);
      List list;
      for (int i = 0; i < n; ++i) list.values.push_back(random_value(rng, depth + 1, element));
      // Taken from the first element's actual kind; `n` is at least 1 here, so `front()` exists.
      list.element_kind = list.values.front().kind();
      return Value::of_list(std::move(list));
    }
  }
}

TEST(Snbt, RandomTreesReadBackAsPrinted) {
  // A fixed seed gives the same 300 trees on every run, so a failure can be repeated.
  std::mt19937_64 rng(20261217);
  for (int i = 0; i < 300; ++i) {
    const Value v = random_value(rng, 0);
    const std::string text = printed(v);
    auto back = parse_snbt(text);
    ASSERT_TRUE(back) << text << ": " << back.error().message;
    ASSERT_EQ(*back, v) << text;
    // Printing what was read gives the very same text, so printing is stable over one round trip.
    EXPECT_EQ(printed(*back), text);
  }
}

TEST(Snbt, EmptyListOfAnyKindReadsBackAsEnd) {
  // The text has no place for an empty list's kind; End is what comes back.
  const Value empty_ints = list_of(Kind::Int, {});
  // An empty list of Int prints the same "[]" as any other empty list.
  EXPECT_EQ(printed(empty_ints), "[]");
  auto back = parse_snbt("[]");
  ASSERT_TRUE(back);
  // Reading "[]" has no kind to go by and gives End, so an empty list of another kind does not
  // compare equal after the round trip.
  EXPECT_EQ(back->as_list().element_kind, Kind::End);
}

// A value that must not print, a label for failures, and the exact message expected.
struct Unprintable {
  const char* what;
  Value value;
  const char* message;
};

TEST(Snbt, PrinterRefusesWhatHasNoText) {
  const Unprintable cases[] = {
      {"NaN", Value::of_float(std::numeric_limits<float>::quiet_NaN()),
       "SNBT: a Float of NaN has no text form (SNBT has none for NaN and infinities)"},
      {"infinity inside",
       compound_of({{"x", list_of(Kind::Double, {Value::of_double(-HUGE_VAL)})}}),
       "SNBT: a Double of infinity has no text form (SNBT has none for NaN and infinities)"},
      {"End", Value(), "SNBT: a value of kind End has no text form"},
      {"End in a compound", compound_of({{"x", Value()}}),
       "SNBT: a value of kind End has no text form"},
      {"element of another kind", list_of(Kind::Int, {Value::of_int(1), Value::of_byte(1)}),
       "SNBT: a list of Int holds a Byte"},
      {"element in a list of End", list_of(Kind::End, {Value::of_int(1)}),
       "SNBT: a list of End holds an Int"},
      {"string not UTF-8", str("a\xFF"), "SNBT: a String that is not UTF-8"},
      {"key not UTF-8", compound_of({{"\xC3", Value::of_int(1)}}), "SNBT: a key that is not UTF-8"},
  };
  for (const Unprintable& c : cases) {
    auto got = to_snbt(c.value);
    // `*got` is read only when the assertion fails, that is when some text was printed.
    ASSERT_FALSE(got) << c.what << " printed as " << *got;
    EXPECT_EQ(got.error().message, c.message) << c.what;
  }
}

}  // namespace
}  // namespace tessra::nbt
