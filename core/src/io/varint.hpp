#pragma once
/// Variable-length integers: 7 bits per byte, least significant group first,
/// bit 7 set on every byte but the last. A VarInt is a 32-bit value in at most
/// five bytes, a VarLong a 64-bit value in at most ten.
///
/// Decoders exist for buffered readers (one inline byte read at a time) and for
/// byte arrays held in memory. Callers choose their own "too big" message,
/// since it carries the format's prefix.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/error.hpp"
#include "io/byte_io.hpp"

namespace tessra {

inline constexpr std::size_t kMaxVarIntBytes = 5;
inline constexpr std::size_t kMaxVarLongBytes = 10;

// --- encoding -----------------------------------------------------------------

namespace varint_detail {

// VarInts and VarLongs differ only in width; one body serves both.

template <class Unsigned, std::size_t N>
inline std::size_t encode(Unsigned v, std::span<std::byte, N> out) noexcept {
  std::size_t n = 0;
  while (v >= 0x80) {
    out[n++] = static_cast<std::byte>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  out[n++] = static_cast<std::byte>(v);
  return n;
}

template <std::size_t N, class Unsigned>
inline void append(std::vector<std::byte>& out, Unsigned v) {
  std::array<std::byte, N> buf;
  const std::size_t n = encode(v, std::span<std::byte, N>(buf));
  out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
}

template <std::size_t N, class Unsigned>
[[nodiscard]] inline Result<void> write(BufferedWriter& sink, Unsigned v) {
  std::array<std::byte, N> buf;
  const std::size_t n = encode(v, std::span<std::byte, N>(buf));
  return sink.write_all(std::span<const std::byte>(buf.data(), n));
}

}  // namespace varint_detail

/// Writes the bytes of `value` into `out` and returns how many were used.
inline std::size_t encode_var_int(std::int32_t value,
                                  std::span<std::byte, kMaxVarIntBytes> out) noexcept {
  return varint_detail::encode(static_cast<std::uint32_t>(value), out);
}

inline std::size_t encode_var_long(std::int64_t value,
                                   std::span<std::byte, kMaxVarLongBytes> out) noexcept {
  return varint_detail::encode(static_cast<std::uint64_t>(value), out);
}

inline void append_var_int(std::vector<std::byte>& out, std::int32_t value) {
  varint_detail::append<kMaxVarIntBytes>(out, static_cast<std::uint32_t>(value));
}

inline void append_var_long(std::vector<std::byte>& out, std::int64_t value) {
  varint_detail::append<kMaxVarLongBytes>(out, static_cast<std::uint64_t>(value));
}

/// Assembles the bytes first so they reach the buffer in one copy.
[[nodiscard]] inline Result<void> write_var_int(BufferedWriter& sink, std::int32_t value) {
  return varint_detail::write<kMaxVarIntBytes>(sink, static_cast<std::uint32_t>(value));
}

[[nodiscard]] inline Result<void> write_var_long(BufferedWriter& sink, std::int64_t value) {
  return varint_detail::write<kMaxVarLongBytes>(sink, static_cast<std::uint64_t>(value));
}

// --- decoding from memory -------------------------------------------------------

enum class VarIntStatus : std::uint8_t {
  kOk,
  kTruncated,  ///< the data ends before the last byte
  kTooBig,     ///< the last permitted byte still has bit 7 set
};

struct VarIntDecoded {
  VarIntStatus status;
  std::int32_t value;  ///< meaningful when status is kOk
  std::size_t length;  ///< bytes consumed when status is kOk
};

/// Decodes the VarInt at the start of `data`. Only the low four bits of a
/// fifth byte count (they are bits 28 to 31).
[[nodiscard]] inline VarIntDecoded decode_var_int(std::span<const std::byte> data) noexcept {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < kMaxVarIntBytes; ++i) {
    if (i == data.size()) return {VarIntStatus::kTruncated, 0, 0};
    const auto b = static_cast<std::uint32_t>(data[i]);
    if (i == kMaxVarIntBytes - 1) {
      if (b & 0x80) return {VarIntStatus::kTooBig, 0, 0};
      v |= (b & 0x0F) << 28;
      return {VarIntStatus::kOk, static_cast<std::int32_t>(v), i + 1};
    }
    v |= (b & 0x7F) << (7 * i);
    if (!(b & 0x80)) return {VarIntStatus::kOk, static_cast<std::int32_t>(v), i + 1};
  }
  return {VarIntStatus::kTooBig, 0, 0};  // not reached
}

// --- decoding from a buffered reader -------------------------------------------

/// Reads one VarInt; nothing at a clean end of data before its first byte.
/// An end after the first byte is "unexpected end of data"; a failure of the
/// source is returned unchanged.
[[nodiscard]] inline Result<std::optional<std::int32_t>> read_var_int_or_end(BufferedReader& source,
                                                                             const char* too_big) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < kMaxVarIntBytes; ++i) {
    TESSRA_TRY_ASSIGN(const int b, source.read_byte());
    if (b < 0) {
      if (i == 0) return std::optional<std::int32_t>();
      return fail(kUnexpectedEnd);
    }
    const auto u = static_cast<std::uint32_t>(b);
    if (i == kMaxVarIntBytes - 1) {
      if (u & 0x80) return fail(too_big);
      v |= (u & 0x0F) << 28;
      break;
    }
    v |= (u & 0x7F) << (7 * i);
    if (!(u & 0x80)) break;
  }
  return std::optional<std::int32_t>(static_cast<std::int32_t>(v));
}

/// Reads one VarInt; any end of data is "unexpected end of data".
[[nodiscard]] inline Result<std::int32_t> read_var_int(BufferedReader& source,
                                                       const char* too_big) {
  TESSRA_TRY_ASSIGN(const auto v, read_var_int_or_end(source, too_big));
  if (!v) return fail(kUnexpectedEnd);
  return *v;
}

/// Reads one VarLong. Only bit 0 of a tenth byte counts (it is bit 63).
[[nodiscard]] inline Result<std::int64_t> read_var_long(BufferedReader& source,
                                                        const char* too_big) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < kMaxVarLongBytes; ++i) {
    TESSRA_TRY_ASSIGN(const int b, source.read_byte());
    if (b < 0) return fail(kUnexpectedEnd);
    const auto u = static_cast<std::uint64_t>(b);
    if (i == kMaxVarLongBytes - 1) {
      if (u & 0x80) return fail(too_big);
      v |= (u & 0x01) << 63;
      break;
    }
    v |= (u & 0x7F) << (7 * i);
    if (!(u & 0x80)) break;
  }
  return static_cast<std::int64_t>(v);
}

}  // namespace tessra
