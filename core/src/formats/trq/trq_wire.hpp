#pragma once
/// What the TRQ reader and writer agree on: the header's magic and version,
/// the commands of the body, and how many positions a stream can number.

#include <array>
#include <cstddef>
#include <cstdint>

#include "common/error.hpp"
#include "common/position.hpp"

namespace tessra {

/// The magic number of a TRQ stream: "TRQFMT" as a big-endian 48-bit number.
inline constexpr std::int64_t kTrqMagic = 0x545251464D54;
/// `kTrqMagic` as the VarLong that opens the header.
inline constexpr std::array<std::byte, 7> kTrqMagicBytes{
    std::byte{0xd4}, std::byte{0x9a}, std::byte{0x99}, std::byte{0x8a},
    std::byte{0xa5}, std::byte{0x8a}, std::byte{0x15}};
inline constexpr std::int32_t kTrqVersion = 1;

/// Commands: a definition by text (an ignored VarInt, then the state's
/// text), a definition by difference (the id of the reference, then the
/// difference), or a palette id: entry k has the even id 2 + 2k, and id + 1
/// is a run of that entry whose length follows.
inline constexpr std::int32_t kTrqDefine = 0;
inline constexpr std::int32_t kTrqDefineByDifference = 1;
inline constexpr std::int32_t kTrqFirstId = 2;

/// The most positions a TRQ stream can number: a run length is a VarInt.
inline constexpr std::uint64_t kTrqMaxPositions = 0x7FFFFFFF;

/// Whether `box` holds at most `kTrqMaxPositions` positions, with the message
/// that refuses it otherwise; the writer and the reader refuse alike.
[[nodiscard]] Result<void> check_trq_box(const Boundary& box);

}  // namespace tessra
