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

}  // namespace tessra
