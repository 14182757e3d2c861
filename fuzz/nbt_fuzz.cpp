// NBT decoder and token reader over raw bytes: both accept and refuse the same
// documents, tokens rebuild the decoded tree, and an encodable tree decodes
// back to itself.

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "nbt/decode.hpp"
#include "nbt/encode.hpp"
#include "nbt/token_reader.hpp"

namespace {

using tessra::fuzz::require;
namespace nbt = tessra::nbt;

// Deep equality in which two NaNs of a kind are equal: a Float token carries
// its payload as a double, which may quiet a signalling NaN on the way.
bool same(const nbt::Value& a, const nbt::Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case nbt::Kind::Float:
      return (std::isnan(a.as_float()) && std::isnan(b.as_float())) ||
             std::bit_cast<std::uint32_t>(a.as_float()) ==
                 std::bit_cast<std::uint32_t>(b.as_float());
    case nbt::Kind::Double:
      return (std::isnan(a.as_double()) && std::isnan(b.as_double())) ||
             std::bit_cast<std::uint64_t>(a.as_double()) ==
                 std::bit_cast<std::uint64_t>(b.as_double());
    case nbt::Kind::List: {
      const nbt::List& x = a.as_list();
      // Kinds must match first, because the as_ accessors below read a payload of the kind they
      // name. Float and Double count any two NaNs as equal and otherwise compare bit patterns, so
      // 0.0 and -0.0 differ here.
      const nbt::List& y = b.as_list();
      // Lists must agree on element kind as well as length, so an empty list of Int and an empty
      // list of Byte are not the same. After that, elements are compared one by one, recursively.
      if (x.element_kind != y.element_kind || x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!same(x[i], y[i])) return false;
      }
      return true;
    }
    case nbt::Kind::Compound: {
      const nbt::Compound& x = a.as_compound();
      const nbt::Compound& y = b.as_compound();
      if (x.size() != y.size()) return false;
      // Entries are compared in iteration order: the i-th entry of each side must have the same
      // name and value. Equal sizes mean both iterators reach their ends together.
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
        if (i->name != j->name || !same(i->value, j->value)) return false;
      }
      return true;
    }
    default:
      // Every other kind uses the Value's own equality.
      return a == b;
  }
}

// Turns a Value token back into a Value. Integer kinds narrow the token's wide integer field with
// static_cast, and Float narrows the double back to float. This is where a quieted NaN payload can
// appear, which same() tolerates.
nbt::Value scalar(const nbt::Token& t) {
  switch (t.kind) {
    case nbt::Kind::Byte:
      return nbt::Value::of_byte(static_cast<std::int8_t>(t.integer));
    case nbt::Kind::Short:
      return nbt::Value::of_short(static_cast<std::int16_t>(t.integer));
    case nbt::Kind::Int:
      return nbt::Value::of_int(static_cast<std::int32_t>(t.integer));
    case nbt::Kind::Long:
      return nbt::Value::of_long(t.integer);
    case nbt::Kind::Float:
      return nbt::Value::of_float(static_cast<float>(t.real));
    case nbt::Kind::Double:
      return nbt::Value::of_double(t.real);
    case nbt::Kind::String:
      return nbt::Value::of_string(t.text);
    case nbt::Kind::ByteArray:
      return nbt::Value::of_byte_array(t.bytes);
    case nbt::Kind::IntArray:
      return nbt::Value::of_int_array(t.ints);
    case nbt::Kind::LongArray:
      return nbt::Value::of_long_array(t.longs);
    default:
      // A Value token of a compound or list kind breaks the token reader's promise, so the run
      // aborts here.
      tessra::fuzz::violated("value token of a structural kind");
  }
}

struct Rebuilt {
  std::string name;
  nbt::Value value;
};

// The tree the tokens describe, or nothing when the token reader failed
// before the root closed (its error texts must be UTF-8 either way).
std::optional<Rebuilt> rebuild(const std::uint8_t* data, std::size_t size) {
  // Reads the same bytes afresh, so the token reader's result owes nothing to decode_named.
  auto in = tessra::fuzz::memory_reader(data, size);
  nbt::TokenReader reader(*in);
  struct Frame {
    std::string name;
    nbt::Value value;
    // The count a ListStart declared, checked against the elements received when the list closes.
    // It stays 0 for compounds.
    std::int32_t declared = 0;
  };
  std::vector<Frame> stack;
  std::optional<Rebuilt> root;
  // Puts a finished value where it belongs: as the root when nothing is open, as a named entry of
  // the open compound, or appended to the open list, where the name is dropped. Setting root ends
  // the loop below.
  auto attach = [&](std::string name, nbt::Value v) {
    if (stack.empty()) {
      root = Rebuilt{std::move(name), std::move(v)};
    } else if (stack.back().value.is(nbt::Kind::Compound)) {
      stack.back().value.as_compound().set(std::move(name), std::move(v));
    } else {
      stack.back().value.as_list().values.push_back(std::move(v));
    }
  };
  nbt::Token t;
  // A scalar root sets root on its first token. A compound or list root sets it only when its
  // matching end token arrives.
  while (!root) {
    auto r = reader.next(t);
    if (!r) {
      require(tessra::fuzz::is_utf8(r.error().message), "token error is not UTF-8",
              r.error().message);
      return std::nullopt;
    }
    // A token must carry a name exactly when it is the root, or a direct child of an open compound
    // other than that compound's end. List elements and end tokens carry none.
    require(t.has_name == (stack.empty() || (stack.back().value.is(nbt::Kind::Compound) &&
                                             t.type != nbt::TokenType::CompoundEnd)),
            "token name present where it does not belong");
    require(reader.depth() <= nbt::kMaxDepth, "token reader nests too deep");
    switch (t.type) {
      case nbt::TokenType::CompoundStart:
        stack.push_back(Frame{t.name, nbt::Value::of_compound({}), 0});
        break;
      case nbt::TokenType::ListStart: {
        require(t.count >= 0, "negative list count");
        nbt::List list;
        list.element_kind = t.element_kind;
        stack.push_back(Frame{t.name, nbt::Value::of_list(std::move(list)), t.count});
        break;
      }
      case nbt::TokenType::CompoundEnd:
      case nbt::TokenType::ListEnd: {
        require(!stack.empty(), "end token without a start");
        // The frame is popped before attach, so the finished value lands in its parent and not in
        // itself.
        Frame done = std::move(stack.back());
        stack.pop_back();
        if (done.value.is(nbt::Kind::List)) {
          require(t.type == nbt::TokenType::ListEnd, "list closed as a compound");
          // A ListStart with count 3 followed by two values and a ListEnd fails here.
          require(done.value.as_list().size() == static_cast<std::size_t>(done.declared),
                  "list delivered another number of elements than declared");
        } else {
          require(t.type == nbt::TokenType::CompoundEnd, "compound closed as a list");
        }
        attach(std::move(done.name), std::move(done.value));
        break;
      }
      case nbt::TokenType::Value:
        attach(t.name, scalar(t));
        break;
    }
  }
  // Once the root has closed, the next call must report end of input. Trailing bytes, or any other
  // error, break the promise.
  auto after = reader.next(t);
  require(!after && after.error().end_of_input, "token after the root closed");
  return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto in = tessra::fuzz::memory_reader(data, size);
  // Decodes the whole tree at once; its refusal message must be UTF-8 as well.
  auto decoded = nbt::decode_named(*in);
  if (!decoded)
    require(tessra::fuzz::is_utf8(decoded.error().message), "decode error is not UTF-8");
  const std::optional<Rebuilt> rebuilt = rebuild(data, size);
  // Both readers must accept and refuse the same inputs, so an input rejected by one and accepted
  // by the other aborts.
  require(decoded.has_value() == rebuilt.has_value(),
          "decoder and token reader disagree on acceptance");
  if (!decoded) return 0;
  require(decoded->name == rebuilt->name && same(decoded->value, rebuilt->value),
          "tokens describe another tree than the decoder built");

  std::vector<std::byte> encoded;
  // A tree that encode refuses ends the run quietly. Only trees it accepts must decode back to
  // themselves.
  if (!nbt::encode(decoded->value, decoded->name, encoded)) return 0;
  auto again_in = std::make_unique<tessra::BufferedReader>(tessra::MemorySource::from(encoded));
  auto again = nbt::decode_named(*again_in);
  // The third argument carries the decoder's message only when decoding failed. When it succeeded,
  // `again` holds no error to read.
  require(again.has_value(), "an encoded tree does not decode", again ? "" : again.error().message);
  require(again->name == decoded->name && same(again->value, decoded->value),
          "encoding changed the tree");
  return 0;
}
