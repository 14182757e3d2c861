// NBT documents survive encode/decode unchanged, strings use modified UTF-8, and hostile input only
// ever yields errors.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "io/memory.hpp"
#include "nbt/decode.hpp"
#include "nbt/encode.hpp"
#include "nbt/mutf8.hpp"
#include "nbt/token_reader.hpp"
#include "nbt/value.hpp"
#include "support/corpus.hpp"
#include "support/fake_io.hpp"
#include "support/gzip.hpp"
#include "support/nbt_bytes.hpp"

namespace tessra::nbt {
namespace {

using Bytes = std::vector<std::byte>;
using testing::encoded;

// Raw documents, byte by byte, for inputs no encoder would produce.
struct Raw {
  // The bytes built so far. Each builder method appends to them and returns *this, so a whole
  // document can be written as one chained expression and read from `.b`.
  Bytes b;
  // Appends the low byte of v. The conversion to std::byte wraps, so u8(200) gives 0xC8. Callers
  // pass 0..255 or a Kind.
  Raw& u8(int v) {
    b.push_back(static_cast<std::byte>(v));
    return *this;
  }
  // Writes the low n bytes of v, most significant first. be(0x0102, 2) gives 01 02, and be(5, 8)
  // gives seven zero bytes and then 05.
  Raw& be(std::uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) u8(static_cast<int>((v >> (8 * i)) & 0xFF));
    return *this;
  }
  // The cast to uint16_t keeps the two's complement bits of a negative value, so i16(-1) writes FF
  // FF and i16(65535) writes the same bytes.
  Raw& i16(int v) { return be(static_cast<std::uint16_t>(v), 2); }
  // Takes a 64-bit argument so both -2147483648LL and 0x7FFFFFFF can be passed without a narrowing
  // warning. The cast to uint32_t then gives their 32-bit form: i32(-5) writes FF FF FF FB.
  Raw& i32(std::int64_t v) { return be(static_cast<std::uint32_t>(v), 4); }
  // Writes a 16-bit length followed by the bytes exactly as given, with no modified UTF-8
  // conversion. This lets tests put any byte sequence into names and strings, such as the
  // non-ASCII name in the flat compound test.
  Raw& str(std::string_view s) {
    i16(static_cast<int>(s.size()));
    for (char c : s) u8(static_cast<unsigned char>(c));
    return *this;
  }
  // A tag header: id and name.
  Raw& tag(Kind k, std::string_view name) { return u8(static_cast<int>(k)).str(name); }
  // Appends r's bytes `times` times; a count of zero or less appends nothing. Used for deep
  // nesting, for runs of End bytes and for filler array data.
  Raw& repeat(const Raw& r, int times) {
    for (int i = 0; i < times; ++i) b.insert(b.end(), r.b.begin(), r.b.end());
    return *this;
  }
};

// Serves `bytes` to a BufferedReader through a ChunkedSource, in reads of the listed piece sizes.
// The default single piece of kBufferSize delivers the whole document at once; small pieces such
// as {1, 5} force refills in the middle of fields.
std::unique_ptr<BufferedReader> reader_over(const Bytes& bytes,
                                            std::vector<std::size_t> pieces = {kBufferSize}) {
  return std::make_unique<BufferedReader>(
      std::make_unique<testing::ChunkedSource>(bytes, std::move(pieces)));
}

// Decodes with the default DecodeLimits, so the array length and nesting limits apply.
Result<Value> decode_bytes(const Bytes& bytes, std::vector<std::size_t> pieces = {kBufferSize}) {
  auto in = reader_over(bytes, std::move(pieces));
  return decode(*in);
}

// One byte per listed value, for byte-exact expectations written as hex.
Bytes hex(std::initializer_list<int> v) {
  Bytes out;
  for (int x : v) out.push_back(static_cast<std::byte>(x));
  return out;
}

// Builds a std::string from raw byte values, including 0x00 and bytes above 0x7F that would be
// awkward in a literal. For example, str_of({'a', 0xC0, 0x80, 'b'}) is a 4-char string.
std::string str_of(std::initializer_list<int> v) {
  std::string s;
  for (int x : v) s.push_back(static_cast<char>(x));
  return s;
}

// A list's element kind is given explicitly because an empty list cannot take it from its
// elements. The encoder checks that the elements match it (see the "element kind" case).
Value list_of(Kind k, std::vector<Value> values) {
  return Value::of_list(List{k, std::move(values)});
}

// A document holding every kind, with edge values and nesting.
Value every_kind_document() {
  // Nested compound reused below, both as a root entry and as a list element, so equality and
  // copying must cover repeated subtrees.
  Compound inner;
  inner.set("s", Value::of_string("inner"));
  inner.set("empty", Value::of_compound({}));

  Compound root;
  // Each scalar is set to its minimum, so sign handling and big-endian order are exercised at
  // their extremes.
  root.set("byte", Value::of_byte(-128));
  root.set("short", Value::of_short(-32768));
  root.set("int", Value::of_int(std::numeric_limits<std::int32_t>::min()));
  root.set("long", Value::of_long(std::numeric_limits<std::int64_t>::min()));
  // Neither this NaN with payload bits nor the -0.0 on the next line compares equal under ordinary
  // float comparison; the token test checks them bit for bit.
  root.set("float", Value::of_float(std::bit_cast<float>(0x7FC00001u)));  // a NaN with payload
  root.set("double", Value::of_double(-0.0));
  root.set("bytes", Value::of_byte_array({-1, 0, 127}));
  // The explicit length of 13 keeps the embedded NUL: 3 bytes for "nul", 1 for the NUL, 5 for "
  // and ", and 4 for the four-byte sequence. The NUL must come back from modified UTF-8 (C0 80),
  // and the four-byte sequence from a surrogate pair.
  root.set("string", Value::of_string(std::string("nul\0 and \xF0\x9F\x98\x80", 13)));
  root.set("ints", Value::of_int_array({1, -2, 0x12345678}));
  root.set("longs", Value::of_long_array({std::numeric_limits<std::int64_t>::max(), -1}));
  root.set("compound", Value::of_compound(inner));
  // An empty list of End is the only legal list of End; one with elements is refused on both
  // encode and decode.
  root.set("empty_list", list_of(Kind::End, {}));
  root.set("shorts", list_of(Kind::Short, {Value::of_short(1), Value::of_short(-1)}));
  root.set("doubles", list_of(Kind::Double, {Value::of_double(1.5)}));
  root.set("compounds",
           list_of(Kind::Compound, {Value::of_compound(inner), Value::of_compound({})}));
  // Lists of lists with differing element kinds (Int and End) check that each inner list keeps its
  // own element kind.
  root.set("lists",
           list_of(Kind::List, {list_of(Kind::Int, {Value::of_int(7)}), list_of(Kind::End, {})}));
  root.set("strings", list_of(Kind::String, {Value::of_string(""), Value::of_string("é")}));
  root.set("arrays",
           list_of(Kind::LongArray, {Value::of_long_array({}), Value::of_long_array({5})}));
  // The root is a Compound holding 18 entries, covering every kind.
  return Value::of_compound(std::move(root));
}

// ---------------------------------------------------------------------------
// Value tree

TEST(NbtValue, CompoundKeepsOrderAndReplacesInPlace) {
  // Insertion order is kept: setting "b" again replaces its value in place, so "b" stays first and
  // the size stays 2.
  Compound c;
  c.set("b", Value::of_int(1));
  c.set("a", Value::of_short(2));
  c.set("b", Value::of_string("x"));
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c.begin()->name, "b");
  EXPECT_EQ(c.find("b")->as_string(), "x");
  // get<K> returns a pointer that is null when the name is absent or holds another kind, hence the
  // check before the dereference.
  EXPECT_EQ(c.get<Kind::Short>("a") ? *c.get<Kind::Short>("a") : 0, 2);
  // Kinds are exact: a Short is not an Int.
  EXPECT_EQ(c.get<Kind::Int>("a"), nullptr);
  EXPECT_EQ(c.find("missing"), nullptr);
}

TEST(NbtValue, LargeCompoundLooksUpEveryName) {
  Compound c;
  // 2000 entries, which is enough for lookups to go through the compound's hash index rather than
  // a short scan.
  for (int i = 0; i < 2000; ++i) c.set("k" + std::to_string(i), Value::of_int(i));
  c.set("k5", Value::of_int(-5));  // replaced through the hash index
  ASSERT_EQ(c.size(), 2000u);
  for (int i = 0; i < 2000; ++i) {
    const std::int32_t* v = c.get<Kind::Int>("k" + std::to_string(i));
    ASSERT_NE(v, nullptr) << i;
    EXPECT_EQ(*v, i == 5 ? -5 : i);
  }
  // k0..k1999 were inserted, so k2000 is absent.
  EXPECT_FALSE(c.contains("k2000"));
  int i = 0;
  // Iteration follows insertion order even after k5's value was replaced.
  for (const Entry& e : c) EXPECT_EQ(e.name, "k" + std::to_string(i++));
}

// Names chosen to share a slot under an unkeyed hash (here the standard
// library's, as the index once used) are spread by the index's keyed one.
TEST(NbtValue, NamesCollidingUnderAFixedHashAreSpread) {
  // Slots are the low 10 bits of a hash, giving 1024 of them.
  constexpr std::size_t kMask = 1023;
  std::vector<std::string> names;
  std::set<std::size_t> fixed_slots, keyed_slots;
  // Candidates n0, n1, ... are kept only when std::hash puts them in slot 0. Collecting 300 takes
  // about 300 × 1024 candidates on average.
  for (std::uint64_t i = 0; names.size() < 300; ++i) {
    std::string name = "n" + std::to_string(i);
    if ((std::hash<std::string_view>{}(name)&kMask) != 0) continue;
    fixed_slots.insert(std::hash<std::string_view>{}(name)&kMask);
    // The same names are placed by the compound's own name_hash, which this test expects to spread
    // them.
    keyed_slots.insert(name_hash(name) & kMask);
    names.push_back(std::move(name));
  }
  // Confirms the selection: every chosen name shares one slot under std::hash.
  ASSERT_EQ(fixed_slots.size(), 1u);
  // 300 names over 1024 slots at random take about 261 of them.
  EXPECT_GT(keyed_slots.size(), 200u);
  // Whatever the slot distribution, every one of the 300 colliding names must still be found with
  // its own value.
  Compound c;
  for (std::size_t i = 0; i < names.size(); ++i)
    c.set(names[i], Value::of_int(static_cast<std::int32_t>(i)));
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::int32_t* v = c.get<Kind::Int>(names[i]);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(*v, static_cast<std::int32_t>(i));
  }
}

TEST(NbtValue, CopiesAreDeep) {
  // The deep copy must include nested compounds and lists.
  Value a = every_kind_document();
  Value b = a;
  EXPECT_EQ(a, b);
  // Changes a compound nested inside b. If copies shared subtrees, a would change too.
  b.as_compound().find("compound")->as_compound().set("s", Value::of_string("changed"));
  EXPECT_NE(a, b);
  // a's nested "s" is still "inner", which has 5 characters.
  EXPECT_EQ(a.as_compound().find("compound")->as_compound().get<Kind::String>("s")->size(), 5u);
}

// ---------------------------------------------------------------------------
// Tree encode and decode

TEST(NbtCodec, EveryKindRoundTrips) {
  const Value doc = every_kind_document();
  // Encoded with a non-empty root name, so decode_named must return that name too.
  const Bytes bytes = encoded(doc, "root name");
  // Odd piece sizes make every field straddle the buffer's refills.
  for (auto pieces : {std::vector<std::size_t>{kBufferSize}, std::vector<std::size_t>{1, 3, 7}}) {
    auto in = reader_over(bytes, pieces);
    // decode_named returns the root's name as well as its value.
    auto back = decode_named(*in);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(back->name, "root name");
    EXPECT_EQ(back->value, doc);
  }
}

TEST(NbtCodec, SmallDocumentHasExactBytes) {
  Compound c;
  c.set("a", Value::of_short(1));
  c.set("b", list_of(Kind::Int, {Value::of_int(2), Value::of_int(-3)}));
  // The NUL encodes as C0 80, so the string "h\0" has a length prefix of 3 in the bytes below.
  c.set("c", Value::of_string(std::string("h\0", 2)));
  // An empty List of End is written as element id 00 and count 00 00 00 00.
  c.set("l", list_of(Kind::End, {}));
  const Bytes expected = hex({
      0x0A, 0x00, 0x01, 'r',                                 // root compound "r"
      0x02, 0x00, 0x01, 'a',  0x00, 0x01,                    // Short a = 1
      0x09, 0x00, 0x01, 'b',  0x03, 0x00, 0x00, 0x00, 0x02,  // List b of 2 Int
      0x00, 0x00, 0x00, 0x02, 0xFF, 0xFF, 0xFF, 0xFD,        //   2, -3
      0x08, 0x00, 0x01, 'c',  0x00, 0x03, 'h',  0xC0, 0x80,  // String c = "h\0"
      0x09, 0x00, 0x01, 'l',  0x00, 0x00, 0x00, 0x00, 0x00,  // empty List of End
      0x00,                                                  // end of root
  });
  // The tree encoder writes entries in insertion order, so a, b, c, l appear in the order set
  // above.
  EXPECT_EQ(encoded(Value::of_compound(c), "r"), expected);

  // The streaming writer produces the same bytes.
  Bytes streamed;
  {
    BufferedWriter out(std::make_unique<VectorSink>(streamed));
    Writer w(out);
    ASSERT_TRUE(w.begin_compound("r"));
    ASSERT_TRUE(w.write_short("a", 1));
    // The streaming writer needs each list's element kind and count up front, because they precede
    // the elements in the bytes.
    ASSERT_TRUE(w.begin_list("b", Kind::Int, 2));
    ASSERT_TRUE(w.write_int(2));
    ASSERT_TRUE(w.write_int(-3));
    ASSERT_TRUE(w.end_list());
    ASSERT_TRUE(w.write_string("c", std::string_view("h\0", 2)));
    ASSERT_TRUE(w.begin_list("l", Kind::End, 0));
    ASSERT_TRUE(w.end_list());
    // The document is not complete until the root compound is closed, even though every entry has
    // been written.
    EXPECT_FALSE(w.complete());
    ASSERT_TRUE(w.end_compound());
    EXPECT_TRUE(w.complete());
    // Flushing is required: without it, bytes still held in the BufferedWriter's buffer would be
    // missing from `streamed`.
    ASSERT_TRUE(out.flush());
  }
  EXPECT_EQ(streamed, expected);
}

TEST(NbtCodec, DecodeStopsAfterTheRoot) {
  // An empty compound named "x", followed by one byte that is not part of the document.
  Bytes bytes = encoded(Value::of_compound({}), "x");
  bytes.push_back(std::byte{0x5A});
  auto in = reader_over(bytes);
  auto root = decode_named(*in);
  ASSERT_TRUE(root) << root.error().message;
  EXPECT_EQ(root->name, "x");
  // The extra byte is read next from the same reader, so decoding consumed nothing past the root's
  // closing End byte.
  auto next = in->read_byte();
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, 0x5A);
}

TEST(NbtCodec, RootOfAnotherKindIsReturnedAsIs) {
  // A root Int with an empty name and value 7. Roots other than compounds are accepted.
  auto v = decode_bytes(Raw().tag(Kind::Int, "").i32(7).b);
  ASSERT_TRUE(v) << v.error().message;
  ASSERT_TRUE(v->is(Kind::Int));
  EXPECT_EQ(v->as_int(), 7);
}

TEST(NbtCodec, RepeatedNameKeepsLastValue) {
  // Int "a" = 1 is followed by Short "a" = 2 in the same compound. The second replaces the first,
  // including its kind, so size is 1 and a Short is found.
  auto v = decode_bytes(Raw()
                            .tag(Kind::Compound, "")
                            .tag(Kind::Int, "a")
                            .i32(1)
                            .tag(Kind::Short, "a")
                            .i16(2)
                            .u8(0)
                            .b);
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_EQ(v->as_compound().size(), 1u);
  EXPECT_EQ(*v->as_compound().get<Kind::Short>("a"), 2);
}

TEST(NbtCodec, ArrayLengthLimitHoldsUnlessRaised) {
  // kMaxLength elements is 10000000 according to the message below. An array of exactly that
  // length must pass the default limit.
  ByteArray at_limit(static_cast<std::size_t>(kMaxLength));
  // Every 4093rd byte is set to the low byte of its index, so the array is not uniform and a
  // decoding offset error would show.
  for (std::size_t i = 0; i < at_limit.size(); i += 4093) at_limit[i] = static_cast<std::int8_t>(i);
  Compound c;
  c.set("big", Value::of_byte_array(at_limit));
  // 300000 ints, 1.2 MB of data, decoded alongside the large byte array.
  c.set("ints", Value::of_int_array(IntArray(300000, 0x01020304)));
  const Value doc = Value::of_compound(std::move(c));
  auto back = decode_bytes(encoded(doc));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, doc);

  // One element more gives 10000001, one past the limit.
  at_limit.push_back(1);
  Compound over;
  over.set("big", Value::of_byte_array(std::move(at_limit)));
  const Value over_doc = Value::of_compound(std::move(over));
  const Bytes bytes = encoded(over_doc);
  auto refused = decode_bytes(bytes);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "byte array too long: 10000001 elements (at most 10000000)");
  auto in = reader_over(bytes);
  // Raising max_array_length by one accepts the same bytes, so the limit is the only reason for
  // the refusal above.
  auto raised = decode(*in, DecodeLimits{.max_array_length = kMaxLength + 1});
  ASSERT_TRUE(raised) << raised.error().message;
  EXPECT_EQ(*raised, over_doc);
}

// Compounds nested `levels` deep, the root included.
Value nested(std::size_t levels) {
  Value v = Value::of_compound({});
  for (std::size_t i = 1; i < levels; ++i) {
    Compound c;
    c.set("x", std::move(v));
    v = Value::of_compound(std::move(c));
  }
  return v;
}

TEST(NbtCodec, NestingLimitIsTheSameBothWays) {
  // kMaxDepth levels (512, per the message below), root included, are accepted.
  const Value deepest = nested(kMaxDepth);
  auto back = decode_bytes(encoded(deepest));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, deepest);

  // A root compound plus kMaxDepth compounds named "x" makes kMaxDepth + 1 levels.
  Raw one_more = Raw().tag(Kind::Compound, "");
  one_more.repeat(Raw().tag(Kind::Compound, "x"), static_cast<int>(kMaxDepth));
  // kMaxDepth + 1 End bytes close every level. The document is well formed, so only its depth can
  // be refused.
  one_more.repeat(Raw().u8(0), static_cast<int>(kMaxDepth) + 1);
  auto refused = decode_bytes(one_more.b);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "nesting too deep (more than 512 levels)");
}

struct EncodeFailure {
  const char* what;
  Value root;
  const char* message;
};

TEST(NbtCodec, EncoderRefusesWhatItCannotWrite) {
  // One level past the decoder's limit. The encoder refuses it with the same message.
  Value deep = nested(kMaxDepth + 1);
  Compound wrong_kind;
  wrong_kind.set("l", list_of(Kind::Int, {Value::of_int(1), Value::of_short(2)}));
  Compound end_elements;
  end_elements.set("l", list_of(Kind::End, {Value()}));
  Compound long_string;
  // Each NUL takes two bytes in modified UTF-8, so 32768 NULs need 65536, one more than the 16-bit
  // length allows.
  long_string.set("s", Value::of_string(std::string(32768, '\0')));  // 65536 bytes once encoded
  Compound bad_utf8;
  // A lone 0xFF byte is never valid UTF-8; the message reports its offset, 0.
  bad_utf8.set("s", Value::of_string("\xFF"));
  const EncodeFailure cases[] = {
      {"End root", Value(), "the root cannot be an End tag"},
      {"too deep", deep, "nesting too deep (more than 512 levels)"},
      {"element kind", Value::of_compound(wrong_kind), "list of Int holds a Short"},
      {"End elements", Value::of_compound(end_elements), "list of End tags has 1 elements"},
      {"long string", Value::of_compound(long_string),
       "string too long: 65536 bytes in modified UTF-8 (at most 65535)"},
      {"bad UTF-8", Value::of_compound(bad_utf8), "string is not valid UTF-8 (at byte 0)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The output starts with two bytes already in it. A failed encode must leave them and append
    // nothing, so no partial document remains.
    Bytes out = hex({1, 2});
    auto r = encode(c.root, "", out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(out, hex({1, 2}));  // left as it was
  }
}

// ---------------------------------------------------------------------------
// Modified UTF-8

struct StringCase {
  const char* what;
  std::string utf8;
  std::string mutf8;
};

TEST(NbtString, ConvertsBothWays) {
  // Standard UTF-8 in the first column, modified UTF-8 in the second. Only NUL and code points
  // above U+FFFF differ: NUL becomes C0 80, and a four-byte sequence becomes a surrogate pair of
  // two three-byte sequences (4 bytes to 6).
  const StringCase cases[] = {
      {"empty", "", ""},
      {"ascii", "minecraft:stone", "minecraft:stone"},
      {"NUL", std::string("a\0b", 3), str_of({'a', 0xC0, 0x80, 'b'})},
      {"two-byte", "\xC3\xA9", "\xC3\xA9"},
      {"three-byte", "\xE2\x82\xAC", "\xE2\x82\xAC"},
      {"supplementary", "\xF0\x9F\x98\x80", str_of({0xED, 0xA0, 0xBD, 0xED, 0xB8, 0x80})},
      {"last code point", "\xF4\x8F\xBF\xBF", str_of({0xED, 0xAF, 0xBF, 0xED, 0xBF, 0xBF})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string m;
    ASSERT_TRUE(utf8_to_mutf8(c.utf8, m));
    EXPECT_EQ(m, c.mutf8);
    EXPECT_EQ(mutf8_to_utf8(c.mutf8), c.utf8);
    // And through a whole document.
    Compound doc;
    // The same text is used as a name and as a value, so both go through the conversion when
    // encoding and decoding.
    doc.set(c.utf8, Value::of_string(c.utf8));
    auto back = decode_bytes(encoded(Value::of_compound(doc)));
    ASSERT_TRUE(back) << back.error().message;
    // The decoded compound is searched by the original UTF-8 name, so a name that came back in
    // another form would not be found.
    EXPECT_EQ(*back->as_compound().get<Kind::String>(c.utf8), c.utf8);
  }
}

TEST(NbtString, MalformedInputDecodesToValidUtf8) {
  const std::string fffd = "\xEF\xBF\xBD";
  // Decoding never fails. Malformed units become U+FFFD (EF BF BD), one per bad byte or lone
  // surrogate, so a truncated three-byte lead of 2 bytes yields two. Forms with one clear reading
  // are accepted: a standard four-byte sequence up to U+10FFFF, a raw zero byte and an overlong
  // two-byte sequence (C1 81 read as 'A').
  const StringCase cases[] = {
      {"lone high surrogate", "a" + fffd + "b", str_of({'a', 0xED, 0xA0, 0x80, 'b'})},
      {"lone low surrogate", fffd, str_of({0xED, 0xB0, 0x80})},
      {"swapped pair", fffd + fffd, str_of({0xED, 0xB0, 0x80, 0xED, 0xA0, 0x80})},
      {"truncated two-byte", "x" + fffd, str_of({'x', 0xC3})},
      {"truncated three-byte", fffd + fffd, str_of({0xE2, 0x82})},
      {"stray continuation", fffd + "a", str_of({0x80, 'a'})},
      {"invalid lead", fffd, str_of({0xFF})},
      {"standard four-byte kept", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"four-byte above U+10FFFF", fffd + fffd + fffd + fffd, str_of({0xF4, 0x90, 0x80, 0x80})},
      {"raw zero read as NUL", std::string("\0", 1), std::string("\0", 1)},
      {"overlong two-byte read by value", "A", str_of({0xC1, 0x81})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(mutf8_to_utf8(c.mutf8), c.utf8);
  }
}

TEST(NbtString, EncoderRejectsInvalidUtf8) {
  // The encoder, unlike the decoder, refuses every form that is not strict UTF-8, including the
  // overlong NUL that it writes itself in modified UTF-8.
  const std::string bad[] = {
      "\xFF",
      "\x80",
      "\xC3",
      "\xC0\x80" /* overlong NUL */,
      "\xED\xA0\x80" /* surrogate */,
      "\xF4\x90\x80\x80" /* above U+10FFFF */,
      "\xE0\x80\x80" /* overlong */,
  };
  for (const auto& s : bad) {
    std::string out;
    // The "ok" prefix puts each bad sequence after valid text, so detection cannot depend on it
    // being at the start.
    EXPECT_FALSE(utf8_to_mutf8("ok" + s, out)) << ::testing::PrintToString(s);
  }
}

TEST(NbtString, LengthLimitCountsEncodedBytes) {
  std::string euros;
  // 21845 three-byte characters are exactly 65535 bytes, the largest length that fits.
  for (int i = 0; i < 21845; ++i) euros += "\xE2\x82\xAC";
  struct Case {
    std::string text;
    bool fits;
  };
  // The limit counts modified UTF-8 bytes, not std::string size. A std::string of 32768 NULs is
  // refused (65536 encoded) while one of 65535 'a' fits.
  const Case cases[] = {
      {std::string(65535, 'a'), true},
      {std::string(65536, 'a'), false},
      {euros, true},                      // 65535 bytes
      {euros + "\xC3\xA9", false},        // 65537 bytes
      {std::string(32767, '\0'), true},   // 65534 bytes
      {std::string(32768, '\0'), false},  // 65536 bytes
  };
  for (const auto& c : cases) {
    // The trace shows the std::string size, which differs from the encoded size in the euro and
    // NUL cases.
    SCOPED_TRACE(c.text.size());
    Bytes streamed;
    BufferedWriter out(std::make_unique<VectorSink>(streamed));
    Writer w(out);
    ASSERT_TRUE(w.begin_compound(""));
    auto r = w.write_string("s", c.text);
    // write_string must succeed exactly for the cases that fit.
    ASSERT_EQ(r.has_value(), c.fits);
    if (c.fits) {
      ASSERT_TRUE(w.end_compound());
      ASSERT_TRUE(out.flush());
      auto back = decode_bytes(streamed);
      ASSERT_TRUE(back) << back.error().message;
      EXPECT_EQ(*back->as_compound().get<Kind::String>("s"), c.text);
    } else {
      // rfind with position 0 checks that the message starts with this prefix; the byte count that
      // follows varies by case.
      EXPECT_EQ(r.error().message.rfind("string too long: ", 0), 0u) << r.error().message;
    }
  }
}

// ---------------------------------------------------------------------------
// Hostile input

struct Hostile {
  const char* what;
  Bytes bytes;
  const char* message;
};

std::vector<Hostile> hostile_inputs() {
  // Each repetition declares a list of Lists (kind 9) with one element. This gives 100000 levels
  // in a few hundred kilobytes, and the error must come long before the end of the data.
  Raw deep_lists = Raw().tag(Kind::List, "");
  deep_lists.repeat(Raw().u8(9).i32(1), 100000);
  // 100000 compound headers with empty names, never closed.
  Raw deep_compounds = Raw().tag(Kind::Compound, "");
  deep_compounds.repeat(Raw().tag(Kind::Compound, ""), 100000);
  // Each case copies this root header with Raw(root) and appends its own bytes, so the cases do
  // not affect each other.
  const Raw root = Raw().tag(Kind::Compound, "");
  return {
      {"unknown root id", Raw().u8(13).b, "unknown tag id 13"},
      {"unknown entry id", Raw(root).u8(200).str("x").b, "unknown tag id 200"},
      {"unknown list kind", Raw(root).tag(Kind::List, "l").u8(77).i32(1).b, "unknown tag id 77"},
      {"End root", Raw().u8(0).b, "root tag is End"},
      {"huge byte array", Raw(root).tag(Kind::ByteArray, "a").i32(0x7FFFFFFF).u8(1).b,
       "byte array too long: 2147483647 elements (at most 10000000)"},
      {"huge list", Raw(root).tag(Kind::List, "l").u8(1).i32(kMaxLength + 1).b,
       "list too long: 10000001 elements (at most 10000000)"},
      {"negative list", Raw(root).tag(Kind::List, "l").u8(1).i32(-1).b,
       "list has negative length -1"},
      {"negative byte array", Raw(root).tag(Kind::ByteArray, "a").i32(-5).b,
       "byte array has negative length -5"},
      {"negative int array", Raw(root).tag(Kind::IntArray, "a").i32(-2147483648LL).b,
       "int array has negative length -2147483648"},
      {"negative long array", Raw(root).tag(Kind::LongArray, "a").i32(-1).b,
       "long array has negative length -1"},
      {"elements of End", Raw(root).tag(Kind::List, "l").u8(0).i32(3).b,
       "list of End tags has 3 elements"},
      {"deep lists", deep_lists.b, "nesting too deep (more than 512 levels)"},
      {"deep compounds", deep_compounds.b, "nesting too deep (more than 512 levels)"},
      // Declared sizes far beyond the bytes present.
      {"long array missing data", Raw(root).tag(Kind::LongArray, "a").i32(kMaxLength).i32(1).b,
       "unexpected end of data"},
      {"list of compounds missing data", Raw(root).tag(Kind::List, "l").u8(10).i32(kMaxLength).b,
       "unexpected end of data"},
      {"list of longs missing data", Raw(root).tag(Kind::List, "l").u8(4).i32(kMaxLength).b,
       "unexpected end of data"},
      {"string missing data", Raw(root).tag(Kind::String, "s").i16(65535).u8('a').b,
       "unexpected end of data"},
      {"empty input", Bytes{}, "unexpected end of data"},
  };
}

TEST(NbtHostile, DecoderFailsWithClearErrors) {
  for (const auto& c : hostile_inputs()) {
    SCOPED_TRACE(c.what);
    // Every hostile input must give an error value with the exact message, rather than a crash or
    // a success.
    auto v = decode_bytes(c.bytes);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message, c.message);
  }
}

TEST(NbtHostile, TokenReaderFailsWithClearErrors) {
  for (const auto& c : hostile_inputs()) {
    SCOPED_TRACE(c.what);
    auto in = reader_over(c.bytes);
    TokenReader tr(*in);
    Token t;
    TokenResult<void> r;
    // The count caps the loop at a million tokens. A reader that never failed would end the loop
    // with r still successful, and the assertion below would report it.
    int tokens = 0;
    while ((r = tr.next(t)) && ++tokens < 1000000) {
    }
    ASSERT_FALSE(r);
    // An empty input is a clean end for the token reader.
    const std::string expected = c.bytes.empty() ? "end of input" : c.message;
    EXPECT_EQ(r.error().message, expected);
    // end_of_input is set only when input runs out, cleanly or mid-document. Limit and id errors
    // must not set it, so callers can tell the two apart.
    EXPECT_EQ(r.error().end_of_input,
              expected == "end of input" || expected == "unexpected end of data");
  }
}

// Records the largest read the decoder asks for, which is the size of the
// buffer it allocated for an array before the data arrived.
class SpySource final : public ByteSource {
 public:
  SpySource(Bytes data, std::size_t& largest) : data_(std::move(data)), largest_(largest) {}
  // Records each request size, then serves up to that much of the remaining data. At the end, n is
  // 0.
  Result<std::size_t> read(std::span<std::byte> out) override {
    largest_ = std::max(largest_, out.size());
    std::size_t n = std::min(out.size(), data_.size() - pos_);
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(pos_), n, out.begin());
    pos_ += n;
    return n;
  }

 private:
  Bytes data_;
  std::size_t pos_ = 0;
  // A reference to the test's variable, so the value can be read after the BufferedReader takes
  // ownership of the source.
  std::size_t& largest_;
};

TEST(NbtHostile, ForgedArrayLengthDoesNotAllocateItsDeclaredSize) {
  // 80 MB declared, 8 KB present.
  Raw doc = Raw().tag(Kind::Compound, "").tag(Kind::LongArray, "a").i32(kMaxLength);
  doc.repeat(Raw().be(0, 8), 1024);
  std::size_t largest = 0;
  BufferedReader in(std::make_unique<SpySource>(doc.b, largest));
  auto v = decode(in);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message, "unexpected end of data");
  // No read asks for more than 1 MiB. Data for a long array is requested in bounded pieces rather
  // than in one read of the declared size.
  EXPECT_LE(largest, std::size_t{1} << 20);

  largest = 0;
  BufferedReader in2(std::make_unique<SpySource>(doc.b, largest));
  TokenReader tr(in2);
  Token t;
  // The first token is the root CompoundStart. The second is the long array, which fails on
  // truncation.
  ASSERT_TRUE(tr.next(t));
  auto r = tr.next(t);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().end_of_input);
  EXPECT_LE(largest, std::size_t{1} << 20);
}

TEST(NbtHostile, EveryTruncationFails) {
  // Every strict prefix, including the empty one, is cut somewhere inside the document.
  const Bytes bytes = encoded(every_kind_document(), "root");
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    SCOPED_TRACE(n);
    const Bytes cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    // Pieces of 1 and 5 bytes, and of 2 and 9 for the token reader below, put the cut at varied
    // points relative to buffer refills.
    auto v = decode_bytes(cut, {1, 5});
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message, "unexpected end of data");

    auto in = reader_over(cut, {2, 9});
    TokenReader tr(*in);
    Token t;
    TokenResult<void> r;
    while ((r = tr.next(t))) {
    }
    // The loop ends only on an error. Every prefix must end in end_of_input, including n = 0,
    // which the token reader reports as "end of input".
    EXPECT_TRUE(r.error().end_of_input) << r.error().message;
  }
}

// Entries a reader does not keep are skipped, through a fast walk over the
// buffered bytes when they lie there: every input must still fail exactly as
// when it is kept, whether it arrives whole or a few bytes at a time.
TEST(NbtHostile, SkippedEntriesFailAsKeptOnes) {
  // No root entry of any input here is named "kept", so the filtered decode skips every entry of
  // the root.
  static constexpr std::string_view kNone[] = {"kept"};
  DecodeLimits filtered;
  filtered.root_keys = kNone;
  std::vector<Bytes> inputs;
  for (const auto& c : hostile_inputs()) inputs.push_back(c.bytes);
  const Bytes whole = encoded(every_kind_document(), "root");
  // n runs up to whole.size(), so the complete document is included and must succeed both ways.
  for (std::size_t n = 0; n <= whole.size(); ++n)
    inputs.emplace_back(whole.begin(), whole.begin() + n);
  for (std::size_t i = 0; i < whole.size(); ++i) {
    // Each byte is replaced by eight values, giving 8 × whole.size() variants. Some give other
    // valid documents and others errors.
    for (const int v : {0x00, 0x01, 0x09, 0x0A, 0x0D, 0x7F, 0x80, 0xFF}) {
      Bytes flipped = whole;
      flipped[i] = static_cast<std::byte>(v);
      inputs.push_back(std::move(flipped));
    }
  }
  // Deep nesting inside a skipped entry, on both sides of the limit.
  for (const int levels : {30, 40, 510, 511, 600}) {
    Raw deep = Raw().tag(Kind::Compound, "").tag(Kind::Compound, "skipped");
    deep.repeat(Raw().tag(Kind::Compound, "c"), levels);
    // levels + 2 End bytes close every compound.
    deep.repeat(Raw().u8(0), levels + 2);
    inputs.push_back(deep.b);
  }
  for (std::size_t k = 0; k < inputs.size(); ++k) {
    SCOPED_TRACE(k);
    auto kept = decode_bytes(inputs[k]);
    for (const std::vector<std::size_t>& pieces :
         {std::vector<std::size_t>{kBufferSize}, std::vector<std::size_t>{1, 5}}) {
      auto in = reader_over(inputs[k], pieces);
      auto skipped = decode(*in, filtered);
      // Skipping must succeed exactly when keeping does, and fail with the same message, for both
      // piece patterns.
      ASSERT_EQ(skipped.has_value(), kept.has_value());
      if (!kept) {
        EXPECT_EQ(skipped.error().message, kept.error().message);
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Token reader

struct Expected {
  TokenType type;
  Kind kind;
  const char* name;         // nullptr: unnamed
  // Checked only for ListStart and for Short or Int values; other tokens leave it at 0.
  std::int64_t number = 0;  // Short/Int payload, or a list's count
  Kind element_kind = Kind::End;
};

TEST(NbtTokens, SmallDocumentGivesExpectedSequence) {
  Compound inner;
  inner.set("d", Value::of_string("x"));
  Compound doc;
  doc.set("a", Value::of_short(-2));
  doc.set("b", list_of(Kind::Int, {Value::of_int(2), Value::of_int(3)}));
  doc.set("c", Value::of_compound(inner));
  doc.set("e", Value::of_int_array({1, 2}));
  doc.set("f", list_of(Kind::End, {}));
  doc.set("g", list_of(Kind::Compound, {Value::of_compound({})}));
  Bytes bytes = encoded(Value::of_compound(doc), "r");
  // Must not be read by the token reader; it is checked after the document.
  bytes.push_back(std::byte{0x42});  // not part of the document

  using T = TokenType;
  const Expected expected[] = {
      {T::CompoundStart, Kind::Compound, "r"},
      {T::Value, Kind::Short, "a", -2},
      {T::ListStart, Kind::List, "b", 2, Kind::Int},
      {T::Value, Kind::Int, nullptr, 2},
      {T::Value, Kind::Int, nullptr, 3},
      {T::ListEnd, Kind::List, nullptr},
      {T::CompoundStart, Kind::Compound, "c"},
      {T::Value, Kind::String, "d"},
      {T::CompoundEnd, Kind::Compound, nullptr},
      {T::Value, Kind::IntArray, "e"},
      {T::ListStart, Kind::List, "f", 0, Kind::End},
      {T::ListEnd, Kind::List, nullptr},
      {T::ListStart, Kind::List, "g", 1, Kind::Compound},
      {T::CompoundStart, Kind::Compound, nullptr},
      {T::CompoundEnd, Kind::Compound, nullptr},
      {T::ListEnd, Kind::List, nullptr},
      {T::CompoundEnd, Kind::Compound, nullptr},
  };
  // Reads of 3 bytes make most headers and payloads span buffer refills.
  auto in = reader_over(bytes, {3});
  TokenReader tr(*in);
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(i);
    const Expected& e = expected[i];
    auto t = tr.next();
    ASSERT_TRUE(t) << t.error().message;
    EXPECT_EQ(t->type, e.type);
    EXPECT_EQ(t->kind, e.kind);
    EXPECT_EQ(t->has_name, e.name != nullptr);
    // Unnamed tokens report an empty name along with has_name false.
    EXPECT_EQ(t->name, e.name ? e.name : "");
    if (e.type == T::ListStart) {
      EXPECT_EQ(t->count, e.number);
      EXPECT_EQ(t->element_kind, e.element_kind);
    }
    if (t->is_value(Kind::Short) || t->is_value(Kind::Int)) {
      EXPECT_EQ(t->integer, e.number);
    }
    if (t->is_value(Kind::String)) {
      EXPECT_EQ(t->text, "x");
    }
    if (t->is_value(Kind::IntArray)) {
      EXPECT_EQ(t->ints, (IntArray{1, 2}));
    }
  }
  // Depth returns to 0 once the root compound has closed.
  EXPECT_EQ(tr.depth(), 0u);
  // The document is over: the end of input, every time, and nothing more read.
  for (int i = 0; i < 2; ++i) {
    auto t = tr.next();
    ASSERT_FALSE(t);
    EXPECT_TRUE(t.error().end_of_input);
    EXPECT_EQ(t.error().message, "end of input");
  }
  // The trailing 0x42 is still the next byte, so finishing the document consumed nothing past it.
  auto after = in->read_byte();
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, 0x42);
}

TEST(NbtTokens, ScalarPayloadsKeepTheirKindAndValue) {
  Value doc = every_kind_document();
  const Bytes bytes = encoded(doc);
  auto in = reader_over(bytes);
  TokenReader tr(*in);
  // Reusing one Token means fields from an earlier token may still be set, so each case reads only
  // the field for its kind.
  Token t;  // reused for every token
  const Compound& c = doc.as_compound();
  int seen = 0;
  while (tr.next(t)) {
    // Only named Value tokens directly in the root are compared, at depth 1 after the root's
    // CompoundStart. Compounds and lists give Start and End tokens, not Value tokens.
    if (t.type != TokenType::Value || !t.has_name || tr.depth() != 1) continue;
    const Value* v = c.find(t.name);
    ASSERT_NE(v, nullptr) << t.name;
    ASSERT_EQ(t.kind, v->kind()) << t.name;
    ++seen;
    switch (t.kind) {
      case Kind::Byte:
        EXPECT_EQ(t.integer, v->as_byte());
        break;
      case Kind::Short:
        EXPECT_EQ(t.integer, v->as_short());
        break;
      case Kind::Int:
        EXPECT_EQ(t.integer, v->as_int());
        break;
      case Kind::Long:
        EXPECT_EQ(t.integer, v->as_long());
        break;
      case Kind::Float:
        // Floats are carried in `real` and cast back, then compared by bit pattern so that the NaN
        // payload and the sign of -0.0 count.
        EXPECT_EQ(std::bit_cast<std::uint32_t>(static_cast<float>(t.real)),
                  std::bit_cast<std::uint32_t>(v->as_float()));
        break;
      case Kind::Double:
        EXPECT_EQ(std::bit_cast<std::uint64_t>(t.real),
                  std::bit_cast<std::uint64_t>(v->as_double()));
        break;
      case Kind::String:
        EXPECT_EQ(t.text, v->as_string());
        break;
      case Kind::ByteArray:
        EXPECT_EQ(t.bytes, v->as_byte_array());
        break;
      case Kind::IntArray:
        EXPECT_EQ(t.ints, v->as_int_array());
        break;
      case Kind::LongArray:
        EXPECT_EQ(t.longs, v->as_long_array());
        break;
      default:
        ADD_FAILURE() << "unexpected kind";
        break;
    }
  }
  // The root holds 10 scalar or array entries: byte, short, int, long, float, double, bytes,
  // string, ints and longs.
  EXPECT_EQ(seen, 10);
}

// Arrays not kept come as their lengths, and the stream goes on after them
// exactly as when they are read; a cut one fails the same way.
TEST(NbtTokens, ArraysNotKeptGiveTheirLengthsOnly) {
  const Bytes whole = encoded(every_kind_document(), "root");
  // The whole document, and cuts at a half and a third that fall inside it.
  for (std::size_t n : {whole.size(), whole.size() / 2, whole.size() / 3}) {
    SCOPED_TRACE(n);
    const Bytes bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n));
    auto kept_in = reader_over(bytes, {3, 7});
    auto passed_in = reader_over(bytes, {3, 7});
    TokenReader kept(*kept_in);
    TokenReader passed(*passed_in);
    // With keep_arrays(false), array Value tokens carry only their length in `count`, and the
    // token sequence must match the reading that keeps arrays.
    passed.keep_arrays(false);
    Token a, b;
    int arrays = 0;
    for (;;) {
      auto ra = kept.next(a);
      auto rb = passed.next(b);
      // Both readers must fail at the same step, with the same message and the same end_of_input
      // flag.
      ASSERT_EQ(ra.has_value(), rb.has_value());
      if (!ra) {
        EXPECT_EQ(ra.error().message, rb.error().message);
        EXPECT_EQ(ra.error().end_of_input, rb.error().end_of_input);
        break;
      }
      ASSERT_EQ(a.type, b.type);
      ASSERT_EQ(a.kind, b.kind);
      EXPECT_EQ(a.name, b.name);
      if (a.is_value(Kind::ByteArray) || a.is_value(Kind::IntArray) ||
          a.is_value(Kind::LongArray)) {
        ++arrays;
        // Array length taken from the kept token's data, compared with the count from the reader
        // that does not keep arrays.
        const std::size_t size = a.kind == Kind::ByteArray  ? a.bytes.size()
                                 : a.kind == Kind::IntArray ? a.ints.size()
                                                            : a.longs.size();
        EXPECT_EQ(static_cast<std::size_t>(b.count), size);
        EXPECT_TRUE(b.bytes.empty() && b.ints.empty() && b.longs.empty());
      }
    }
    if (n == whole.size()) {
      // The whole document has 5 arrays: bytes, ints and longs in the root, plus the two long
      // arrays in "arrays".
      EXPECT_EQ(arrays, 5);
    }
  }
}

TEST(NbtTokens, SourceErrorIsNotEndOfInputAndRepeats) {
  const Bytes bytes = encoded(every_kind_document());
  // The ChunkedSource serves 16-byte reads and is set up to fail partway with the message "disk on
  // fire".
  auto in = std::make_unique<BufferedReader>(std::make_unique<testing::ChunkedSource>(
      bytes, std::vector<std::size_t>{16}, 40, "disk on fire"));
  TokenReader tr(*in);
  Token t;
  TokenResult<void> r;
  while ((r = tr.next(t))) {
  }
  EXPECT_EQ(r.error().message, "disk on fire");
  // A source failure is not end of input, so a caller cannot take it for a truncated or finished
  // document.
  EXPECT_FALSE(r.error().end_of_input);
  // Once failed, the reader repeats the same error rather than resuming.
  auto again = tr.next(t);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "disk on fire");
  EXPECT_FALSE(again.error().end_of_input);
}

// Elements of a list of compounds as (last List of three Ints "pos", last Int
// "state"), read by tokens alone or with `take_flat_compound` wherever it
// takes one; also what ends the reading (a message, or "" for a clean end).
struct FlatReading {
  // Each element as text: "x,y,z state n" with "-" for a missing triple, and " state n" only when
  // an Int "state" was seen.
  std::vector<std::string> elements;
  std::string end;
  // Counts the elements consumed by take_flat_compound rather than token by token.
  int taken_flat = 0;
};

FlatReading read_elements(const Bytes& bytes, std::vector<std::size_t> pieces, bool flat) {
  auto in = reader_over(bytes, std::move(pieces));
  TokenReader tr(*in);
  FlatReading out;
  // Builds the same text for both reading paths, so their element lists can be compared as
  // strings.
  auto describe = [](const FlatCompound& f) {
    std::string d = f.has_triple ? std::to_string(f.triple[0]) + "," + std::to_string(f.triple[1]) +
                                       "," + std::to_string(f.triple[2])
                                 : "-";
    return d + (f.has_named ? " state " + std::to_string(f.named) : "");
  };
  Token t;
  // The depth reported after the list's ListStart. Elements' CompoundStart tokens are one deeper,
  // and lists inside elements two deeper.
  std::size_t list_depth = 0;  // depth of the list of compounds once inside it
  FlatCompound current;
  std::vector<std::int32_t> ints;
  bool in_pos = false;
  for (;;) {
    // Whenever the reader sits directly inside the list, the flat path takes as many elements as
    // take_flat_compound accepts. When it declines, the loop goes on token by token from the same
    // place, which this test expects to give the same result.
    if (flat && list_depth != 0 && tr.depth() == list_depth) {
      FlatCompound f;
      while (tr.take_flat_compound("state", "pos", f)) {
        out.elements.push_back(describe(f));
        ++out.taken_flat;
      }
    }
    auto r = tr.next(t);
    if (!r) {
      // The end is clean only when input ran out with every level closed. A truncation inside the
      // document reports its message.
      out.end = r.error().end_of_input && tr.depth() == 0 ? "" : r.error().message;
      return out;
    }
    const std::size_t d = tr.depth();
    // Only the first list of compounds is followed; list_depth stays set until that list ends.
    if (t.type == TokenType::ListStart && t.element_kind == Kind::Compound && list_depth == 0)
      list_depth = d;
    if (list_depth == 0) continue;
    // A new element starts with no triple and no state.
    if (t.type == TokenType::CompoundStart && d == list_depth + 1) current = {};
    if (t.type == TokenType::ListStart && d == list_depth + 2) {
      ints.clear();
      // A nested list counts as a position only when it is named "pos". Its Ints are collected
      // whatever its name, then dropped at its end if the name did not match.
      in_pos = t.has_name && t.name == "pos";
    }
    // Only unnamed Int elements of that nested list are collected, so a "pos" list of Doubles
    // collects nothing and sets no triple.
    if (t.is_value(Kind::Int) && !t.has_name && d == list_depth + 2) ints.push_back(t.int_value());
    // The triple is set only for a "pos" list of exactly three Ints. A later "pos" replaces an
    // earlier one, and a two-element "pos" sets nothing.
    if (t.type == TokenType::ListEnd && d == list_depth + 1 && in_pos && ints.size() == 3) {
      std::copy(ints.begin(), ints.end(), current.triple);
      current.has_triple = true;
    }
    // Only an Int named "state" directly in the element counts; a Long "state" or a nested one
    // does not.
    if (t.is_value(Kind::Int) && t.has_name && t.name == "state" && d == list_depth + 1) {
      current.named = t.int_value();
      current.has_named = true;
    }
    if (t.type == TokenType::CompoundEnd && d == list_depth)
      out.elements.push_back(describe(current));
    // The list's own ListEnd brings depth back below list_depth, which stops the element tracking.
    if (t.type == TokenType::ListEnd && d == list_depth - 1) list_depth = 0;
  }
}

TEST(NbtTokens, FlatCompoundsReadAsTheirTokens) {
  // Writes a List of three Ints named `name` into r.
  auto ints3 = [](Raw& r, std::string_view name, int a, int b, int c) {
    r.tag(Kind::List, name).u8(static_cast<int>(Kind::Int)).i32(3).i32(a).i32(b).i32(c);
  };
  Raw elements;
  int count = 0;
  // Elements of a list of compounds have no header, so each is its entries followed by an End
  // byte.
  auto element = [&](const std::function<void(Raw&)>& body) {
    body(elements);
    elements.u8(0);
    ++count;
  };
  // The comma operator sequences the two writes in one expression statement.
  element([&](Raw& r) { ints3(r, "pos", 1, 2, 3), r.tag(Kind::Int, "state").i32(5); });
  element([&](Raw& r) { r.tag(Kind::Int, "state").i32(7), ints3(r, "pos", -1, -200000, 3); });
  element([&](Raw& r) { r.tag(Kind::Int, "state").i32(1); });
  element([&](Raw& r) { ints3(r, "pos", 4, 5, 6); });
  // An empty element, described as "-".
  element([](Raw&) {});
  // Taken the general way: two Ints, a block entity, a non-ASCII name, a
  // Long, Doubles.
  element([&](Raw& r) {
    r.tag(Kind::List, "pos").u8(static_cast<int>(Kind::Int)).i32(2).i32(1).i32(2);
  });
  element([&](Raw& r) {
    ints3(r, "pos", 0, 0, 0), r.tag(Kind::Int, "state").i32(3);
    r.tag(Kind::Compound, "nbt").tag(Kind::String, "id").str("minecraft:chest").u8(0);
  });
  // The name is a two-byte sequence in UTF-8, different from "state".
  element([&](Raw& r) { r.tag(Kind::Int, "st\xC3\xA4te").i32(4).tag(Kind::Int, "state").i32(9); });
  element([&](Raw& r) { r.tag(Kind::Long, "state").be(5, 8); });
  element([&](Raw& r) {
    r.tag(Kind::List, "pos").u8(static_cast<int>(Kind::Double)).i32(3).be(0, 8).be(0, 8).be(0, 8);
  });
  // Each name in the other's kind: for the token path to judge.
  element([&](Raw& r) { r.tag(Kind::Int, "pos").i32(1).tag(Kind::Int, "state").i32(2); });
  element([&](Raw& r) { ints3(r, "state", 1, 2, 3), ints3(r, "pos", 1, 1, 1); });
  // Repeated and other names: the last of each counts, as token by token.
  element([&](Raw& r) {
    ints3(r, "a", 4, 5, 6), ints3(r, "pos", 1, 1, 1), r.tag(Kind::Int, "state").i32(2);
    r.tag(Kind::Int, "state").i32(3).tag(Kind::Int, "other").i32(8);
  });
  Raw doc;
  doc.tag(Kind::Compound, "").tag(Kind::Int, "before").i32(1);
  // Twice the element count, since all the elements are written twice below.
  doc.tag(Kind::List, "blocks").u8(static_cast<int>(Kind::Compound)).i32(2 * count);
  doc.repeat(elements, 2);
  // Entries before and after the list check that reading resumes correctly once the list has been
  // read by either path.
  doc.tag(Kind::Int, "after").i32(2).u8(0);

  // One whole read, odd pieces, medium pieces and single bytes. Elements may lie across refills,
  // so the flat path must agree with the token path whatever it manages to take.
  const std::vector<std::vector<std::size_t>> pieces = {{kBufferSize}, {3, 7}, {40}, {1}};
  for (const auto& p : pieces) {
    const FlatReading tokens = read_elements(doc.b, p, false);
    const FlatReading flat = read_elements(doc.b, p, true);
    ASSERT_EQ(tokens.elements.size(), static_cast<std::size_t>(2 * count));
    EXPECT_EQ(flat.elements, tokens.elements) << "pieces of " << p[0];
    EXPECT_EQ(flat.end, "");
    EXPECT_EQ(tokens.end, "");
    if (p[0] == kBufferSize) {
      // 12 = six of the element shapes taken flat in each of the two copies. The count is checked
      // only when the document arrives in one read.
      EXPECT_EQ(flat.taken_flat, 2 * 6);
    }
  }
  // Cut anywhere: the same elements before the same failure.
  for (std::size_t n = 0; n < doc.b.size(); n += 3) {
    const Bytes cut(doc.b.begin(), doc.b.begin() + static_cast<std::ptrdiff_t>(n));
    const FlatReading tokens = read_elements(cut, {kBufferSize}, false);
    const FlatReading flat = read_elements(cut, {kBufferSize}, true);
    EXPECT_EQ(flat.elements, tokens.elements) << "cut at " << n;
    EXPECT_EQ(flat.end, tokens.end) << "cut at " << n;
  }
}

// ---------------------------------------------------------------------------
// Record writer

struct Misuse {
  const char* what;
  std::function<Result<void>(Writer&)> calls;  // returns the first failure
  const char* message;
};

TEST(NbtWriter, MisuseFailsAndStaysFailed) {
  // Builds one callable that runs the steps in order and returns the first failure, as the Misuse
  // field expects.
  auto seq = [](std::initializer_list<std::function<Result<void>(Writer&)>> steps) {
    return [steps = std::vector(steps)](Writer& w) -> Result<void> {
      for (const auto& s : steps) TESSRA_TRY(s(w));
      return {};
    };
  };
  // Opens a root compound with the required name, so later steps can test misuse inside it.
  auto root = [](Writer& w) { return w.begin_compound(""); };
  const Misuse cases[] = {
      {"unnamed root", [](Writer& w) { return w.begin_compound(); }, "the root needs a name"},
      {"unnamed entry", seq({root, [](Writer& w) { return w.write_int(1); }}),
       "an entry of a compound needs a name"},
      {"named element",
       seq({root, [](Writer& w) { return w.begin_list("l", Kind::Int, 1); },
            [](Writer& w) { return w.write_int("x", 1); }}),
       "a list element has no name"},
      {"wrong element kind",
       seq({root, [](Writer& w) { return w.begin_list("l", Kind::Int, 1); },
            [](Writer& w) { return w.write_string("s"); }}),
       "list of Int cannot hold a String"},
      {"too many elements",
       seq({root, [](Writer& w) { return w.begin_list("l", Kind::Int, 1); },
            [](Writer& w) { return w.write_int(1); }, [](Writer& w) { return w.write_int(2); }}),
       "list holds more than the 1 elements declared"},
      {"too few elements",
       seq({root, [](Writer& w) { return w.begin_list("l", Kind::Compound, 2); },
            [](Writer& w) { return w.begin_compound(); },
            [](Writer& w) { return w.end_compound(); }, [](Writer& w) { return w.end_list(); }}),
       "list ended after 1 of the 2 elements declared"},
      {"End elements", seq({root, [](Writer& w) { return w.begin_list("l", Kind::End, 1); }}),
       "list of End tags has 1 elements"},
      {"negative count", seq({root, [](Writer& w) { return w.begin_list("l", Kind::Int, -1); }}),
       "list has negative length -1"},
      {"unbalanced end", seq({root, [](Writer& w) { return w.end_list(); }}),
       "end_list without an open list"},
      {"end without root", [](Writer& w) { return w.end_compound(); },
       "end_compound without an open compound"},
      {"after completion",
       seq({root, [](Writer& w) { return w.end_compound(); },
            [](Writer& w) { return w.write_int("late", 1); }}),
       "the document is already complete"},
      {"End value", seq({root, [](Writer& w) { return w.write_value("v", Value()); }}),
       "an End tag cannot be written as a value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes sink;
    BufferedWriter out(std::make_unique<VectorSink>(sink));
    Writer w(out);
    auto r = c.calls(w);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.message);
    // Any call after a failure fails with the same message, so the writer cannot continue into an
    // inconsistent document.
    auto later = w.write_int("x", 1);
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().message, c.message);
  }
}

TEST(NbtWriter, SinkFailureReachesTheCaller) {
  testing::SinkLog log;
  // The first write to the sink fails with "disk full". The 4-byte buffer forces writes to the
  // sink early, so the failure surfaces during the ten writes.
  BufferedWriter out(std::make_unique<testing::ScriptedSink>(
                         log, testing::SinkScript{.failing_writes = {0}, .message = "disk full"}),
                     4);
  Writer w(out);
  Result<void> r = w.begin_compound("");
  for (int i = 0; r && i < 10; ++i) r = w.write_int("n", i);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "disk full");
  // The sink error also persists through the call that would close the root.
  EXPECT_EQ(w.end_compound().error().message, "disk full");
}

TEST(NbtWriter, RecordsAndSubtreesDecodeToTheSameTree) {
  Bytes streamed;
  {
    BufferedWriter out(std::make_unique<VectorSink>(streamed));
    Writer w(out);
    ASSERT_TRUE(w.begin_compound(""));
    ASSERT_TRUE(w.write_int("DataVersion", 3465));
    ASSERT_TRUE(w.begin_list("palette", Kind::Compound, 2));
    for (const char* name : {"minecraft:stone", "minecraft:oak_log"}) {
      ASSERT_TRUE(w.begin_compound());
      ASSERT_TRUE(w.write_string("Name", name));
      ASSERT_TRUE(w.end_compound());
    }
    ASSERT_TRUE(w.end_list());
    // An empty list of End kind written through the streaming API, as the tree encoder writes an
    // empty list.
    ASSERT_TRUE(w.begin_list("blocks", Kind::End, 0));
    ASSERT_TRUE(w.end_list());
    // write_value writes a whole subtree as one named entry. It must give the same bytes as the
    // tree encoder writing that subtree as a nested compound.
    ASSERT_TRUE(w.write_value("every", every_kind_document()));
    ASSERT_TRUE(w.write_byte("b", -1));
    ASSERT_TRUE(w.write_long("l", 1LL << 40));
    ASSERT_TRUE(w.write_float("f", 0.5f));
    ASSERT_TRUE(w.write_double("d", 0.25));
    ASSERT_TRUE(w.write_byte_array("ba", std::vector<std::int8_t>{1, -1}));
    ASSERT_TRUE(w.write_int_array("ia", std::vector<std::int32_t>{-7}));
    // 3000 longs, 24000 bytes of array data in one call.
    ASSERT_TRUE(w.write_long_array("la", std::vector<std::int64_t>(3000, -9)));
    ASSERT_TRUE(w.end_compound());
    ASSERT_TRUE(out.flush());
  }
  Compound palette0, palette1;
  palette0.set("Name", Value::of_string("minecraft:stone"));
  palette1.set("Name", Value::of_string("minecraft:oak_log"));
  Compound expected;
  expected.set("DataVersion", Value::of_int(3465));
  expected.set("palette", list_of(Kind::Compound,
                                  {Value::of_compound(palette0), Value::of_compound(palette1)}));
  expected.set("blocks", list_of(Kind::End, {}));
  expected.set("every", every_kind_document());
  expected.set("b", Value::of_byte(-1));
  expected.set("l", Value::of_long(1LL << 40));
  expected.set("f", Value::of_float(0.5f));
  expected.set("d", Value::of_double(0.25));
  expected.set("ba", Value::of_byte_array({1, -1}));
  expected.set("ia", Value::of_int_array({-7}));
  expected.set("la", Value::of_long_array(LongArray(3000, -9)));
  // The whole streamed document must equal the tree encoding byte for byte, so both paths share
  // the same entry order and encodings.
  EXPECT_EQ(streamed, encoded(Value::of_compound(expected)));
}

// ---------------------------------------------------------------------------
// Files written by other tools

TEST(NbtCorpus, RealFilesDecodeAndReencodeByteForByte) {
  const std::filesystem::path dir = testing::corpus_path();
  // Skipped rather than failed when no corpus directory is present.
  if (!std::filesystem::is_directory(dir)) GTEST_SKIP() << "no corpus at " << dir;
  int files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    const auto ext = entry.path().extension();
    if (ext != ".nbt" && ext != ".schem" && ext != ".schematic" && ext != ".mce") continue;
    SCOPED_TRACE(entry.path().string());
    ++files;
    Bytes raw = testing::read_file(entry.path());
    // 1F 8B is the gzip magic number. Such files are inflated with the reference gunzip before
    // decoding, since the decoder reads plain NBT.
    if (raw.size() >= 2 && raw[0] == std::byte{0x1F} && raw[1] == std::byte{0x8B}) {
      auto plain = testing::reference_gunzip(raw);
      ASSERT_TRUE(plain) << "not a gzip member";
      raw = std::move(*plain);
    }
    auto in = reader_over(raw);
    auto root = decode_named(*in);
    const bool over_default_limit = !root;
    // Exactly one named file is expected to exceed the default array limit. It is retried with the
    // limit raised to 20,000,000.
    if (over_default_limit) {
      // One real schematic holds more block data than the default limit
      // allows; a raised limit reads it.
      EXPECT_EQ(entry.path().filename(), "swr_test_v2_huge_volume.schem");
      EXPECT_EQ(root.error().message.rfind("byte array too long: ", 0), 0u) << root.error().message;
      in = reader_over(raw);
      root = decode_named(*in, DecodeLimits{.max_array_length = 20'000'000});
      ASSERT_TRUE(root) << root.error().message;
    }
    EXPECT_TRUE(root->value.is(Kind::Compound));
    // Our encoding of the tree is the file's own bytes: order, kinds and
    // strings all survive.
    Bytes again;
    ASSERT_TRUE(encode(root->value, root->name, again));
    // Re-encoding the decoded tree must reproduce the file exactly. This requires entry order,
    // kinds and modified UTF-8 strings to be kept as read.
    EXPECT_TRUE(again == raw);

    auto in2 = reader_over(raw);
    TokenReader tr(*in2);
    Token t;
    TokenResult<void> r;
    std::size_t tokens = 0;
    while ((r = tr.next(t))) ++tokens;
    EXPECT_GT(tokens, 1u);
    if (over_default_limit) {
      // The token reader uses the default limits, so on the oversized file it stops on the array
      // limit error rather than at end of input.
      EXPECT_FALSE(r.error().end_of_input);  // the same default limit
      continue;
    }
    EXPECT_TRUE(r.error().end_of_input) << r.error().message;
    EXPECT_EQ(r.error().message, "end of input");
  }
  // At least one corpus file with a listed extension must have been checked.
  EXPECT_GT(files, 0);
}

}  // namespace
}  // namespace tessra::nbt
