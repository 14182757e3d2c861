#pragma once
/// SipHash, fed in pieces. Block states, palette maps and every table keyed by
/// names from a file hash with SipHash-1-3 under a key drawn once per process,
/// so a file cannot be made of names that all land in one bucket; the values
/// never leave the process.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tessra {

class SipHasher {
 public:
  /// `c_rounds` compression rounds per word and `d_rounds` finalisation rounds.
  SipHasher(int c_rounds, int d_rounds, std::uint64_t k0 = 0, std::uint64_t k1 = 0) noexcept;

  void write(const void* data, std::size_t size) noexcept;
  void write(std::string_view bytes) noexcept { write(bytes.data(), bytes.size()); }
  void write_u8(std::uint8_t byte) noexcept { write(&byte, 1); }
  /// The hash of everything written so far; the hasher may go on being fed.
  [[nodiscard]] std::uint64_t finish() const noexcept;

 private:
  void compress(std::uint64_t word) noexcept;

  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;     // pending bytes, little-endian
  std::size_t tail_size_ = 0;  // 0..7
  std::uint64_t length_ = 0;
  int c_rounds_, d_rounds_;
};

/// SipHash-1-3 with the all-zero key.
[[nodiscard]] inline SipHasher siphasher13() noexcept { return SipHasher(1, 3); }
[[nodiscard]] std::uint64_t siphash13(std::string_view bytes) noexcept;

/// SipHash-1-3 under this process's key.
[[nodiscard]] SipHasher keyed_siphasher13() noexcept;
[[nodiscard]] std::uint64_t keyed_hash(std::string_view bytes) noexcept;

/// For hash tables of strings that may come from a file.
struct KeyedStringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return static_cast<std::size_t>(keyed_hash(s));
  }
};

}  // namespace tessra
