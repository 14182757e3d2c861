/*
 * Builds, parses, checks and prints block states. `parse` reads the text form in two modes:
 * `from_string` uses the loose mode as is, while `from_stored_text` uses the strict mode and then
 * `check_stored`. `from_stored` gives a bare name the default namespace and runs the same check.
 * `check_writable` adds what writers ask on top of `check_stored`, including that the text form
 * parses back. `to_string` prints a canonical text whose property order does not depend on the
 * list's order. Every failure is an `Error` whose message names the reason, through `malformed`
 * for text and `refuse` for a whole state.
 */
#include "common/block_state.hpp"

#include <algorithm>

#include "common/siphash.hpp"
#include "common/utf8.hpp"
#include "common/white_space.hpp"

namespace tessra {

namespace {

// Applies to the raw input in `parse`, so white space counts, and to the printed length in
// `check_writable`.
constexpr std::size_t kMaxTextLength = 4096;
constexpr std::string_view kPrefix = "Malformed BlockState string: ";

std::unexpected<Error> malformed(std::string_view detail) {
  std::string message(kPrefix);
  message += detail;
  return fail(std::move(message));
}

// Same prefix as above, with the offending part set between two fixed texts.
std::unexpected<Error> malformed(std::string_view before, std::string_view quoted,
                                 std::string_view after) {
  std::string message(kPrefix);
  message.append(before).append(quoted).append(after);
  return fail(std::move(message));
}

// A type name keeps the characters it always had; a namespace may also hold '-' and '.',
// as resource namespaces of mods do.
bool is_type_char(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' || c == '_';
}

bool is_namespace_char(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
}

// Checks the whole head before it is split, so ':' and the namespace-only '-' and '.' pass here
// and are narrowed per side below.
bool is_name_char(char c) noexcept { return is_type_char(c) || c == ':' || c == '-' || c == '.'; }

// Used for both keys and values, so neither can hold '=', ',', '[', ']' or ':'.
bool is_property_char(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '_';
}

template <class Pred>
bool all_of(std::string_view s, Pred pred) {
  return std::all_of(s.begin(), s.end(), pred);
}

// Each part is followed by the byte 0xFF, so key "ab" with value "c" and key "a" with value "bc"
// feed different streams. Properties go in list order, so the hash, like `operator==`, depends on
// that order.
std::uint64_t state_hash(const std::string& name,
                         const std::vector<BlockState::Property>& properties) {
  SipHasher h = keyed_siphasher13();
  h.write(name);
  h.write_u8(0xFF);
  for (const auto& [key, value] : properties) {
    h.write(key);
    h.write_u8(0xFF);
    h.write(value);
    h.write_u8(0xFF);
  }
  return h.finish();
}

}  // namespace

// `hash_` is declared after `name_` and `properties_`, so it is computed from the moved-in members
// rather than from the moved-from arguments.
BlockState::BlockState(std::string name, std::vector<Property> properties)
    : name_(std::move(name)),
      properties_(std::move(properties)),
      hash_(state_hash(name_, properties_)) {}

// No validation; callers that need checked states go through `from_stored` or the parsers.
StateRef BlockState::make(std::string name, std::vector<Property> properties) {
  return StateRef::make(std::move(name), std::move(properties));
}

namespace {

constexpr std::string_view kDefaultNamespace = "minecraft:";

// The text form. Files and arrays (`strict`) give a name without a namespace
// the default one, and may not hide a second '=' in a property.
Result<StateRef> parse(std::string_view text, bool strict) {
  if (text.size() > kMaxTextLength) {
    return malformed("length " + std::to_string(text.size()) + " exceeds maximum of 4096");
  }
  std::string cleaned = remove_white_space(text);
  // Strict mode prefixes "minecraft:" when no ':' comes before the first '[' (or anywhere, without
  // '['), e.g. "stone[facing=north]" becomes "minecraft:stone[facing=north]".
  if (strict && !cleaned.empty() &&
      cleaned.substr(0, cleaned.find('[')).find(':') == std::string::npos) {
    cleaned.insert(0, kDefaultNamespace);
  }
  const std::string_view s = cleaned;

  const std::size_t open = s.find('[');
  // Without '[' the whole text becomes the name, unchecked here; strict callers still run
  // `check_stored` on it.
  if (open == std::string_view::npos) {
    if (s.find(']') != std::string_view::npos) return malformed("missing '['");
    if (s.empty()) return malformed("empty input");
    return BlockState::make(std::move(cleaned), {});
  }

  // Counts ':' over the whole text, so "a:b[k=c:d]" is refused even though its head is well
  // formed.
  if (std::count(s.begin(), s.end(), ':') != 1) {
    return malformed("'", s, "' must contain exactly one ':' separating namespace and type");
  }

  const std::string_view head = s.substr(0, open);
  if (!all_of(head, is_name_char)) return malformed("illegal character in '", head, "'");

  // The one ':' may sit inside the property list; a head without it would print as a name that
  // does not parse back.
  const std::size_t colon = head.find(':');
  // The single ':' lies in the property list, e.g. "stone[a=b:c]".
  if (colon == std::string_view::npos) {
    if (head.empty()) return malformed("missing namespace in '", head, "'");
    return malformed("'", head,
                     "' has no namespace: a name with properties must be 'namespace:type'");
  }
  const std::string_view name_space = head.substr(0, colon);
  const std::string_view type = head.substr(colon + 1);
  if (name_space.empty()) return malformed("missing namespace in '", head, "'");
  if (!all_of(name_space, is_namespace_char)) {
    return malformed("illegal character in namespace '", name_space, "'");
  }
  if (type.empty()) return malformed("missing type name in '", head, "'");
  if (!all_of(type, is_type_char)) return malformed("illegal character in '", head, "'");

  const std::string_view rest = s.substr(open + 1);
  // Refuses "a:b[" and text after the list, such as "a:b[x=1]y".
  if (rest.empty() || rest.back() != ']') {
    return malformed("property list in '", s, "' must end with ']'");
  }
  std::vector<BlockState::Property> properties;
  // "a:b[]" leaves `rest` as "]" and yields a state without properties, which prints as the bare
  // name.
  if (rest.size() > 1) {
    const std::string_view inner = rest.substr(0, rest.size() - 1);
    properties.reserve(static_cast<std::size_t>(std::count(inner.begin(), inner.end(), ',')) + 1);
    std::size_t start = 0;
    while (true) {
      const std::size_t comma = inner.find(',', start);
      const std::string_view entry = inner.substr(
          start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
      const std::size_t eq = entry.find('=');
      // An entry without '=' (including the empty one from "x=1,,y=2" or a trailing comma) becomes
      // an empty pair, which the check below refuses.
      if (eq == std::string_view::npos) {
        properties.emplace_back();
      } else {
        const std::string_view after = entry.substr(eq + 1);
        // Loose mode keeps the value only up to a second '=': "k=a=b" stores the value "a".
        if (strict && after.find('=') != std::string_view::npos)
          return malformed("property '", entry, "' holds more than one '='");
        properties.emplace_back(std::string(entry.substr(0, eq)),
                                std::string(after.substr(0, after.find('='))));
      }
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
    // Duplicate keys pass here; `check_stored` refuses them for strict callers.
    for (const auto& [key, value] : properties) {
      if (key.empty() || value.empty()) return malformed("empty property key or value");
      if (!all_of(key, is_property_char))
        return malformed("illegal character in property key '", key, "'");
      if (!all_of(value, is_property_char)) {
        return malformed("illegal character in property value '", value, "'");
      }
    }
  }
  // Properties keep their input order, so this state's hash and equality follow the text's order,
  // not the canonical one.
  return BlockState::make(std::string(head), std::move(properties));
}

// Wider than the parser's sets: capitals, '-' and '.' anywhere, and '/' only in the type part.
bool is_stored_name_char(char c, bool in_type) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.' || (in_type && c == '/');
}

// Printable ASCII is quoted; any other byte is shown in hex, e.g. a tab becomes "byte 0x09".
std::string shown(char c) {
  const auto byte = static_cast<unsigned char>(c);
  if (byte >= 0x20 && byte < 0x7F) return std::string("'") + c + "'";
  static constexpr char kHex[] = "0123456789ABCDEF";
  return std::string("byte 0x") + kHex[byte >> 4] + kHex[byte & 0x0F];
}

// Why `name` is no block name, or empty when it is one.
std::string name_fault(std::string_view name) {
  if (name.empty()) return "the name is empty";
  const std::size_t colon = name.find(':');
  if (colon != std::string_view::npos) {
    if (name.find(':', colon + 1) != std::string_view::npos)
      return "the name holds more than one ':'";
    if (colon == 0) return "the namespace is empty";
    if (colon + 1 == name.size()) return "the type name is empty";
  }
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (i == colon) continue;
    if (!is_stored_name_char(name[i], colon == std::string_view::npos || i > colon))
      return "character " + shown(name[i]) + " is not allowed in a block name";
  }
  return {};
}

std::string part_fault(std::string_view what, std::string_view text) {
  if (text.empty()) return "a property " + std::string(what) + " is empty";
  for (const char c : text) {
    if (!is_property_char(c)) {
      return "character " + shown(c) + " is not allowed in property " + std::string(what) + " '" +
             std::string(text) + "'";
    }
  }
  return {};
}

// Returns the first key found equal to its sorted neighbour, or empty when none repeats.
std::string repeated_key(const std::vector<BlockState::Property>& properties) {
  std::vector<std::string_view> keys;
  keys.reserve(properties.size());
  for (const auto& property : properties) keys.push_back(property.first);
  // Files usually list keys in order already.
  if (!std::is_sorted(keys.begin(), keys.end())) std::sort(keys.begin(), keys.end());
  const auto same = std::adjacent_find(keys.begin(), keys.end());
  return same == keys.end() ? std::string() : std::string(*same);
}

// Names the state, shortened past a few hundred bytes as a hostile one may be long.
std::unexpected<Error> refuse(const BlockState& state, std::string_view reason) {
  // Shown as valid UTF-8 whatever the file held, and cut between characters.
  constexpr std::size_t kShown = 256;
  const std::string text = printable_utf8(state.to_string(), kShown);
  std::string message = "Invalid block state '";
  message.append(text).append("': ").append(reason);
  return fail(std::move(message));
}

}  // namespace

Result<StateRef> BlockState::from_string(std::string_view text) { return parse(text, false); }

// Strict parse first, so a bare name gains the default namespace before the check.
Result<StateRef> BlockState::from_stored_text(std::string_view text) {
  TESSRA_TRY_ASSIGN(StateRef state, parse(text, true));
  TESSRA_TRY(check_stored(*state));
  return state;
}

// An empty name stays empty, so `check_stored` refuses it as "the name is empty".
Result<StateRef> BlockState::from_stored(std::string name, std::vector<Property> properties) {
  if (!name.empty() && name.find(':') == std::string::npos) name.insert(0, kDefaultNamespace);
  StateRef state = make(std::move(name), std::move(properties));
  TESSRA_TRY(check_stored(*state));
  return state;
}

// Order matters: name, then each key and value, then repeats. `repeated_key` can use an empty
// result to mean "none" only because empty keys are refused earlier.
Result<void> BlockState::check_stored(const BlockState& state) {
  if (std::string fault = name_fault(state.name_); !fault.empty()) return refuse(state, fault);
  for (const auto& [key, value] : state.properties_) {
    if (std::string fault = part_fault("key", key); !fault.empty()) return refuse(state, fault);
    if (std::string fault = part_fault("value", value); !fault.empty()) return refuse(state, fault);
  }
  if (std::string key = repeated_key(state.properties_); !key.empty())
    return refuse(state, "property '" + key + "' is repeated");
  return {};
}

Result<void> BlockState::check_writable(const BlockState& state, bool as_text) {
  TESSRA_TRY(check_stored(state));
  // `check_stored` accepts a bare type name, but writers do not.
  if (state.name_.find(':') == std::string::npos) return refuse(state, "the name has no namespace");
  if (std::any_of(state.name_.begin(), state.name_.end(),
                  [](char c) { return c >= 'A' && c <= 'Z'; })) {
    return refuse(state, "capital letters are not allowed in a block name");
  }
  // Formats storing parts stop here, and a state without properties prints as its bare name, which
  // `parse` takes whole.
  if (!as_text || state.properties_.empty()) return {};
  // What `check_stored` lets through and the text form still refuses: the
  // parser's length, and its narrower type name when there are properties.
  std::size_t length = state.name_.size() + 1;
  for (const auto& [key, value] : state.properties_) length += key.size() + value.size() + 2;
  if (length > kMaxTextLength) {
    return refuse(state, "its text of " + std::to_string(length) + " bytes is longer than the " +
                             std::to_string(kMaxTextLength) + " a text may be");
  }
  // `parse` takes the type after ':' only from `is_type_char`, so a stored '-', '.' or capital in
  // the type would not read back.
  const std::string_view type = std::string_view(state.name_).substr(state.name_.find(':') + 1);
  if (!all_of(type, is_type_char)) {
    return refuse(state,
                  "a type name with properties may hold only a-z, 0-9, '_' and '/' in a text");
  }
  return {};
}

// The list follows the map's iteration order, and no check is run.
StateRef BlockState::from_name_and_properties(std::string_view name,
                                              const PropertyMap& properties) {
  std::vector<Property> list(properties.begin(), properties.end());
  return make(std::string(name), std::move(list));
}

StateRef BlockState::air() { return make("minecraft:air", {}); }

// Built on each thread's first call. The reference stays valid for that thread's lifetime.
const StateRef& BlockState::air_rc() {
  thread_local const StateRef shared = air();
  return shared;
}

bool BlockState::is_air() const noexcept {
  // Exact comparisons, so a name without a namespace, such as "air", is not air.
  return name_ == "minecraft:air" || name_ == "minecraft:cave_air" || name_ == "minecraft:void_air";
}

std::optional<BlockState::PropertyMap> BlockState::properties_map() const {
  if (properties_.empty()) return std::nullopt;
  PropertyMap map;
  map.reserve(properties_.size());
  // `insert_or_assign` makes the last of repeated keys win.
  for (const auto& [key, value] : properties_) map.insert_or_assign(key, value);
  return map;
}

namespace {

// Whether the text "key=value" of `a` sorts before that of `b`, as unsigned
// bytes, without building either.
bool entry_less(const BlockState::Property& a, const BlockState::Property& b) noexcept {
  // Byte i of the virtual "key=value" text, or -1 past its end, so a text sorts before any longer
  // text it is a prefix of: "a=1" before "a=10". Since '0' is below '=', "a0=x" sorts before
  // "a=x".
  auto at = [](const BlockState::Property& p, std::size_t i) -> int {
    if (i < p.first.size()) return static_cast<unsigned char>(p.first[i]);
    if (i == p.first.size()) return '=';
    i -= p.first.size() + 1;
    return i < p.second.size() ? static_cast<unsigned char>(p.second[i]) : -1;
  };
  const std::size_t n =
      std::max(a.first.size() + a.second.size(), b.first.size() + b.second.size());
  // The longer text has n+1 bytes, so indices 0..n reach its last byte. Reaching -1 on both sides
  // at once means the texts are equal.
  for (std::size_t i = 0; i <= n; ++i) {
    const int x = at(a, i);
    const int y = at(b, i);
    if (x != y) return x < y;
    if (x < 0) return false;
  }
  return false;
}

}  // namespace

std::string BlockState::to_string() const {
  // A state without properties prints as its bare name, matching what `parse` reads back.
  if (properties_.empty()) return name_;
  std::size_t length = name_.size() + 1;
  for (const auto& [key, value] : properties_) length += key.size() + value.size() + 2;
  // Whole "key=value" texts, compared as unsigned bytes; most lists come in
  // that order already.
  std::vector<const Property*> order;
  order.reserve(properties_.size());
  for (const Property& p : properties_) order.push_back(&p);
  const auto less = [](const Property* a, const Property* b) { return entry_less(*a, *b); };
  // The sort is skipped when the list is already in order. A stable sort keeps repeated entries in
  // list order, so two states holding the same distinct entries in different orders print the same
  // text.
  if (!std::is_sorted(order.begin(), order.end(), less))
    std::stable_sort(order.begin(), order.end(), less);
  std::string out;
  out.reserve(length);
  out.append(name_).append(1, '[');
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i != 0) out.push_back(',');
    out.append(order[i]->first).append(1, '=').append(order[i]->second);
  }
  out.push_back(']');
  return out;
}

}  // namespace tessra
