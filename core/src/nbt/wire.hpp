#pragma once
// Reading the wire form: big-endian numbers, lengths, strings and arrays.
// Shared by the tree decoder and the token reader; not part of the public API.

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "io/byte_io.hpp"
#include "nbt/mutf8.hpp"
#include "nbt/value.hpp"

namespace tessra::nbt::wire {

template <class T>
[[nodiscard]] inline T from_big_endian(T v) noexcept {
  if constexpr (std::endian::native == std::endian::little && sizeof(T) > 1) {
    return std::byteswap(v);
  } else {
    return v;
  }
}

/// One unsigned integer of N bytes, big-endian.
template <class U>
[[nodiscard]] inline Result<U> read_be(BufferedReader& in) {
  std::array<std::byte, sizeof(U)> b;
  TESSRA_TRY(in.read_exact(b));
  return from_big_endian(std::bit_cast<U>(b));
}

/// A tag id; running out of data is an error here (the caller knows when a
/// clean end is acceptable and reads the byte itself).
[[nodiscard]] inline Result<Kind> read_kind(BufferedReader& in) {
  TESSRA_TRY_ASSIGN(int b, in.read_byte());
  if (b < 0) return fail(kUnexpectedEnd);
  if (b > kMaxKindId) return fail("unknown tag id " + std::to_string(b));
  return static_cast<Kind>(b);
}

[[nodiscard]] inline Result<Kind> kind_from_id(int id) {
  if (id > kMaxKindId) return fail("unknown tag id " + std::to_string(id));
  return static_cast<Kind>(id);
}

/// The 32-bit element count of a list or array, checked against `max`.
[[nodiscard]] inline Result<std::int32_t> read_length(BufferedReader& in, const char* what,
                                                      std::int64_t max = kMaxLength) {
  TESSRA_TRY_ASSIGN(std::uint32_t raw, read_be<std::uint32_t>(in));
  auto n = static_cast<std::int32_t>(raw);
  if (n < 0) return fail(std::string(what) + " has negative length " + std::to_string(n));
  if (n > max) {
    return fail(std::string(what) + " too long: " + std::to_string(n) + " elements (at most " +
                std::to_string(max) + ")");
  }
  return n;
}

/// A length-prefixed string, converted to standard UTF-8 into `out`.
/// `scratch` is reused between calls so that steady-state reading allocates
/// nothing.
[[nodiscard]] inline Result<void> read_string(BufferedReader& in, std::string& out,
                                              std::string& scratch) {
  TESSRA_TRY_ASSIGN(std::uint16_t len, read_be<std::uint16_t>(in));
  out.resize(len);
  TESSRA_TRY(in.read_exact(std::as_writable_bytes(std::span(out.data(), out.size()))));
  if (!is_plain_ascii(out)) {
    scratch.swap(out);
    mutf8_to_utf8(scratch, out);
  }
  return {};
}

/// Arrays up to this many bytes are allocated at their declared size; longer
/// ones grow (by 4x) only as their data actually arrives, so a forged length
/// costs at most a few times the bytes really present.
inline constexpr std::size_t kArrayChunkBytes = std::size_t{1} << 20;

/// Reads `count` big-endian elements into `out` (replacing its contents) with
/// bulk reads and one byte-order pass.
template <class T>
[[nodiscard]] Result<void> read_array(BufferedReader& in, std::int32_t count, std::vector<T>& out) {
  const auto total = static_cast<std::size_t>(count);
  out.clear();
  std::size_t have = 0;
  std::size_t target = std::min(total, kArrayChunkBytes / sizeof(T));
  while (true) {
    out.resize(target);
    auto fresh = std::span(out).subspan(have);
    TESSRA_TRY(in.read_exact(std::as_writable_bytes(fresh)));
    have = target;
    if (have == total) break;
    target = std::min(total, have * 4);
  }
  if constexpr (sizeof(T) > 1) {
    for (T& v : out) v = from_big_endian(v);
  }
  return {};
}

}  // namespace tessra::nbt::wire
