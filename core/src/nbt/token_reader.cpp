/*
 * Pulls an NBT document apart one token at a time: `next` drives `step`, which reads the root's
 * tag and name once and afterwards, for the innermost open frame, either reads a compound entry's
 * tag and name or counts off the next list element, and `start` then reads the payload and pushes
 * a frame for each compound or list. The frame stack is all the reader knows of where it stands; a
 * list frame counts down its remaining elements so that `step` can emit ListEnd at zero. Every
 * failure passes through `failed`, which stores it so that later calls repeat it. `read_compound`
 * and `take_flat_compound` hand parts of the stream to faster paths and leave the stack as `next`
 * expects to find it.
 */
#include "nbt/token_reader.hpp"

#include "nbt/decode.hpp"
#include "nbt/wire.hpp"

namespace tessra::nbt {

namespace {
constexpr const char* kEndOfInput = "end of input";
}

TokenResult<Token> TokenReader::next() {
  Token token;
  auto r = next(token);
  if (!r) return std::unexpected(std::move(r.error()));
  return token;
}

TokenResult<void> TokenReader::next(Token& token) {
  if (error_) return std::unexpected(*error_);
  // Cleared before the step, so a failed step leaves no stale compound start; it is set again only
  // when the produced token is CompoundStart, which limits `read_compound` to the call straight
  // after one.
  at_compound_start_ = false;
  auto r = step(token);
  if (!r) return failed(std::move(r.error()));
  at_compound_start_ = token.type == TokenType::CompoundStart;
  return {};
}

TokenResult<Compound> TokenReader::read_compound() {
  if (error_) return std::unexpected(*error_);
  if (!at_compound_start_)
    return std::unexpected(failed(Error{"no compound has just started"}).error());
  at_compound_start_ = false;
  // The frame of the compound is already on the stack and counts as its depth.
  // A tree keeps its elements, so its lists keep the default limit even where
  // the stream's are raised.
  DecodeLimits tree_limits;
  // Only the array limit is carried over; every other field keeps its default.
  tree_limits.max_array_length = limits_.max_array_length;
  auto tree = decode_compound_payload(in_, stack_.size(), tree_limits);
  // Routed through `failed` so the tree's error sticks like any token error.
  if (!tree) return std::unexpected(failed(std::move(tree.error())).error());
  // The decoder has consumed the compound's End tag, so its frame is dropped here and no
  // CompoundEnd token follows.
  stack_.pop_back();
  return std::move(*tree);
}

bool TokenReader::take_flat_compound(std::string_view int_name, std::string_view list_name,
                                     FlatCompound& out) {
  // Returns false without touching any state when a failure is stored or nothing is open.
  if (error_ || stack_.empty()) return false;
  const Frame& top = stack_.back();
  // The element and a list inside it must pass the depth check `start` makes.
  if (top.kind != Kind::List || top.element_kind != Kind::Compound || top.remaining <= 0 ||
      stack_.size() + 1 >= kMaxDepth || limits_.max_list_length < 3) {
    return false;
  }
  // Only bytes already buffered are scanned and nothing is consumed until the element proves
  // whole, so a false return leaves the reader exactly where it was.
  const std::span<const std::byte> buffered = in_.buffered();
  const auto* const begin = reinterpret_cast<const std::uint8_t*>(buffered.data());
  const auto* const end = begin + buffered.size();
  // Big-endian 32-bit read taken as signed: bytes 00 00 01 00 give 256, FF FF FF FF give -1.
  const auto be32 = [](const std::uint8_t* b) {
    return static_cast<std::int32_t>((std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) |
                                     (std::uint32_t{b[2]} << 8) | std::uint32_t{b[3]});
  };
  FlatCompound got;
  const std::uint8_t* p = begin;
  // Each entry is a tag byte, a two-byte big-endian name length, the name and the payload; an End
  // tag byte closes the element.
  for (;;) {
    // Running out before the End tag means the element is not whole in the buffer.
    if (p == end) return false;
    const std::uint8_t kind = *p++;
    if (kind == static_cast<std::uint8_t>(Kind::End)) break;
    if (end - p < 2) return false;
    const std::size_t length = (std::size_t{p[0]} << 8) | p[1];
    p += 2;
    if (static_cast<std::size_t>(end - p) < length) return false;
    const std::string_view name(reinterpret_cast<const char*>(p), length);
    for (const char c : name) {
      if (c <= 0) return false;  // a 0 or a byte of a longer sequence: the general way decodes it
    }
    p += length;
    if (kind == static_cast<std::uint8_t>(Kind::Int)) {
      // An Int under the list name is left to the token path, which judges the mismatch.
      if (end - p < 4 || name == list_name) return false;
      if (name == int_name) {
        got.named = be32(p);
        got.has_named = true;
      }
      p += 4;
    } else if (kind == static_cast<std::uint8_t>(Kind::List)) {
      // A List payload here is the element kind byte, a four-byte count and then twelve bytes of
      // three Ints: 17 bytes in all, with exactly Int and 3 required.
      if (end - p < 5 + 12 || p[0] != static_cast<std::uint8_t>(Kind::Int) || be32(p + 1) != 3 ||
          name == int_name)
        return false;
      if (name == list_name) {
        for (int i = 0; i < 3; ++i) got.triple[i] = be32(p + 5 + 4 * i);
        got.has_triple = true;
      }
      p += 5 + 12;
    } else {
      // Any other kind (Byte, String, a nested compound) needs the token path.
      return false;
    }
  }
  // Consumes exactly the element, its End tag byte included.
  in_.consume(static_cast<std::size_t>(p - begin));
  // Counts the element off the open list as `step` does before it starts one.
  --stack_.back().remaining;
  at_compound_start_ = false;
  // A repeated name leaves its last value in `got`, since each match overwrites the earlier one.
  out = got;
  return true;
}

TokenResult<void> TokenReader::failed(Error error) {
  // Running out of bytes inside a field is still the end of the input: a
  // caller may accept a document cut short after the parts it needs.
  bool end = clean_end_ || error.message == kUnexpectedEnd;
  // `clean_end_` has been set by `step` just before it fails at a clean end.
  error_ = TokenError{std::move(error.message), end};
  return std::unexpected(*error_);
}

Result<void> TokenReader::step(Token& token) {
  if (!started_) {
    started_ = true;
    TESSRA_TRY_ASSIGN(int id, in_.read_byte());
    // A negative id means no byte was left, so an empty input is a clean end.
    if (id < 0) {
      clean_end_ = true;
      return fail(kEndOfInput);
    }
    TESSRA_TRY_ASSIGN(Kind kind, wire::kind_from_id(id));
    if (kind == Kind::End) return fail("root tag is End");
    token.has_name = true;
    TESSRA_TRY(wire::read_string(in_, token.name, scratch_));
    return start(kind, token);
  }
  if (stack_.empty()) {
    // The root has closed; what follows it is not ours to read.
    clean_end_ = true;
    return fail(kEndOfInput);
  }
  Frame& top = stack_.back();
  // Inside a compound the next tag byte either closes it (End) or starts a named entry.
  if (top.kind == Kind::Compound) {
    TESSRA_TRY_ASSIGN(Kind kind, wire::read_kind(in_));
    if (kind == Kind::End) {
      stack_.pop_back();
      token.type = TokenType::CompoundEnd;
      token.kind = Kind::Compound;
      token.has_name = false;
      token.name.clear();
      return {};
    }
    token.has_name = true;
    TESSRA_TRY(wire::read_string(in_, token.name, scratch_));
    return start(kind, token);
  }
  // A list whose count has reached zero closes; an empty list yields ListStart then ListEnd at
  // once.
  if (top.remaining == 0) {
    stack_.pop_back();
    token.type = TokenType::ListEnd;
    token.kind = Kind::List;
    token.has_name = false;
    token.name.clear();
    return {};
  }
  // Decremented before the element is read; a failure inside it is stored and ends reading anyway.
  --top.remaining;
  Kind elem = top.element_kind;  // `top` dies if start() pushes a frame
  token.has_name = false;
  token.name.clear();
  return start(elem, token);
}

Result<void> TokenReader::start(Kind kind, Token& token) {
  token.kind = kind;
  token.type = TokenType::Value;
  switch (kind) {
    case Kind::End:
      return fail("End tag has no payload");
    case Kind::Compound:
    case Kind::List:
      // The stack's size counts the open frames, so with `kMaxDepth` already open the next
      // compound or list is refused.
      if (stack_.size() >= kMaxDepth) {
        return fail("nesting too deep (more than " + std::to_string(kMaxDepth) + " levels)");
      }
      if (kind == Kind::Compound) {
        // A compound frame leaves the element kind and count unused, as End and 0.
        stack_.push_back(Frame{Kind::Compound, Kind::End, 0});
        token.type = TokenType::CompoundStart;
      } else {
        TESSRA_TRY_ASSIGN(Kind elem, wire::read_kind(in_));
        TESSRA_TRY_ASSIGN(std::int32_t n, wire::read_length(in_, "list", limits_.max_list_length));
        // An empty list of End kind is accepted; only one claiming elements is refused.
        if (elem == Kind::End && n > 0) {
          return fail("list of End tags has " + std::to_string(n) + " elements");
        }
        stack_.push_back(Frame{Kind::List, elem, n});
        token.type = TokenType::ListStart;
        token.element_kind = elem;
        token.count = n;
      }
      return {};
    case Kind::Byte: {
      TESSRA_TRY_ASSIGN(auto v, wire::read_be<std::uint8_t>(in_));
      // The signed cast sign-extends into the 64-bit field: a byte 0xFF gives -1.
      token.integer = static_cast<std::int8_t>(v);
      return {};
    }
    case Kind::Short: {
      TESSRA_TRY_ASSIGN(auto v, wire::read_be<std::uint16_t>(in_));
      token.integer = static_cast<std::int16_t>(v);
      return {};
    }
    case Kind::Int: {
      TESSRA_TRY_ASSIGN(auto v, wire::read_be<std::uint32_t>(in_));
      token.integer = static_cast<std::int32_t>(v);
      return {};
    }
    case Kind::Long: {
      TESSRA_TRY_ASSIGN(auto v, wire::read_be<std::uint64_t>(in_));
      token.integer = static_cast<std::int64_t>(v);
      return {};
    }
    case Kind::Float: {
      TESSRA_TRY_ASSIGN(auto v, wire::read_be<std::uint32_t>(in_));
      // The bits are reinterpreted as a float and then widened into the double without loss.
      token.real = std::bit_cast<float>(v);
      return {};
    }
    case Kind::Double: {
      TESSRA_TRY_ASSIGN(auto v, wire::read_be<std::uint64_t>(in_));
      token.real = std::bit_cast<double>(v);
      return {};
    }
    case Kind::String:
      return wire::read_string(in_, token.text, scratch_);
    case Kind::ByteArray: {
      TESSRA_TRY_ASSIGN(auto n, wire::read_length(in_, "byte array", limits_.max_array_length));
      // When arrays are not kept, the payload is passed over and only its length is reported.
      if (!keep_arrays_) return skip_array(token, n, 1);
      return wire::read_array(in_, n, token.bytes);
    }
    case Kind::IntArray: {
      TESSRA_TRY_ASSIGN(auto n, wire::read_length(in_, "int array", limits_.max_array_length));
      if (!keep_arrays_) return skip_array(token, n, 4);
      return wire::read_array(in_, n, token.ints);
    }
    case Kind::LongArray: {
      TESSRA_TRY_ASSIGN(auto n, wire::read_length(in_, "long array", limits_.max_array_length));
      if (!keep_arrays_) return skip_array(token, n, 8);
      return wire::read_array(in_, n, token.longs);
    }
  }
  // Reached only when `kind` holds a value outside the enumerators.
  return fail("unknown tag kind");
}

Result<void> TokenReader::skip_array(Token& token, std::int32_t n, std::uint64_t width) {
  // Cleared so that no elements left by an earlier token appear on this one.
  token.bytes.clear();
  token.ints.clear();
  token.longs.clear();
  token.count = n;
  // Byte count formed in 64 bits: an int array of 1000 elements skips 4000 bytes.
  return in_.skip(width * static_cast<std::uint64_t>(n));
}

}  // namespace tessra::nbt
