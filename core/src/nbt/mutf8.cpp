#include "nbt/mutf8.hpp"

#include <cstdint>

namespace tessra::nbt {

namespace {

void put_utf8(std::uint32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

constexpr std::uint32_t kReplacement = 0xFFFD;

bool is_cont(unsigned char c) noexcept { return (c & 0xC0) == 0x80; }

// Reads one 3-byte sequence at `i` as a 16-bit unit (Java accepts overlong
// forms, and so do we); -1 when the bytes do not form one.
std::int32_t unit3(std::string_view s, std::size_t i) noexcept {
  if (i + 2 >= s.size()) return -1;
  auto a = static_cast<unsigned char>(s[i]);
  auto b = static_cast<unsigned char>(s[i + 1]);
  auto c = static_cast<unsigned char>(s[i + 2]);
  if ((a & 0xF0) != 0xE0 || !is_cont(b) || !is_cont(c)) return -1;
  return static_cast<std::int32_t>(((a & 0x0Fu) << 12) | ((b & 0x3Fu) << 6) | (c & 0x3Fu));
}

}  // namespace

bool is_plain_ascii(std::string_view s) noexcept {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c == 0 || c >= 0x80) return false;
  }
  return true;
}

void mutf8_to_utf8(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    auto c = static_cast<unsigned char>(in[i]);
    if (c < 0x80) {
      // A raw 0 is not what Java writes, but Java reads it as NUL; so do we.
      out.push_back(static_cast<char>(c));
      ++i;
    } else if ((c & 0xE0) == 0xC0) {
      if (i + 1 < in.size() && is_cont(static_cast<unsigned char>(in[i + 1]))) {
        put_utf8(((c & 0x1Fu) << 6) | (static_cast<unsigned char>(in[i + 1]) & 0x3Fu), out);
        i += 2;
      } else {
        put_utf8(kReplacement, out);
        ++i;
      }
    } else if ((c & 0xF0) == 0xE0) {
      std::int32_t u = unit3(in, i);
      if (u < 0) {
        put_utf8(kReplacement, out);
        ++i;
      } else if (u >= 0xD800 && u <= 0xDBFF) {
        std::int32_t low = unit3(in, i + 3);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          put_utf8(0x10000u + ((static_cast<std::uint32_t>(u) - 0xD800u) << 10) +
                       (static_cast<std::uint32_t>(low) - 0xDC00u),
                   out);
          i += 6;
        } else {
          put_utf8(kReplacement, out);
          i += 3;
        }
      } else if (u >= 0xDC00 && u <= 0xDFFF) {
        put_utf8(kReplacement, out);
        i += 3;
      } else {
        put_utf8(static_cast<std::uint32_t>(u), out);
        i += 3;
      }
    } else if ((c & 0xF8) == 0xF0 && i + 3 < in.size() &&
               is_cont(static_cast<unsigned char>(in[i + 1])) &&
               is_cont(static_cast<unsigned char>(in[i + 2])) &&
               is_cont(static_cast<unsigned char>(in[i + 3]))) {
      std::uint32_t cp = ((c & 0x07u) << 18) |
                         ((static_cast<unsigned char>(in[i + 1]) & 0x3Fu) << 12) |
                         ((static_cast<unsigned char>(in[i + 2]) & 0x3Fu) << 6) |
                         (static_cast<unsigned char>(in[i + 3]) & 0x3Fu);
      if (cp >= 0x10000 && cp <= 0x10FFFF) {
        out.append(in.substr(i, 4));
        i += 4;
      } else {
        put_utf8(kReplacement, out);
        ++i;
      }
    } else {
      put_utf8(kReplacement, out);
      ++i;
    }
  }
}

std::string mutf8_to_utf8(std::string_view in) {
  std::string out;
  mutf8_to_utf8(in, out);
  return out;
}

Result<void> utf8_to_mutf8(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size());
  std::size_t i = 0;
  auto invalid = [&i]() {
    return fail("string is not valid UTF-8 (at byte " + std::to_string(i) + ")");
  };
  while (i < in.size()) {
    auto c = static_cast<unsigned char>(in[i]);
    if (c == 0) {
      out.append("\xC0\x80");
      ++i;
      continue;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    std::size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 0 || i + len > in.size()) return invalid();
    std::uint32_t cp = c & (0x7Fu >> len);
    for (std::size_t k = 1; k < len; ++k) {
      auto d = static_cast<unsigned char>(in[i + k]);
      if (!is_cont(d)) return invalid();
      cp = (cp << 6) | (d & 0x3Fu);
    }
    static constexpr std::uint32_t kMinOf[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMinOf[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return invalid();
    if (len < 4) {
      out.append(in.substr(i, len));
    } else {
      std::uint32_t v = cp - 0x10000;
      put_utf8(0xD800 + (v >> 10), out);
      put_utf8(0xDC00 + (v & 0x3FF), out);
    }
    i += len;
  }
  return {};
}

}  // namespace tessra::nbt
