#pragma once
/// NBT strings are Java's modified UTF-8: NUL is the two bytes C0 80 and a
/// character outside the Basic Multilingual Plane is a surrogate pair, each
/// half written as its own 3-byte sequence. The rest of the core uses
/// standard UTF-8.

#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace tessra::nbt {

/// Strings longer than this (in modified UTF-8 bytes) cannot be encoded.
inline constexpr std::size_t kMaxStringBytes = 65535;

/// Decodes modified UTF-8 into `out` (replacing its contents). The result is
/// always valid UTF-8: surrogate pairs become one 4-byte character; standard
/// 4-byte sequences, which some non-Java writers emit, are kept; every other
/// malformed sequence, lone surrogates included, becomes U+FFFD, so a stray
/// byte in one string never makes a whole document unreadable.
void mutf8_to_utf8(std::string_view in, std::string& out);
[[nodiscard]] std::string mutf8_to_utf8(std::string_view in);

/// Encodes standard UTF-8 into `out` (replacing its contents). Fails on input
/// that is not valid UTF-8; the length limit is the caller's to check.
[[nodiscard]] Result<void> utf8_to_mutf8(std::string_view in, std::string& out);

/// True when the bytes are the same in both encodings (no NUL, nothing above
/// 0x7F), the common case that needs no conversion.
[[nodiscard]] bool is_plain_ascii(std::string_view s) noexcept;

}  // namespace tessra::nbt
