/*
 * Converts SNBT text into NBT value trees and trees back into text. Parser::run loops over an
 * explicit stack of open compounds and lists: leaf reads strings, typed arrays, booleans, numbers
 * and bare words; add attaches each finished value to the innermost container; and closing
 * brackets fold containers outward. Numbers are classified by scan_number, then range-checked and
 * converted with from_chars. to_snbt walks a tree with its own explicit stack and picks suffixes,
 * quotes and bare keys so that the parser reads each value back as its own kind.
 */
#include "nbt/snbt.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "common/utf8.hpp"

namespace tessra::nbt {
namespace {

// How much of a word or key a message quotes.
constexpr std::size_t kShown = 40;

// Characters of a bare word or key; a word stops at the first other character, so quotes,
// brackets, commas, colons and spaces all end it.
bool unquoted_char(char c) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' ||
         c == '-' || c == '.' || c == '+';
}

bool space_char(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool digit(char c) noexcept { return c >= '0' && c <= '9'; }

// ASCII-only folding: suffix letters and true/false match in either case, while every other byte,
// UTF-8 included, passes through unchanged.
char lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The literal must already be lower case: TRUE, True and true all match "true".
bool same_letters(std::string_view word, std::string_view lower_case) noexcept {
  if (word.size() != lower_case.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (lower(word[i]) != lower_case[i]) return false;
  }
  return true;
}

std::string a_kind(Kind kind) {
  const std::string_view name = kind_name(kind);
  return (name.front() == 'I' || name.front() == 'E' ? "an " : "a ") + std::string(name);
}

// What stands at `pos` of a text already known to be UTF-8, for a message.
std::string shown_at(std::string_view text, std::size_t pos) {
  // A control byte prints as a code (a tab as U+0009), so a message never carries an invisible
  // character; any other position quotes its whole UTF-8 sequence, never a split byte.
  if (pos >= text.size()) return "the end of the text";
  const auto c = static_cast<unsigned char>(text[pos]);
  if (c < 0x20 || c == 0x7F) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "U+%04X", c);
    return buf;
  }
  return "'" + std::string(text.substr(pos, utf8_sequence_at(text, pos))) + "'";
}

// An unquoted word read as a number by the game's patterns: integers are
// 0 or start with 1-9 (a word like 007 is a String unless it ends in f or
// d), decimals may omit either side of the point.
struct Number {
  Kind kind;
  bool plain_integer;     // an integer without suffix: an Int, or an array's element
  std::string_view body;  // the digits to convert: no suffix, no leading '+'
};

std::optional<Number> scan_number(std::string_view word) {
  // The suffix letter comes off first; what remains must be an optional sign, digits, an optional
  // point and fraction, and an optional exponent. Traces: "007" has several whole digits led by 0,
  // so it is no integer and, lacking point, exponent and suffix, no number; "007f" is a Float;
  // "1.5b" fails because b needs an integer; ".5" and "5." are Doubles.
  std::size_t n = word.size();
  char suffix = 0;
  if (n > 0) {
    const char last = lower(word[n - 1]);
    if (last == 'b' || last == 's' || last == 'l' || last == 'f' || last == 'd') {
      suffix = last;
      --n;
    }
  }
  std::size_t i = 0;
  if (i < n && (word[i] == '+' || word[i] == '-')) ++i;
  const std::size_t first_digit = i;
  while (i < n && digit(word[i])) ++i;
  const std::size_t whole_digits = i - first_digit;
  std::size_t fraction_digits = 0;
  bool point = false;
  if (i < n && word[i] == '.') {
    point = true;
    const std::size_t from = ++i;
    while (i < n && digit(word[i])) ++i;
    fraction_digits = i - from;
  }
  // A lone sign or point, or a bare suffix letter such as "b", has no digits and is no number;
  // this also guarantees the body below is not empty.
  if (whole_digits + fraction_digits == 0) return std::nullopt;
  bool exponent = false;
  if (i < n && (word[i] == 'e' || word[i] == 'E')) {
    ++i;
    if (i < n && (word[i] == '+' || word[i] == '-')) ++i;
    const std::size_t from = i;
    while (i < n && digit(word[i])) ++i;
    // An 'e' with no digits after it makes the whole word no number, as in "1e" or "2e+f".
    if (i == from) return std::nullopt;
    exponent = true;
  }
  if (i != n) return std::nullopt;

  std::string_view body = word.substr(0, n);
  // from_chars accepts a leading '-' but not a '+', so only the '+' is dropped here.
  if (body.front() == '+') body.remove_prefix(1);
  // A single digit counts even when it is 0, so "0" and "-0" are integers while "00" is not.
  const bool integer = !point && !exponent && (whole_digits == 1 || word[first_digit] != '0');
  switch (suffix) {
    case 'b':
      return integer ? std::optional(Number{Kind::Byte, false, body}) : std::nullopt;
    case 's':
      return integer ? std::optional(Number{Kind::Short, false, body}) : std::nullopt;
    case 'l':
      return integer ? std::optional(Number{Kind::Long, false, body}) : std::nullopt;
    case 'f':
      return Number{Kind::Float, false, body};
    case 'd':
      return Number{Kind::Double, false, body};
    default:
      if (integer) return Number{Kind::Int, true, body};
      // Without a suffix, a point or exponent always makes a Double, never a Float.
      if (point || exponent) return Number{Kind::Double, false, body};
      return std::nullopt;
  }
}

// Whether a decimal that has no finite value of its kind is too large (else
// it is too small, and rounds to zero): its order of magnitude, from the
// position of its first significant digit and its exponent.
bool too_large(std::string_view body) {
  if (!body.empty() && body.front() == '-') body.remove_prefix(1);
  const std::size_t e = body.find_first_of("eE");
  const std::string_view mantissa = body.substr(0, e);
  std::int64_t exponent = 0;
  if (e != std::string_view::npos) {
    std::size_t i = e + 1;
    bool negative = false;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) negative = body[i++] == '-';
    for (; i < body.size(); ++i) {
      // The cap keeps the accumulation from overflowing the int64 however many exponent digits the
      // word has.
      exponent = std::min<std::int64_t>(exponent * 10 + (body[i] - '0'), 1'000'000'000);
    }
    if (negative) exponent = -exponent;
  }
  // place makes the value at least 10^(place-1+exponent), so a positive sum means at least 1,
  // which is an overflow. "1.5e39" gives place 1 and exponent 39, so it is too large; "0.001e-50"
  // gives place -2 and exponent -50, so it is too small.
  const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
  const std::size_t first = mantissa.find_first_of("123456789");
  // A mantissa of zeros alone is zero, which is never too large.
  if (first == std::string_view::npos) return false;
  const auto place = first < point ? static_cast<std::int64_t>(point - first)
                                   : -static_cast<std::int64_t>(first - point - 1);
  return exponent + place > 0;
}

// pos_ is the only cursor: every helper advances it past what it reads, and errors report byte
// offsets into the text.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  Result<Value> run() {
    // The whole text is checked once here, so later messages can quote its sequences as UTF-8.
    if (const auto bad = first_invalid_utf8(text_)) return error("invalid UTF-8", *bad);
    // Open compounds and lists live on this stack, not on the call stack, so
    // that no text can nest deep enough to overflow it.
    std::vector<Frame> stack;
    for (;;) {
      skip_space();
      std::size_t start = pos_;
      Value value;
      const bool compound = at('{');
      // A '[' opens a list unless array_ahead sees a typed array, which leaf then reads whole as
      // one value.
      if (compound || (at('[') && !array_ahead())) {
        // The check precedes the push, so at most kMaxDepth containers are open at once, empty
        // ones included.
        if (stack.size() >= kMaxDepth) {
          return error("nesting too deep (more than " + std::to_string(kMaxDepth) + " levels)",
                       start);
        }
        ++pos_;
        stack.push_back(Frame{compound ? Value::of_compound({}) : Value::of_list({}), start, {}});
        skip_space();
        // For a non-empty compound the key and colon are read now, leaving pos_ at the first
        // value, which the outer loop then reads like any other.
        if (!at(compound ? '}' : ']')) {
          if (compound) TESSRA_TRY(open_entry(stack.back()));
          continue;
        }
        // An empty container is complete at once and joins its parent through the loop below, like
        // a leaf.
        ++pos_;
        value = std::move(stack.back().value);
        stack.pop_back();
      } else {
        TESSRA_TRY_ASSIGN(value, leaf());
      }
      // A complete value: it joins the innermost open container, and each
      // container that closes right after it joins the next one out.
      for (;;) {
        // With no open container the value is the root, and only space may follow it.
        if (stack.empty()) {
          skip_space();
          if (pos_ != text_.size()) {
            return error("unexpected " + shown_at(text_, pos_) + " after the value", pos_);
          }
          return value;
        }
        Frame& top = stack.back();
        // start is the offset of the value being added, so a list of mixed kinds is reported at
        // the offending element.
        TESSRA_TRY(add(top, std::move(value), start));
        skip_space();
        const bool in_compound = top.value.is(Kind::Compound);
        const char close = in_compound ? '}' : ']';
        if (at(',')) {
          ++pos_;
          skip_space();
          // The game accepts a comma before the closing bracket.
          if (!at(close)) {
            if (in_compound) TESSRA_TRY(open_entry(top));
            break;
          }
        } else if (!at(close)) {
          return expected(std::string("',' or '") + close + "'");
        }
        ++pos_;
        // The closed container becomes the value to join its parent, and its opening bracket the
        // offset reported if that join fails.
        start = top.open;
        value = std::move(top.value);
        stack.pop_back();
      }
    }
  }

 private:
  // One open container; key is set by open_entry and moved out by add, so it holds a key only
  // between reading it and adding its value.
  struct Frame {
    Value value;       // the List or Compound being filled
    std::size_t open;  // the offset of its bracket
    std::string key;   // in a compound, the key of the value being read
  };

  std::unexpected<Error> error(const std::string& what, std::size_t offset) const {
    return fail("SNBT: " + what + " at offset " + std::to_string(offset));
  }
  std::unexpected<Error> expected(const std::string& what) const {
    return fail("SNBT: expected " + what + " at offset " + std::to_string(pos_) + ", found " +
                shown_at(text_, pos_));
  }

  bool at(char c) const noexcept { return pos_ < text_.size() && text_[pos_] == c; }
  void skip_space() noexcept {
    while (pos_ < text_.size() && space_char(text_[pos_])) ++pos_;
  }
  // At '[': whether a typed array follows ("[B;"), as the game decides it.
  bool array_ahead() const noexcept {
    // Only the two characters after '[' decide: "[B;" and even "[X;" count as arrays (the latter
    // then fails as an unknown type), while "['a;']" is a list because a quote follows the
    // bracket.
    return pos_ + 2 < text_.size() && text_[pos_ + 1] != '"' && text_[pos_ + 1] != '\'' &&
           text_[pos_ + 2] == ';';
  }
  std::string_view word() noexcept {
    const std::size_t from = pos_;
    while (pos_ < text_.size() && unquoted_char(text_[pos_])) ++pos_;
    return text_.substr(from, pos_ - from);
  }

  // After a compound's '{' or ',': the key and its ':'.
  Result<void> open_entry(Frame& frame) {
    const std::size_t start = pos_;
    std::string key;
    if (at('"') || at('\'')) {
      TESSRA_TRY_ASSIGN(key, quoted());
    } else {
      const std::string_view w = word();
      // An empty word means a character no bare key starts with, such as ':' in "{:1}".
      if (w.empty()) return expected("a key");
      key = w;
    }
    // A duplicate key is refused at its own offset, so no compound ever holds two values for one
    // key.
    if (frame.value.as_compound().contains(key)) {
      return error("repeated key \"" + printable_utf8(key, kShown) + "\"", start);
    }
    skip_space();
    if (!at(':')) return expected("':' after key \"" + printable_utf8(key, kShown) + "\"");
    ++pos_;
    frame.key = std::move(key);
    return {};
  }

  // A list takes its element kind from its first element; in [1, 2b] the Int list refuses 2b,
  // reported at 2b's offset.
  Result<void> add(Frame& frame, Value value, std::size_t start) {
    if (frame.value.is(Kind::Compound)) {
      frame.value.as_compound().set(std::move(frame.key), std::move(value));
      return {};
    }
    List& list = frame.value.as_list();
    if (list.empty()) {
      list.element_kind = value.kind();
    } else if (value.kind() != list.element_kind) {
      return error("a list mixes " + std::string(kind_name(list.element_kind)) + " and " +
                       std::string(kind_name(value.kind())),
                   start);
    }
    // The check precedes the push, so a list stops at exactly kMaxLength elements.
    if (list.size() >= static_cast<std::size_t>(kMaxLength)) return too_long(start);
    list.values.push_back(std::move(value));
    return {};
  }

  std::unexpected<Error> too_long(std::size_t start) const {
    return error("more than " + std::to_string(kMaxLength) + " elements", start);
  }

  // A value that is not a compound or list: a string, a typed array, a
  // number or an unquoted word.
  Result<Value> leaf() {
    if (at('"') || at('\'')) {
      TESSRA_TRY_ASSIGN(std::string s, quoted());
      return Value::of_string(std::move(s));
    }
    // Reached only when array_ahead said yes, since run opens every other '[' as a list.
    if (at('[')) return array();
    const std::size_t start = pos_;
    const std::string_view w = word();
    if (w.empty()) return expected("a value");
    // true and false, in any letter case, become Bytes 1 and 0.
    if (same_letters(w, "true")) return Value::of_byte(1);
    if (same_letters(w, "false")) return Value::of_byte(0);
    const std::optional<Number> number = scan_number(w);
    // A bare word that is no number, such as abc or 1.5b, is kept as a String.
    if (!number) return Value::of_string(std::string(w));
    return number_value(w, *number, number->kind, start);
  }

  Result<Value> number_value(std::string_view w, const Number& number, Kind kind,
                             std::size_t start) const {
    // integer has already checked the value against the kind's range, so each narrowing cast keeps
    // it exact.
    switch (kind) {
      case Kind::Byte: {
        TESSRA_TRY_ASSIGN(auto v, integer(w, number, kind, start));
        return Value::of_byte(static_cast<std::int8_t>(v));
      }
      case Kind::Short: {
        TESSRA_TRY_ASSIGN(auto v, integer(w, number, kind, start));
        return Value::of_short(static_cast<std::int16_t>(v));
      }
      case Kind::Int: {
        TESSRA_TRY_ASSIGN(auto v, integer(w, number, kind, start));
        return Value::of_int(static_cast<std::int32_t>(v));
      }
      case Kind::Long: {
        TESSRA_TRY_ASSIGN(auto v, integer(w, number, kind, start));
        return Value::of_long(v);
      }
      case Kind::Float: {
        TESSRA_TRY_ASSIGN(auto v, floating<float>(w, number, start));
        return Value::of_float(v);
      }
      default: {
        TESSRA_TRY_ASSIGN(auto v, floating<double>(w, number, start));
        return Value::of_double(v);
      }
    }
  }

  std::unexpected<Error> does_not_fit(std::string_view w, Kind kind, std::size_t start) const {
    return error(printable_utf8(w, kShown) + " does not fit " + a_kind(kind), start);
  }

  // The body, '-' included, is read into an int64 and must be consumed whole; then the kind's
  // range applies. Traces: 127b fits, 128b does not fit a Byte, and a bare 2147483648 is an Int
  // out of range rather than a Long.
  Result<std::int64_t> integer(std::string_view w, const Number& number, Kind kind,
                               std::size_t start) const {
    std::int64_t v = 0;
    const auto [end, ec] =
        std::from_chars(number.body.data(), number.body.data() + number.body.size(), v);
    std::int64_t lo = std::numeric_limits<std::int64_t>::min();
    std::int64_t hi = std::numeric_limits<std::int64_t>::max();
    if (kind == Kind::Byte) lo = -128, hi = 127;
    if (kind == Kind::Short) lo = -32768, hi = 32767;
    if (kind == Kind::Int) {
      lo = std::numeric_limits<std::int32_t>::min();
      hi = std::numeric_limits<std::int32_t>::max();
    }
    if (ec != std::errc() || end != number.body.data() + number.body.size() || v < lo || v > hi) {
      return does_not_fit(w, kind, start);
    }
    return v;
  }

  template <class T>
  Result<T> floating(std::string_view w, const Number& number, std::size_t start) const {
    T v = 0;
    const auto [end, ec] =
        std::from_chars(number.body.data(), number.body.data() + number.body.size(), v);
    // When from_chars reports out of range, too_large tells overflow from underflow; an underflow
    // becomes a zero carrying the sign of the text.
    if (ec == std::errc::result_out_of_range) {
      if (too_large(number.body)) return does_not_fit(w, number.kind, start);
      return number.body.front() == '-' ? -T(0) : T(0);
    }
    if (ec != std::errc() || end != number.body.data() + number.body.size())
      return does_not_fit(w, number.kind, start);
    return v;
  }

  // At '[' before "B;", "I;" or "L;".
  Result<Value> array() {
    // type is the offset of the letter; pos_ skips the bracket, letter and semicolon that
    // array_ahead already saw.
    const std::size_t type = pos_ + 1;
    pos_ += 3;
    switch (text_[type]) {
      case 'B': {
        TESSRA_TRY_ASSIGN(auto v, elements<std::int8_t>(Kind::Byte, Kind::ByteArray));
        return Value::of_byte_array(std::move(v));
      }
      case 'I': {
        TESSRA_TRY_ASSIGN(auto v, elements<std::int32_t>(Kind::Int, Kind::IntArray));
        return Value::of_int_array(std::move(v));
      }
      case 'L': {
        TESSRA_TRY_ASSIGN(auto v, elements<std::int64_t>(Kind::Long, Kind::LongArray));
        return Value::of_long_array(std::move(v));
      }
      default:
        return error("unknown array type " + shown_at(text_, type) + " (B, I or L)", type);
    }
  }

  template <class T>
  Result<std::vector<T>> elements(Kind element, Kind array_kind) {
    // Reads comma-separated bare words up to ']'; each is checked against the element kind,
    // range-checked by integer and counted against kMaxLength.
    std::vector<T> out;
    skip_space();
    if (at(']')) {
      ++pos_;
      return out;
    }
    for (;;) {
      const std::size_t start = pos_;
      const std::string_view w = word();
      if (w.empty()) {
        // A non-word element gets a message naming what it would have been: an opening quote
        // reports that the array cannot hold a String.
        if (at('"') || at('\'')) return cannot_hold(array_kind, Kind::String, start);
        if (at('{')) return cannot_hold(array_kind, Kind::Compound, start);
        if (at('[')) return cannot_hold(array_kind, Kind::List, start);
        return expected("a number");
      }
      std::optional<Number> number;
      // true and false are Bytes, so only a byte array takes them, as 1 and 0; the word's length
      // tells them apart.
      if (same_letters(w, "true") || same_letters(w, "false")) {
        if (element != Kind::Byte) return cannot_hold(array_kind, Kind::Byte, start);
        number = Number{Kind::Byte, false, w.size() == 4 ? "1" : "0"};
      } else {
        number = scan_number(w);
      }
      if (!number) return cannot_hold(array_kind, Kind::String, start);
      // A plain integer takes the array's kind when it fits it.
      if (!number->plain_integer && number->kind != element) {
        return cannot_hold(array_kind, number->kind, start);
      }
      // The range is the element kind's, so [B;300] fails as not fitting a Byte although a bare
      // 300 would be a valid Int.
      TESSRA_TRY_ASSIGN(const std::int64_t v, integer(w, *number, element, start));
      if (out.size() >= static_cast<std::size_t>(kMaxLength)) return too_long(start);
      out.push_back(static_cast<T>(v));
      skip_space();
      if (at(',')) {
        ++pos_;
        skip_space();
        // A comma right before ']' is accepted, as in lists and compounds.
        if (!at(']')) continue;
      } else if (!at(']')) {
        return expected("',' or ']'");
      }
      ++pos_;
      return out;
    }
  }

  std::unexpected<Error> cannot_hold(Kind array_kind, Kind kind, std::size_t start) const {
    return error(a_kind(array_kind) + " cannot hold " + a_kind(kind), start);
  }

  // At a quote: the string up to the matching one, escapes resolved.
  Result<std::string> quoted() {
    // run marks the start of the stretch not yet copied, which is appended in one piece at each
    // backslash and at the closing quote. Any character but the opening quote and a backslash, raw
    // newlines included, is taken as is.
    const std::size_t open = pos_;
    const char quote = text_[pos_++];
    std::string out;
    std::size_t run = pos_;  // where the text not yet copied starts
    for (;;) {
      if (pos_ >= text_.size()) return error("unterminated string", open);
      const char c = text_[pos_];
      if (c == quote) {
        out.append(text_.substr(run, pos_ - run));
        ++pos_;
        return out;
      }
      if (c != '\\') {
        ++pos_;
        continue;
      }
      out.append(text_.substr(run, pos_ - run));
      const std::size_t escape = pos_;
      if (pos_ + 1 >= text_.size()) return error("unterminated string", open);
      const char e = text_[pos_ + 1];
      pos_ += 2;
      switch (e) {
        // Either quote character may be escaped, whichever quote opened the string.
        case '\\':
        case '"':
        case '\'':
          out += e;
          break;
        case 'n':
          out += '\n';
          break;
        case 't':
          out += '\t';
          break;
        case 'r':
          out += '\r';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'u': {
          TESSRA_TRY_ASSIGN(char32_t cp, code_unit(escape));
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            // A character beyond U+FFFF is written as two escapes, as in JSON.
            std::optional<char32_t> low;
            if (pos_ + 1 < text_.size() && text_[pos_] == '\\' && text_[pos_ + 1] == 'u') {
              const std::size_t second = pos_;
              pos_ += 2;
              TESSRA_TRY_ASSIGN(low, code_unit(second));
            }
            if (!low || *low < 0xDC00 || *low > 0xDFFF) {
              return error("\\u escape of an unpaired surrogate", escape);
            }
            cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return error("\\u escape of an unpaired surrogate", escape);
          }
          append_utf8(out, cp);
          break;
        }
        default:
          return error("unknown escape: '\\' before " + shown_at(text_, escape + 1), escape);
      }
      run = pos_;
    }
  }

  // After "\u" (at `escape`): four hex digits.
  Result<char32_t> code_unit(std::size_t escape) {
    // Exactly four hex digits of either case; past the end a '\0' stands in and fails the digit
    // test, so a short escape is reported instead of read past the text. The result is at most
    // 0xFFFF.
    char32_t v = 0;
    for (int i = 0; i < 4; ++i, ++pos_) {
      const char c = pos_ < text_.size() ? text_[pos_] : '\0';
      int d;
      if (digit(c)) {
        d = c - '0';
      } else if (lower(c) >= 'a' && lower(c) <= 'f') {
        d = lower(c) - 'a' + 10;
      } else {
        return error("\\u escape without four hex digits", escape);
      }
      v = v * 16 + static_cast<char32_t>(d);
    }
    return v;
  }

  // Callers never pass a surrogate, and a combined pair is at most 0x10000 + (0x3FF << 10) + 0x3FF
  // = U+10FFFF, so the four-byte branch covers the rest.
  static void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// --- printing ---------------------------------------------------------------

template <class T>
void append_number(std::string& out, T v, std::string_view suffix) {
  // to_chars without a precision writes integers exactly and floating values in the shortest form
  // that reads back to the same value.
  char buf[64];
  const auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
  out.append(buf, end);
  out += suffix;
}

// Double quotes unless the text holds '"' and no '\'', when single quotes avoid escaping: say "hi"
// prints as 'say "hi"'. Only the chosen quote and backslash are escaped; everything else, newlines
// included, goes out raw, which quoted reads back as is.
Result<void> append_quoted(std::string& out, std::string_view s, std::string_view what) {
  // The parser refuses text that is not UTF-8, so such a String could not be read back.
  if (first_invalid_utf8(s)) return fail("SNBT: " + std::string(what) + " that is not UTF-8");
  const char quote =
      s.find('"') != std::string_view::npos && s.find('\'') == std::string_view::npos ? '\'' : '"';
  out += quote;
  for (const char c : s) {
    if (c == quote || c == '\\') out += '\\';
    out += c;
  }
  out += quote;
  return {};
}

template <class T>
Result<void> append_floating(std::string& out, T v, Kind kind, std::string_view suffix) {
  // Without this check to_chars would write a word such as inf, which the parser would read back
  // as a String.
  if (!std::isfinite(v)) {
    return fail("SNBT: " + a_kind(kind) + " of " + (std::isnan(v) ? "NaN" : "infinity") +
                " has no text form (SNBT has none for NaN and infinities)");
  }
  append_number(out, v, suffix);
  return {};
}

template <class T>
void append_array(std::string& out, std::string_view head, const std::vector<T>& values,
                  std::string_view suffix) {
  // Elements carry the same suffixes as single values, and the bare Int elements take the array's
  // kind, so [B;1b,2b] reads back as a byte array.
  out += head;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ',';
    append_number(out, values[i], suffix);
  }
  out += ']';
}

}  // namespace

Result<Value> parse_snbt(std::string_view text) { return Parser(text).run(); }

Result<std::string> to_snbt(const Value& root) {
  // Open compounds and lists, with the index of the next child to print: an
  // explicit stack, so that a deep tree cannot overflow the call stack.
  struct Frame {
    const Value* container;
    std::size_t next;
  };
  std::vector<Frame> stack;
  std::string out;
  // Prints `value`, or opens it when it is a compound or list.
  auto put = [&](const Value& value) -> Result<void> {
    switch (value.kind()) {
      case Kind::End:
        return fail("SNBT: a value of kind End has no text form");
      // Bytes get b, Shorts s, Longs L, Floats f and Doubles d; only Ints go bare, since a bare
      // integer parses as an Int and a bare decimal as a Double.
      case Kind::Byte:
        append_number(out, value.as_byte(), "b");
        return {};
      case Kind::Short:
        append_number(out, value.as_short(), "s");
        return {};
      case Kind::Int:
        append_number(out, value.as_int(), "");
        return {};
      case Kind::Long:
        append_number(out, value.as_long(), "L");
        return {};
      case Kind::Float:
        return append_floating(out, value.as_float(), Kind::Float, "f");
      case Kind::Double:
        return append_floating(out, value.as_double(), Kind::Double, "d");
      case Kind::ByteArray:
        append_array(out, "[B;", value.as_byte_array(), "b");
        return {};
      case Kind::IntArray:
        append_array(out, "[I;", value.as_int_array(), "");
        return {};
      case Kind::LongArray:
        append_array(out, "[L;", value.as_long_array(), "L");
        return {};
      case Kind::String:
        return append_quoted(out, value.as_string(), "a String");
      case Kind::List:
      case Kind::Compound:
        // An empty one counts too: the parser counts it when it opens it.
        if (stack.size() >= kMaxDepth) {
          return fail("SNBT: nesting too deep (more than " + std::to_string(kMaxDepth) +
                      " levels)");
        }
        out += value.is(Kind::List) ? '[' : '{';
        stack.push_back(Frame{&value, 0});
        return {};
    }
    return fail("SNBT: a value of an unknown kind");
  };

  // A leaf root is printed at once and the loop never runs; a container root is opened here and
  // filled by the loop.
  TESSRA_TRY(put(root));
  while (!stack.empty()) {
    // next advances before the child is printed; container and list refer into the tree, not into
    // the stack, so they stay valid when put pushes a frame and the vector reallocates.
    const std::size_t i = stack.back().next++;
    const Value& container = *stack.back().container;
    if (container.is(Kind::List)) {
      const List& list = container.as_list();
      // Reaching the size closes the container, after all its children have been printed.
      if (i == list.size()) {
        out += ']';
        stack.pop_back();
        continue;
      }
      const Value& element = list[i];
      // A list holding a value of another kind is refused, since the parser would refuse the
      // printed list.
      if (element.kind() != list.element_kind) {
        return fail("SNBT: a list of " + std::string(kind_name(list.element_kind)) + " holds " +
                    a_kind(element.kind()));
      }
      if (i > 0) out += ',';
      TESSRA_TRY(put(element));
    } else {
      const Compound& compound = container.as_compound();
      if (i == compound.size()) {
        out += '}';
        stack.pop_back();
        continue;
      }
      // Entries are reached by position through the compound's iterator, so keys print in the
      // compound's own order.
      const Entry& entry = compound.begin()[static_cast<std::ptrdiff_t>(i)];
      if (i > 0) out += ',';
      // A key goes bare only when it is non-empty and word() reads every character; an empty key
      // prints as "" because an empty bare key cannot be read.
      bool bare = !entry.name.empty();
      for (const char c : entry.name) bare = bare && unquoted_char(c);
      if (bare) {
        out += entry.name;
      } else {
        TESSRA_TRY(append_quoted(out, entry.name, "a key"));
      }
      out += ':';
      TESSRA_TRY(put(entry.value));
    }
  }
  return out;
}

}  // namespace tessra::nbt
