/*
 * Decodes the binary tag tree (a kind byte, a big-endian length-prefixed name, then a payload)
 * from a BufferedReader into Values. Decoder::payload dispatches on the kind and recurses through
 * compound and list, each of which checks nesting against kMaxDepth. charge weighs the bytes of
 * tree built against the input consumed, so a small document cannot allocate out of proportion.
 * When root keys are given, root entries not listed are passed over with skip, which validates
 * without storing. skip first tries buffered_payload_size to jump a whole compound or list already
 * in the reader's buffer. decode_named reads the root header, enables the filter and decodes the
 * root payload at depth 1.
 */
#include "nbt/decode.hpp"

#include <algorithm>

#include "nbt/wire.hpp"

namespace tessra::nbt {

namespace {

// The size of the payload of `kind` at the start of `bytes` when the whole of
// it lies there and it would pass `Decoder::skip`; 0 otherwise (no payload is
// empty), so the caller takes the checked path, which finds the same outcome
// and message. Elements of a list of compounds are small and usually lie
// within one buffer: walking them here, with no call or check per tag, is
// what makes skipping a document of another format cheap.
std::size_t buffered_payload_size(std::span<const std::byte> bytes, Kind kind, std::size_t depth,
                                  const DecodeLimits& limits) noexcept {
  // be16 and be32 check no bounds themselves; each use is preceded by a test that its bytes lie
  // below n.
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  const auto be16 = [p](std::size_t at) { return std::size_t{p[at]} << 8 | p[at + 1]; };
  const auto be32 = [p](std::size_t at) {
    return static_cast<std::int32_t>(std::uint32_t{p[at]} << 24 | std::uint32_t{p[at + 1]} << 16 |
                                     std::uint32_t{p[at + 2]} << 8 | p[at + 3]);
  };
  // Payload sizes of the fixed-size kinds, by tag id; 0 for the others.
  static constexpr std::uint8_t kFixed[kMaxKindId + 1] = {0, 1, 2, 4, 8, 4, 8, 0, 0, 0, 0, 0, 0};
  // One open container. A list records its element kind and how many elements remain. A compound
  // needs no count because it ends at its End byte.
  struct Frame {
    bool compound;
    Kind element;
    std::int32_t left;
  };
  constexpr int kFrames = 32;  // deeper nesting takes the checked path
  Frame stack[kFrames];
  int top = -1;
  std::size_t at = 0;
  while (true) {
    const auto id = static_cast<std::uint8_t>(kind);
    // Fixed-size kinds advance unchecked; the `at > n` test after the switch catches any overrun.
    if (kFixed[id] != 0) {
      at += kFixed[id];
    } else {
      switch (kind) {
        case Kind::String:
          if (at + 2 > n) return 0;
          // A String is a 2-byte length followed by that many bytes. For example, length 5 moves
          // `at` by 7.
          at += 2 + be16(at);
          break;
        case Kind::ByteArray:
        case Kind::IntArray:
        case Kind::LongArray: {
          if (at + 4 > n) return 0;
          const std::int32_t count = be32(at);
          // A negative or over-limit count returns 0, so the checked path reports it with its own
          // message.
          if (count < 0 || count > limits.max_array_length) return 0;
          const std::size_t width = kind == Kind::ByteArray ? 1 : kind == Kind::IntArray ? 4 : 8;
          // For example, an IntArray of count 3 advances 4 + 12 = 16 bytes.
          at += 4 + width * static_cast<std::size_t>(count);
          break;
        }
        case Kind::Compound:
          // Only a frame is pushed. The compound's entries are walked by the loop below.
          if (depth > kMaxDepth || top + 1 == kFrames) return 0;
          stack[++top] = Frame{true, Kind::End, 0};
          ++depth;
          break;
        case Kind::List: {
          if (depth > kMaxDepth || top + 1 == kFrames || at + 5 > n) return 0;
          const std::uint8_t element = p[at];
          const std::int32_t count = be32(at + 1);
          if (element > kMaxKindId || count < 0 || count > limits.max_list_length) return 0;
          // A list of End elements is accepted only when empty, as in the checked path.
          if (element == 0 && count > 0) return 0;
          at += 5;
          // Lists of fixed-size elements are jumped in one step with no frame. For example, 3
          // Doubles take 5 + 24 bytes.
          if (kFixed[element] != 0) {
            at += std::size_t{kFixed[element]} * static_cast<std::size_t>(count);
            break;
          }
          stack[++top] = Frame{false, static_cast<Kind>(element), count};
          ++depth;
          break;
        }
        default:
          return 0;
      }
    }
    // Any string, array or fixed payload that ran past the buffered bytes gives up here.
    if (at > n) return 0;
    // The next value to walk, closing the compounds and lists that end here.
    while (true) {
      // With no open frame, the whole payload has been walked and `at` is its size.
      if (top < 0) return at;
      Frame& f = stack[top];
      if (f.compound) {
        if (at >= n) return 0;
        const std::uint8_t entry = p[at++];
        // An End byte closes this compound and pops its frame.
        if (entry == 0) {
          --top;
          --depth;
          continue;
        }
        if (entry > kMaxKindId || at + 2 > n) return 0;
        // Steps over the entry's name; its payload is walked on the next pass of the outer loop.
        at += 2 + be16(at);
        if (at > n) return 0;
        kind = static_cast<Kind>(entry);
        break;
      }
      // A list with no elements left closes, and the loop continues with the container around it.
      if (f.left == 0) {
        --top;
        --depth;
        continue;
      }
      --f.left;
      kind = f.element;
      break;
    }
  }
}

class Decoder {
 public:
  Decoder(BufferedReader& in, const DecodeLimits& limits) : in_(in), limits_(limits) {}

  // Entries of the root compound (depth 1) are filtered by `root_keys`.
  void filter_root() noexcept { filter_root_ = !limits_.root_keys.empty(); }
  // Lets decode_named count the root header bytes it read before the decoder could charge them.
  void count_input(std::uint64_t n) noexcept { consumed_ += n; }

  // `depth` counts the compounds and lists that enclose this payload,
  // itself included when it is one.
  Result<Value> payload(Kind kind, std::size_t depth) {
    switch (kind) {
      case Kind::End:
        break;
      case Kind::Byte: {
        // Charged before the read, so both the input bytes and one Value node count against the
        // budget.
        TESSRA_TRY(charge(1, 0));
        TESSRA_TRY_ASSIGN(auto v, wire::read_be<std::uint8_t>(in_));
        return Value::of_byte(static_cast<std::int8_t>(v));
      }
      case Kind::Short: {
        TESSRA_TRY(charge(2, 0));
        TESSRA_TRY_ASSIGN(auto v, wire::read_be<std::uint16_t>(in_));
        return Value::of_short(static_cast<std::int16_t>(v));
      }
      case Kind::Int: {
        TESSRA_TRY(charge(4, 0));
        TESSRA_TRY_ASSIGN(auto v, wire::read_be<std::uint32_t>(in_));
        return Value::of_int(static_cast<std::int32_t>(v));
      }
      case Kind::Long: {
        TESSRA_TRY(charge(8, 0));
        TESSRA_TRY_ASSIGN(auto v, wire::read_be<std::uint64_t>(in_));
        return Value::of_long(static_cast<std::int64_t>(v));
      }
      case Kind::Float: {
        TESSRA_TRY(charge(4, 0));
        TESSRA_TRY_ASSIGN(auto v, wire::read_be<std::uint32_t>(in_));
        return Value::of_float(std::bit_cast<float>(v));
      }
      case Kind::Double: {
        TESSRA_TRY(charge(8, 0));
        TESSRA_TRY_ASSIGN(auto v, wire::read_be<std::uint64_t>(in_));
        return Value::of_double(std::bit_cast<double>(v));
      }
      case Kind::ByteArray: {
        TESSRA_TRY_ASSIGN(auto n, wire::read_length(in_, "byte array", limits_.max_array_length));
        ByteArray a;
        TESSRA_TRY(wire::read_array(in_, n, a));
        // Charged after reading; read_length has already bounded n by max_array_length.
        TESSRA_TRY(charge(4 + std::uint64_t{1} * a.size(), a.size() * 1));
        return Value::of_byte_array(std::move(a));
      }
      case Kind::String: {
        std::string s;
        TESSRA_TRY(wire::read_string(in_, s, scratch_));
        // A string costs its 2-byte prefix plus its bytes as input, and its bytes as tree.
        TESSRA_TRY(charge(2 + s.size(), s.size()));
        return Value::of_string(std::move(s));
      }
      case Kind::List:
        return list(depth);
      case Kind::Compound:
        return compound(depth);
      case Kind::IntArray: {
        TESSRA_TRY_ASSIGN(auto n, wire::read_length(in_, "int array", limits_.max_array_length));
        IntArray a;
        TESSRA_TRY(wire::read_array(in_, n, a));
        TESSRA_TRY(charge(4 + std::uint64_t{4} * a.size(), a.size() * 4));
        return Value::of_int_array(std::move(a));
      }
      case Kind::LongArray: {
        TESSRA_TRY_ASSIGN(auto n, wire::read_length(in_, "long array", limits_.max_array_length));
        LongArray a;
        TESSRA_TRY(wire::read_array(in_, n, a));
        TESSRA_TRY(charge(4 + std::uint64_t{8} * a.size(), a.size() * 8));
        return Value::of_long_array(std::move(a));
      }
    }
    // Only End reaches here, since it has no payload.
    return fail("End tag has no payload");
  }

 private:
  static Result<void> check_depth(std::size_t depth) {
    if (depth > kMaxDepth) {
      return fail("nesting too deep (more than " + std::to_string(kMaxDepth) + " levels)");
    }
    return {};
  }

  // Every input byte is counted once and every stored node charged as it is
  // made, so the check runs before memory follows a hostile shape.
  // `node` is false where no Value of its own is made (an entry's Value is
  // charged by its payload).
  Result<void> charge(std::uint64_t input, std::uint64_t tree, bool node = true) {
    consumed_ += input;
    tree_ += tree + (node ? sizeof(Value) : 0);
    // The tree may grow to kTreeBytesPerInputByte times the input read, plus a fixed allowance.
    // For example, an empty compound in a list costs one input byte but sizeof(Compound) +
    // sizeof(Value) of tree, which is the kind of shape this bounds.
    if (tree_ > kTreeBytesPerInputByte * consumed_ + kTreeAllowance) {
      return fail("document too large: its tree takes more than " +
                  std::to_string(kTreeBytesPerInputByte) + " times its " +
                  std::to_string(consumed_) + " bytes plus " +
                  std::to_string(kTreeAllowance >> 20) + " MiB");
    }
    return {};
  }

  // A linear search over the configured names, with an exact match.
  [[nodiscard]] bool keeps(std::string_view name) const noexcept {
    return std::find(limits_.root_keys.begin(), limits_.root_keys.end(), name) !=
           limits_.root_keys.end();
  }

  Result<Value> compound(std::size_t depth) {
    TESSRA_TRY(check_depth(depth));
    TESSRA_TRY(charge(1, sizeof(Compound)));  // its End tag
    // Filtering applies to the root compound, and to the one nested compound flagged by the entry
    // that opened it. The flag is cleared at once, so compounds inside that one are not filtered.
    const bool filtered = filter_root_ && (depth == 1 || nested_filtered_);
    nested_filtered_ = false;
    Compound c;
    while (true) {
      TESSRA_TRY_ASSIGN(Kind kind, wire::read_kind(in_));
      if (kind == Kind::End) break;
      std::string name;
      TESSRA_TRY(wire::read_string(in_, name, scratch_));
      // A skipped entry is still checked by skip, but builds no tree and is not charged.
      if (filtered && !keeps(name)) {
        TESSRA_TRY(skip(kind, depth + 1));
        continue;
      }
      // The entry's Value is charged by its payload; a long name owns a buffer.
      TESSRA_TRY(charge(3 + name.size(),
                        sizeof(Entry) - sizeof(Value) + (name.size() > 15 ? name.size() : 0),
                        false));
      // Set just before the payload call, so only the compound call it leads to sees it. It
      // applies only to a compound entry of the root whose name equals nested_root.
      nested_filtered_ = filtered && depth == 1 && kind == Kind::Compound &&
                         !limits_.nested_root.empty() && name == limits_.nested_root;
      TESSRA_TRY_ASSIGN(Value v, payload(kind, depth + 1));
      // A repeated name keeps its first place and its last value.
      c.set(std::move(name), std::move(v));
    }
    return Value::of_compound(std::move(c));
  }

  // Numbers in a list are read in one bulk pass, like arrays; short lists
  // (positions, rotations) one by one, which spares an allocation.
  template <class Wire, class Make>
  Result<void> numbers(std::int32_t n, std::vector<Value>& out, Make make) {
    // Up to 16 elements, such as a three-number position, are read one by one into the reserved
    // storage.
    if (n <= 16) {
      out.reserve(static_cast<std::size_t>(n));
      // The whole short list is charged before any of it is read.
      TESSRA_TRY(charge(static_cast<std::uint64_t>(n) * sizeof(Wire),
                        static_cast<std::uint64_t>(n) * sizeof(Value)));
      for (std::int32_t i = 0; i < n; ++i) {
        TESSRA_TRY_ASSIGN(Wire w, wire::read_be<Wire>(in_));
        out.push_back(make(w));
      }
      return {};
    }
    std::vector<Wire> raw;
    // Longer lists are read in bulk and charged once their size is known.
    TESSRA_TRY(wire::read_array(in_, n, raw));
    TESSRA_TRY(charge(raw.size() * sizeof(Wire), raw.size() * sizeof(Value)));
    out.reserve(raw.size());
    for (Wire w : raw) out.push_back(make(w));
    return {};
  }

  // Kept out of `list`, which recurses: its frame stays small enough for the
  // deepest nesting allowed, sanitizers included.
  [[gnu::noinline]] Result<void> number_list(Kind elem, std::int32_t n, List& l) {
    switch (elem) {
      case Kind::Byte:
        TESSRA_TRY(numbers<std::uint8_t>(n, l.values, [](std::uint8_t w) {
          return Value::of_byte(static_cast<std::int8_t>(w));
        }));
        break;
      case Kind::Short:
        TESSRA_TRY(numbers<std::uint16_t>(n, l.values, [](std::uint16_t w) {
          return Value::of_short(static_cast<std::int16_t>(w));
        }));
        break;
      case Kind::Int:
        TESSRA_TRY(numbers<std::uint32_t>(n, l.values, [](std::uint32_t w) {
          return Value::of_int(static_cast<std::int32_t>(w));
        }));
        break;
      case Kind::Long:
        TESSRA_TRY(numbers<std::uint64_t>(n, l.values, [](std::uint64_t w) {
          return Value::of_long(static_cast<std::int64_t>(w));
        }));
        break;
      case Kind::Float:
        TESSRA_TRY(numbers<std::uint32_t>(
            n, l.values, [](std::uint32_t w) { return Value::of_float(std::bit_cast<float>(w)); }));
        break;
      case Kind::Double:
        TESSRA_TRY(numbers<std::uint64_t>(n, l.values, [](std::uint64_t w) {
          return Value::of_double(std::bit_cast<double>(w));
        }));
        break;
      default:
        break;
    }
    return {};
  }

  Result<Value> list(std::size_t depth) {
    TESSRA_TRY(check_depth(depth));
    TESSRA_TRY_ASSIGN(Kind elem, wire::read_kind(in_));
    TESSRA_TRY_ASSIGN(std::int32_t n, wire::read_length(in_, "list", limits_.max_list_length));
    // A list of End tags is accepted only when empty.
    if (elem == Kind::End && n > 0) {
      return fail("list of End tags has " + std::to_string(n) + " elements");
    }
    // The 5 bytes are the element kind byte and the 4-byte count.
    TESSRA_TRY(charge(5, sizeof(List)));
    List l;
    l.element_kind = elem;
    switch (elem) {
      case Kind::Byte:
      case Kind::Short:
      case Kind::Int:
      case Kind::Long:
      case Kind::Float:
      case Kind::Double:
        TESSRA_TRY(number_list(elem, n, l));
        break;
      default:
        // Every element takes at least one byte, so growing as they arrive
        // bounds memory by the input; only a modest start is reserved.
        l.values.reserve(std::min<std::size_t>(static_cast<std::size_t>(n), 1024));
        for (std::int32_t i = 0; i < n; ++i) {
          TESSRA_TRY_ASSIGN(Value v, payload(elem, depth + 1));
          l.values.push_back(std::move(v));
        }
        break;
    }
    return Value::of_list(std::move(l));
  }

  // Checks a payload as `payload` would, storing nothing.
  Result<void> skip(Kind kind, std::size_t depth) {
    // Fast path: a compound or list lying whole in the buffer is consumed in one step. A size of 0
    // falls through to the checked walk, which reaches the same verdict.
    if (kind == Kind::Compound || kind == Kind::List) {
      if (const std::size_t size = buffered_payload_size(in_.buffered(), kind, depth, limits_)) {
        in_.consume(size);
        return {};
      }
    }
    switch (kind) {
      case Kind::End:
        return fail("End tag has no payload");
      case Kind::Byte:
        return in_.skip(1);
      case Kind::Short:
        return in_.skip(2);
      case Kind::Int:
      case Kind::Float:
        return in_.skip(4);
      case Kind::Long:
      case Kind::Double:
        return in_.skip(8);
      case Kind::String: {
        // A string is skipped by its 2-byte big-endian length prefix.
        TESSRA_TRY_ASSIGN(auto len, wire::read_be<std::uint16_t>(in_));
        return in_.skip(len);
      }
      case Kind::ByteArray: {
        TESSRA_TRY_ASSIGN(auto n, wire::read_length(in_, "byte array", limits_.max_array_length));
        return in_.skip(static_cast<std::uint64_t>(n));
      }
      case Kind::IntArray: {
        TESSRA_TRY_ASSIGN(auto n, wire::read_length(in_, "int array", limits_.max_array_length));
        return in_.skip(std::uint64_t{4} * static_cast<std::uint64_t>(n));
      }
      case Kind::LongArray: {
        TESSRA_TRY_ASSIGN(auto n, wire::read_length(in_, "long array", limits_.max_array_length));
        return in_.skip(std::uint64_t{8} * static_cast<std::uint64_t>(n));
      }
      case Kind::Compound: {
        // Names are skipped unread, and depth grows for each nested payload exactly as in payload.
        TESSRA_TRY(check_depth(depth));
        std::string name;
        while (true) {
          TESSRA_TRY_ASSIGN(Kind k, wire::read_kind(in_));
          if (k == Kind::End) return {};
          TESSRA_TRY_ASSIGN(auto len, wire::read_be<std::uint16_t>(in_));
          TESSRA_TRY(in_.skip(len));
          TESSRA_TRY(skip(k, depth + 1));
        }
      }
      case Kind::List: {
        TESSRA_TRY(check_depth(depth));
        TESSRA_TRY_ASSIGN(Kind elem, wire::read_kind(in_));
        // Same bound and End-list rule as list, so skipped and kept entries fail alike.
        TESSRA_TRY_ASSIGN(std::int32_t n, wire::read_length(in_, "list", limits_.max_list_length));
        if (elem == Kind::End && n > 0) {
          return fail("list of End tags has " + std::to_string(n) + " elements");
        }
        for (std::int32_t i = 0; i < n; ++i) TESSRA_TRY(skip(elem, depth + 1));
        return {};
      }
    }
    return fail("End tag has no payload");
  }

  BufferedReader& in_;
  // A copy of the caller's limits, held for the decoder's lifetime.
  DecodeLimits limits_;
  std::string scratch_;
  bool filter_root_ = false;
  bool nested_filtered_ = false;
  // consumed_ and tree_ are the two sides of the charge check, and both only grow.
  std::uint64_t consumed_ = 0;
  std::uint64_t tree_ = 0;
};

}  // namespace

Result<NamedValue> decode_named(BufferedReader& in) { return decode_named(in, DecodeLimits{}); }

// An End root is refused before any decoder exists. The root's name is read outside the Decoder,
// then counted.
Result<NamedValue> decode_named(BufferedReader& in, const DecodeLimits& limits) {
  TESSRA_TRY_ASSIGN(Kind kind, wire::read_kind(in));
  if (kind == Kind::End) return fail("root tag is End");
  Decoder d(in, limits);
  d.filter_root();
  NamedValue root;
  std::string scratch;
  TESSRA_TRY(wire::read_string(in, root.name, scratch));
  // 3 is the kind byte plus the 2-byte name length, so the budget starts from the real input.
  d.count_input(3 + root.name.size());
  TESSRA_TRY_ASSIGN(root.value, d.payload(kind, 1));
  return root;
}

Result<Compound> decode_compound_payload(BufferedReader& in, std::size_t depth,
                                         const DecodeLimits& limits) {
  Decoder d(in, limits);
  // Decodes a bare compound payload, with no kind or name, at the caller's depth and with no root
  // filter.
  TESSRA_TRY_ASSIGN(Value v, d.payload(Kind::Compound, depth));
  return std::move(v.as_compound());
}

// Uses default limits and drops the root's name.
Result<Value> decode(BufferedReader& in) {
  TESSRA_TRY_ASSIGN(NamedValue root, decode_named(in));
  return std::move(root.value);
}

Result<Value> decode(BufferedReader& in, const DecodeLimits& limits) {
  TESSRA_TRY_ASSIGN(NamedValue root, decode_named(in, limits));
  return std::move(root.value);
}

}  // namespace tessra::nbt
