#include "common/white_space.hpp"

#include <cstddef>

namespace tessra {

namespace {

// Length of the white-space character encoded at the start of `s`, or 0. Every
// White_Space code point is matched by its exact UTF-8 encoding, so a byte that
// does not start a valid sequence is never taken.
std::size_t white_space_length(std::string_view s) noexcept {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = at(0);
  if ((b0 >= 0x09 && b0 <= 0x0D) || b0 == 0x20) return 1;
  if (b0 == 0xC2) return s.size() >= 2 && (at(1) == 0x85 || at(1) == 0xA0) ? 2 : 0;
  if (s.size() < 3 || b0 < 0xE1 || b0 > 0xE3) return 0;
  const unsigned char b1 = at(1), b2 = at(2);
  switch (b0) {
    case 0xE1:  // U+1680
      return b1 == 0x9A && b2 == 0x80 ? 3 : 0;
    case 0xE2:  // U+2000..U+200A, U+2028, U+2029, U+202F, U+205F
      if (b1 == 0x80)
        return (b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF ? 3 : 0;
      return b1 == 0x81 && b2 == 0x9F ? 3 : 0;
    default:  // 0xE3: U+3000
      return b1 == 0x80 && b2 == 0x80 ? 3 : 0;
  }
}

bool may_start_white_space(unsigned char b) noexcept {
  return (b >= 0x09 && b <= 0x0D) || b == 0x20 || b == 0xC2 || (b >= 0xE1 && b <= 0xE3);
}

}  // namespace

std::string remove_white_space(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && !may_start_white_space(static_cast<unsigned char>(text[i]))) ++i;
  std::string out(text.substr(0, i));
  if (i == text.size()) return out;
  out.reserve(text.size());
  while (i < text.size()) {
    const std::size_t n = white_space_length(text.substr(i));
    if (n != 0) {
      i += n;
    } else {
      out.push_back(text[i++]);
    }
  }
  return out;
}

}  // namespace tessra
