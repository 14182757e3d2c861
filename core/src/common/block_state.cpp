#include "common/block_state.hpp"

#include <algorithm>

#include "common/siphash.hpp"
#include "common/white_space.hpp"

namespace tessra {

namespace {

constexpr std::size_t kMaxTextLength = 4096;
constexpr std::string_view kPrefix = "Malformed BlockState string: ";

std::unexpected<Error> malformed(std::string_view detail) {
  std::string message(kPrefix);
  message += detail;
  return fail(std::move(message));
}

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

bool is_name_char(char c) noexcept { return is_type_char(c) || c == ':' || c == '-' || c == '.'; }

bool is_property_char(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '_';
}

template <class Pred>
bool all_of(std::string_view s, Pred pred) {
  return std::all_of(s.begin(), s.end(), pred);
}

std::uint64_t state_hash(const std::string& name,
                         const std::vector<BlockState::Property>& properties) {
  SipHasher h = siphasher13();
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

BlockState::BlockState(std::string name, std::vector<Property> properties)
    : name_(std::move(name)),
      properties_(std::move(properties)),
      hash_(state_hash(name_, properties_)) {}

StateRef BlockState::make(std::string name, std::vector<Property> properties) {
  return StateRef::make(std::move(name), std::move(properties));
}

Result<StateRef> BlockState::from_string(std::string_view text) {
  if (text.size() > kMaxTextLength) {
    return malformed("length " + std::to_string(text.size()) + " exceeds maximum of 4096");
  }
  std::string cleaned = remove_white_space(text);
  const std::string_view s = cleaned;

  const std::size_t open = s.find('[');
  if (open == std::string_view::npos) {
    if (s.find(']') != std::string_view::npos) return malformed("missing '['");
    if (s.empty()) return malformed("empty input");
    return make(std::move(cleaned), {});
  }

  if (std::count(s.begin(), s.end(), ':') != 1) {
    return malformed("'", s, "' must contain exactly one ':' separating namespace and type");
  }

  const std::string_view head = s.substr(0, open);
  if (!all_of(head, is_name_char)) return malformed("illegal character in '", head, "'");

  // The one ':' may sit inside the property list; a head without it would print as a name that
  // does not parse back.
  const std::size_t colon = head.find(':');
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
  if (rest.empty() || rest.back() != ']') {
    return malformed("property list in '", s, "' must end with ']'");
  }
  std::vector<Property> properties;
  if (rest.size() > 1) {
    const std::string_view inner = rest.substr(0, rest.size() - 1);
    properties.reserve(static_cast<std::size_t>(std::count(inner.begin(), inner.end(), ',')) + 1);
    std::size_t start = 0;
    while (true) {
      const std::size_t comma = inner.find(',', start);
      const std::string_view entry = inner.substr(
          start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
      const std::size_t eq = entry.find('=');
      if (eq == std::string_view::npos) {
        properties.emplace_back();
      } else {
        const std::string_view after = entry.substr(eq + 1);
        properties.emplace_back(std::string(entry.substr(0, eq)),
                                std::string(after.substr(0, after.find('='))));
      }
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
    for (const auto& [key, value] : properties) {
      if (key.empty() || value.empty()) return malformed("empty property key or value");
      if (!all_of(key, is_property_char))
        return malformed("illegal character in property key '", key, "'");
      if (!all_of(value, is_property_char)) {
        return malformed("illegal character in property value '", value, "'");
      }
    }
  }
  return make(std::string(head), std::move(properties));
}

StateRef BlockState::from_name_and_properties(std::string_view name,
                                              const PropertyMap& properties) {
  std::vector<Property> list(properties.begin(), properties.end());
  return make(std::string(name), std::move(list));
}

StateRef BlockState::air() { return make("minecraft:air", {}); }

const StateRef& BlockState::air_rc() {
  thread_local const StateRef shared = air();
  return shared;
}

bool BlockState::is_air() const noexcept {
  return name_ == "minecraft:air" || name_ == "minecraft:cave_air" || name_ == "minecraft:void_air";
}

std::optional<BlockState::PropertyMap> BlockState::properties_map() const {
  if (properties_.empty()) return std::nullopt;
  PropertyMap map;
  map.reserve(properties_.size());
  for (const auto& [key, value] : properties_) map.insert_or_assign(key, value);
  return map;
}

std::string BlockState::to_string() const {
  if (properties_.empty()) return name_;
  std::vector<std::string> entries;
  entries.reserve(properties_.size());
  std::size_t length = name_.size() + 2;
  for (const auto& [key, value] : properties_) {
    std::string entry;
    entry.reserve(key.size() + 1 + value.size());
    entry.append(key).append(1, '=').append(value);
    length += entry.size() + 1;
    entries.push_back(std::move(entry));
  }
  // Whole "key=value" texts, compared as unsigned bytes.
  std::sort(entries.begin(), entries.end());
  std::string out;
  out.reserve(length);
  out.append(name_).append(1, '[');
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i != 0) out.push_back(',');
    out.append(entries[i]);
  }
  out.push_back(']');
  return out;
}

}  // namespace tessra
