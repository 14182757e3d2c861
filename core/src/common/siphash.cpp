/*
 * Implements SipHash with configurable compression and finalization rounds: write packs bytes
 * little-endian into 64-bit words, compressing each full word and buffering up to seven leftover
 * bytes in tail_, and finish folds the total length into the last word. Because finish works on a
 * copy of the lanes, hashing may continue after it. keyed_hash and keyed_siphasher13 share one key
 * drawn once per process.
 */
#include "common/siphash.hpp"

#include <bit>
#include <chrono>
#include <random>

namespace tessra {

namespace {

struct Lanes {
  std::uint64_t v0, v1, v2, v3;
};

inline void sip_round(Lanes& s) noexcept {
  s.v0 += s.v1;
  s.v1 = std::rotl(s.v1, 13);
  s.v1 ^= s.v0;
  s.v0 = std::rotl(s.v0, 32);
  s.v2 += s.v3;
  s.v3 = std::rotl(s.v3, 16);
  s.v3 ^= s.v2;
  s.v0 += s.v3;
  s.v3 = std::rotl(s.v3, 21);
  s.v3 ^= s.v0;
  s.v2 += s.v1;
  s.v1 = std::rotl(s.v1, 17);
  s.v1 ^= s.v2;
  s.v2 = std::rotl(s.v2, 32);
}

struct ProcessKey {
  std::uint64_t k0 = 0, k1 = 0;
};

ProcessKey draw_key() noexcept {
  ProcessKey key;
  try {
    std::random_device device;
    // Each half of the key joins two 32-bit draws, the first shifted into the high word.
    key.k0 = (std::uint64_t{device()} << 32) ^ device();
    key.k1 = (std::uint64_t{device()} << 32) ^ device();
  } catch (...) {
    // No entropy source: the clock and an address still differ between runs.
    key.k0 = static_cast<std::uint64_t>(
        std::chrono::high_resolution_clock::now().time_since_epoch().count());
    key.k1 = reinterpret_cast<std::uintptr_t>(&key) * 0x9E3779B97F4A7C15ULL;
  }
  return key;
}

const ProcessKey& process_key() noexcept {
  // A function-local static, so the key is drawn once, with thread-safe initialization on first
  // use, and every keyed hash in the process agrees.
  static const ProcessKey key = draw_key();
  return key;
}

}  // namespace

SipHasher::SipHasher(int c_rounds, int d_rounds, std::uint64_t k0, std::uint64_t k1) noexcept
    : v0_(k0 ^ 0x736f6d6570736575ULL),
      v1_(k1 ^ 0x646f72616e646f6dULL),
      v2_(k0 ^ 0x6c7967656e657261ULL),
      v3_(k1 ^ 0x7465646279746573ULL),
      c_rounds_(c_rounds),
      d_rounds_(d_rounds) {}

void SipHasher::compress(std::uint64_t word) noexcept {
  Lanes s{v0_, v1_, v2_, v3_};
  s.v3 ^= word;
  for (int i = 0; i < c_rounds_; ++i) sip_round(s);
  s.v0 ^= word;
  v0_ = s.v0;
  v1_ = s.v1;
  v2_ = s.v2;
  v3_ = s.v3;
}

void SipHasher::write(const void* data, std::size_t size) noexcept {
  const auto* p = static_cast<const unsigned char*>(data);
  length_ += size;
  // Completes a partial tail first, so words keep byte order across separate write calls.
  while (size > 0 && tail_size_ != 0) {
    tail_ |= static_cast<std::uint64_t>(*p++) << (8 * tail_size_);
    --size;
    if (++tail_size_ == 8) {
      compress(tail_);
      tail_ = 0;
      tail_size_ = 0;
    }
  }
  for (; size >= 8; size -= 8, p += 8) {
    std::uint64_t word = 0;
    // Reads eight bytes little-endian on any host: bytes 01 02 … 08 give 0x0807060504030201.
    for (int i = 7; i >= 0; --i) word = (word << 8) | p[i];
    compress(word);
  }
  for (; size > 0; --size) tail_ |= static_cast<std::uint64_t>(*p++) << (8 * tail_size_++);
}

std::uint64_t SipHasher::finish() const noexcept {
  // Only the low byte of the length survives the shift, e.g. 300 bytes contribute 300 mod 256 =
  // 44. The tail holds at most seven bytes, so it fits below that byte.
  const std::uint64_t last = (length_ << 56) | tail_;
  Lanes s{v0_, v1_, v2_, v3_};
  s.v3 ^= last;
  for (int i = 0; i < c_rounds_; ++i) sip_round(s);
  s.v0 ^= last;
  s.v2 ^= 0xff;
  for (int i = 0; i < d_rounds_; ++i) sip_round(s);
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::uint64_t siphash13(std::string_view bytes) noexcept {
  SipHasher h = siphasher13();
  h.write(bytes);
  return h.finish();
}

SipHasher keyed_siphasher13() noexcept {
  const ProcessKey& key = process_key();
  return SipHasher(1, 3, key.k0, key.k1);
}

std::uint64_t keyed_hash(std::string_view bytes) noexcept {
  SipHasher h = keyed_siphasher13();
  h.write(bytes);
  return h.finish();
}

}  // namespace tessra
