#include "nbt/encode.hpp"

#include <array>
#include <bit>
#include <limits>

#include "io/memory.hpp"
#include "nbt/mutf8.hpp"
#include "nbt/wire.hpp"

namespace tessra::nbt {

namespace {

template <class T>
Result<void> put_be(BufferedWriter& out, T v) {
  using U = std::make_unsigned_t<T>;
  auto be = wire::from_big_endian(static_cast<U>(v));  // the swap is its own inverse
  auto bytes = std::bit_cast<std::array<std::byte, sizeof(U)>>(be);
  return out.write_all(bytes);
}

Result<void> put_float(BufferedWriter& out, float v) {
  return put_be(out, std::bit_cast<std::uint32_t>(v));
}
Result<void> put_double(BufferedWriter& out, double v) {
  return put_be(out, std::bit_cast<std::uint64_t>(v));
}

Result<void> put_kind(BufferedWriter& out, Kind kind) {
  return out.write_byte(static_cast<std::uint8_t>(kind));
}

Result<void> put_string(BufferedWriter& out, std::string_view text, std::string& scratch) {
  std::string_view bytes = text;
  if (!is_plain_ascii(text)) {
    TESSRA_TRY(utf8_to_mutf8(text, scratch));
    bytes = scratch;
  }
  if (bytes.size() > kMaxStringBytes) {
    return fail("string too long: " + std::to_string(bytes.size()) +
                " bytes in modified UTF-8 (at most " + std::to_string(kMaxStringBytes) + ")");
  }
  TESSRA_TRY(put_be(out, static_cast<std::uint16_t>(bytes.size())));
  return out.write_all(std::as_bytes(std::span(bytes.data(), bytes.size())));
}

Result<void> put_length(BufferedWriter& out, std::size_t n, const char* what) {
  if (n > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    return fail(std::string(what) + " too long: " + std::to_string(n) + " elements");
  }
  return put_be(out, static_cast<std::int32_t>(n));
}

template <class T>
Result<void> put_array(BufferedWriter& out, std::span<const T> v, const char* what) {
  TESSRA_TRY(put_length(out, v.size(), what));
  if constexpr (sizeof(T) == 1) {
    return out.write_all(std::as_bytes(v));
  } else {
    // Swap through a small block so a big array costs no allocation.
    std::array<T, 1024> block;
    while (!v.empty()) {
      std::size_t n = std::min(v.size(), block.size());
      for (std::size_t i = 0; i < n; ++i) {
        block[i] =
            static_cast<T>(wire::from_big_endian(static_cast<std::make_unsigned_t<T>>(v[i])));
      }
      TESSRA_TRY(out.write_all(std::as_bytes(std::span(block.data(), n))));
      v = v.subspan(n);
    }
    return {};
  }
}

Result<void> check_depth(std::size_t depth) {
  if (depth > kMaxDepth) {
    return fail("nesting too deep (more than " + std::to_string(kMaxDepth) + " levels)");
  }
  return {};
}

// Writes the payload of `v`; `depth` as in the decoder.
Result<void> put_payload(BufferedWriter& out, const Value& v, std::size_t depth,
                         std::string& scratch) {
  switch (v.kind()) {
    case Kind::End:
      return fail("an End tag cannot be written as a value");
    case Kind::Byte:
      return put_be(out, v.as_byte());
    case Kind::Short:
      return put_be(out, v.as_short());
    case Kind::Int:
      return put_be(out, v.as_int());
    case Kind::Long:
      return put_be(out, v.as_long());
    case Kind::Float:
      return put_float(out, v.as_float());
    case Kind::Double:
      return put_double(out, v.as_double());
    case Kind::ByteArray:
      return put_array(out, std::span<const std::int8_t>(v.as_byte_array()), "byte array");
    case Kind::String:
      return put_string(out, v.as_string(), scratch);
    case Kind::IntArray:
      return put_array(out, std::span<const std::int32_t>(v.as_int_array()), "int array");
    case Kind::LongArray:
      return put_array(out, std::span<const std::int64_t>(v.as_long_array()), "long array");
    case Kind::List: {
      TESSRA_TRY(check_depth(depth));
      const List& l = v.as_list();
      if (l.element_kind == Kind::End && !l.empty()) {
        return fail("list of End tags has " + std::to_string(l.size()) + " elements");
      }
      TESSRA_TRY(put_kind(out, l.element_kind));
      TESSRA_TRY(put_length(out, l.size(), "list"));
      for (const Value& e : l) {
        if (e.kind() != l.element_kind) {
          return fail("list of " + std::string(kind_name(l.element_kind)) + " holds a " +
                      std::string(kind_name(e.kind())));
        }
        TESSRA_TRY(put_payload(out, e, depth + 1, scratch));
      }
      return {};
    }
    case Kind::Compound: {
      TESSRA_TRY(check_depth(depth));
      for (const Entry& e : v.as_compound()) {
        if (e.value.is(Kind::End)) return fail("entry '" + e.name + "' is an End tag");
        TESSRA_TRY(put_kind(out, e.value.kind()));
        TESSRA_TRY(put_string(out, e.name, scratch));
        TESSRA_TRY(put_payload(out, e.value, depth + 1, scratch));
      }
      return put_kind(out, Kind::End);
    }
  }
  return fail("unknown tag kind");
}

}  // namespace

Result<void> encode(const Value& root, std::string_view root_name, BufferedWriter& out) {
  if (root.is(Kind::End)) return fail("the root cannot be an End tag");
  std::string scratch;
  TESSRA_TRY(put_kind(out, root.kind()));
  TESSRA_TRY(put_string(out, root_name, scratch));
  return put_payload(out, root, 1, scratch);
}

Result<void> encode(const Value& root, std::string_view root_name, std::vector<std::byte>& out) {
  std::vector<std::byte> bytes;
  {
    BufferedWriter w(std::make_unique<VectorSink>(bytes));
    TESSRA_TRY(encode(root, root_name, w));
    TESSRA_TRY(w.flush());
  }
  if (out.empty()) {
    out = std::move(bytes);
  } else {
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  return {};
}

// ---------------------------------------------------------------------------
// Writer

template <class F>
Result<void> Writer::guarded(F&& body) {
  if (failed_) return fail(error_);
  auto r = body();
  if (!r) {
    failed_ = true;
    error_ = r.error().message;
  }
  return r;
}

Result<void> Writer::open(const std::string_view* name, Kind kind) {
  if (root_done_) return fail("the document is already complete");
  if (stack_.empty() || stack_.back().kind == Kind::Compound) {
    if (!name) {
      return fail(stack_.empty() ? "the root needs a name" : "an entry of a compound needs a name");
    }
    TESSRA_TRY(put_kind(out_, kind));
    return put_string(out_, *name, scratch_);
  }
  Frame& list = stack_.back();
  if (name) return fail("a list element has no name");
  if (kind != list.element_kind) {
    return fail("list of " + std::string(kind_name(list.element_kind)) + " cannot hold a " +
                std::string(kind_name(kind)));
  }
  if (list.written == list.declared) {
    return fail("list holds more than the " + std::to_string(list.declared) + " elements declared");
  }
  ++list.written;
  return {};
}

void Writer::value_done() {
  if (stack_.empty()) root_done_ = true;
}

Result<void> Writer::begin_compound(std::string_view name) {
  return guarded([&]() -> Result<void> {
    TESSRA_TRY(open(&name, Kind::Compound));
    stack_.push_back(Frame{Kind::Compound, Kind::End, 0, 0});
    return {};
  });
}

Result<void> Writer::begin_compound() {
  return guarded([&]() -> Result<void> {
    TESSRA_TRY(open(nullptr, Kind::Compound));
    stack_.push_back(Frame{Kind::Compound, Kind::End, 0, 0});
    return {};
  });
}

Result<void> Writer::end_compound() {
  return guarded([&]() -> Result<void> {
    if (stack_.empty() || stack_.back().kind != Kind::Compound) {
      return fail("end_compound without an open compound");
    }
    TESSRA_TRY(put_kind(out_, Kind::End));
    stack_.pop_back();
    value_done();
    return {};
  });
}

namespace {
Result<void> check_list_header(Kind element_kind, std::int32_t count) {
  if (count < 0) return fail("list has negative length " + std::to_string(count));
  if (element_kind == Kind::End && count > 0) {
    return fail("list of End tags has " + std::to_string(count) + " elements");
  }
  return {};
}
}  // namespace

Result<void> Writer::begin_list(std::string_view name, Kind element_kind, std::int32_t count) {
  return guarded([&]() -> Result<void> {
    TESSRA_TRY(check_list_header(element_kind, count));
    TESSRA_TRY(open(&name, Kind::List));
    TESSRA_TRY(put_kind(out_, element_kind));
    TESSRA_TRY(put_be(out_, count));
    stack_.push_back(Frame{Kind::List, element_kind, count, 0});
    return {};
  });
}

Result<void> Writer::begin_list(Kind element_kind, std::int32_t count) {
  return guarded([&]() -> Result<void> {
    TESSRA_TRY(check_list_header(element_kind, count));
    TESSRA_TRY(open(nullptr, Kind::List));
    TESSRA_TRY(put_kind(out_, element_kind));
    TESSRA_TRY(put_be(out_, count));
    stack_.push_back(Frame{Kind::List, element_kind, count, 0});
    return {};
  });
}

Result<void> Writer::end_list() {
  return guarded([&]() -> Result<void> {
    if (stack_.empty() || stack_.back().kind != Kind::List) {
      return fail("end_list without an open list");
    }
    const Frame& list = stack_.back();
    if (list.written != list.declared) {
      return fail("list ended after " + std::to_string(list.written) + " of the " +
                  std::to_string(list.declared) + " elements declared");
    }
    stack_.pop_back();
    value_done();
    return {};
  });
}

// Each scalar or array call: header (named or not), payload, bookkeeping.
#define TESSRA_NBT_WRITER_PAIR(method, Type, KIND, put)        \
  Result<void> Writer::method(std::string_view name, Type v) { \
    return guarded([&]() -> Result<void> {                     \
      TESSRA_TRY(open(&name, KIND));                           \
      TESSRA_TRY(put);                                         \
      value_done();                                            \
      return {};                                               \
    });                                                        \
  }                                                            \
  Result<void> Writer::method(Type v) {                        \
    return guarded([&]() -> Result<void> {                     \
      TESSRA_TRY(open(nullptr, KIND));                         \
      TESSRA_TRY(put);                                         \
      value_done();                                            \
      return {};                                               \
    });                                                        \
  }

TESSRA_NBT_WRITER_PAIR(write_byte, std::int8_t, Kind::Byte, put_be(out_, v))
TESSRA_NBT_WRITER_PAIR(write_short, std::int16_t, Kind::Short, put_be(out_, v))
TESSRA_NBT_WRITER_PAIR(write_int, std::int32_t, Kind::Int, put_be(out_, v))
TESSRA_NBT_WRITER_PAIR(write_long, std::int64_t, Kind::Long, put_be(out_, v))
TESSRA_NBT_WRITER_PAIR(write_float, float, Kind::Float, put_float(out_, v))
TESSRA_NBT_WRITER_PAIR(write_double, double, Kind::Double, put_double(out_, v))
TESSRA_NBT_WRITER_PAIR(write_string, std::string_view, Kind::String, put_string(out_, v, scratch_))
TESSRA_NBT_WRITER_PAIR(write_byte_array, std::span<const std::int8_t>, Kind::ByteArray,
                       put_array(out_, v, "byte array"))
TESSRA_NBT_WRITER_PAIR(write_int_array, std::span<const std::int32_t>, Kind::IntArray,
                       put_array(out_, v, "int array"))
TESSRA_NBT_WRITER_PAIR(write_long_array, std::span<const std::int64_t>, Kind::LongArray,
                       put_array(out_, v, "long array"))

#undef TESSRA_NBT_WRITER_PAIR

Result<void> Writer::write_byte_array_header(std::string_view name, std::int32_t count) {
  return guarded([&]() -> Result<void> {
    if (count < 0) return fail("byte array has negative length " + std::to_string(count));
    TESSRA_TRY(open(&name, Kind::ByteArray));
    TESSRA_TRY(put_be(out_, count));
    value_done();
    return {};
  });
}

Result<void> Writer::write_value(std::string_view name, const Value& v) {
  return guarded([&]() -> Result<void> {
    // Checked before the header: an End id would close the open compound.
    if (v.is(Kind::End)) return fail("an End tag cannot be written as a value");
    TESSRA_TRY(open(&name, v.kind()));
    TESSRA_TRY(put_payload(out_, v, stack_.size() + 1, scratch_));
    value_done();
    return {};
  });
}

Result<void> Writer::write_value(const Value& v) {
  return guarded([&]() -> Result<void> {
    if (v.is(Kind::End)) return fail("an End tag cannot be written as a value");
    TESSRA_TRY(open(nullptr, v.kind()));
    TESSRA_TRY(put_payload(out_, v, stack_.size() + 1, scratch_));
    value_done();
    return {};
  });
}

}  // namespace tessra::nbt
