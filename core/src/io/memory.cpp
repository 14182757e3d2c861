/*
 * Serves MemorySource reads from its owned vector: read advances a cursor, while read_at copies
 * from any offset without moving that cursor.
 */
#include "io/memory.hpp"

#include <algorithm>
#include <cstring>

namespace tessra {

Result<std::size_t> MemorySource::read(std::span<std::byte> out) {
  std::size_t n = std::min(out.size(), data_.size() - pos_);
  if (n > 0) std::memcpy(out.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

Result<std::size_t> MemorySource::read_at(std::uint64_t offset, std::span<std::byte> out) {
  // An offset at or past the end gives 0 here, before the subtraction below could wrap around.
  if (offset >= data_.size()) return 0;
  const std::size_t n = std::min<std::uint64_t>(out.size(), data_.size() - offset);
  if (n > 0) std::memcpy(out.data(), data_.data() + offset, n);
  return n;
}

}  // namespace tessra
