// Differences of two block states: a short text that turns one into the other.

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "common/block_state.hpp"
#include "common/siphash.hpp"
#include "common/white_space.hpp"

namespace tessra {

namespace {

// `update` refuses a resulting name longer than this, and `difference_target_ok` refuses such
// targets, so a carried difference never hits that refusal.
constexpr std::size_t kMaxNameLength = 64;

using Properties = std::vector<BlockState::Property>;

/// First value stored for each key. Small lists are searched directly; long
/// ones (which hostile files can produce) get a hash index so that comparing
/// two states never costs the product of their sizes.
class KeyIndex {
 public:
  // Holds a reference, so the list must outlive the index. `emplace` keeps the first value of a
  // repeated key, as the linear search does.
  explicit KeyIndex(const Properties& properties) : properties_(properties) {
    if (properties.size() <= kLinearLimit) return;
    index_.reserve(properties.size());
    for (const auto& [key, value] : properties) index_.emplace(key, &value);
  }

  [[nodiscard]] const std::string* find(std::string_view key) const {
    if (properties_.size() <= kLinearLimit) {
      for (const auto& [k, v] : properties_) {
        if (k == key) return &v;
      }
      return nullptr;
    }
    const auto it = index_.find(key);
    return it == index_.end() ? nullptr : it->second;
  }

 private:
  // Lists of up to 16 entries are scanned in place instead of hashed.
  static constexpr std::size_t kLinearLimit = 16;
  const Properties& properties_;
  std::unordered_map<std::string_view, const std::string*, KeyedStringHash> index_;
};

// The namespace and type as the writer sees them: split at the first ':'.
std::string_view writer_namespace(std::string_view name) {
  // Without ':' the namespace is empty and `writer_type` gives the whole name.
  const std::size_t colon = name.find(':');
  return colon == std::string_view::npos ? std::string_view{} : name.substr(0, colon);
}
std::string_view writer_type(std::string_view name) {
  const std::size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// The namespace and type as the reader sees them: before the first and after the last ':'.
std::string_view reader_namespace(std::string_view name) { return name.substr(0, name.find(':')); }
// Splits at the last ':' while `reader_namespace` splits at the first, so the two splits agree
// with the writer's only for names with at most one ':'.
std::string_view reader_type(std::string_view name) {
  const std::size_t colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

bool is_word_char(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// '+' and '-' open the add and remove sections, ',' separates pieces, and '=' splits key from
// value.
bool is_difference_char(char c) noexcept {
  return is_word_char(c) || c == '+' || c == ',' || c == '-' || c == ':' || c == '=';
}

std::unexpected<Error> malformed(std::string message) {
  return fail("Malformed difference string: " + message);
}

template <class Fn>
void for_each_piece(std::string_view body, Fn fn) {
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = body.find(',', start);
    if (comma == std::string_view::npos) {
      fn(body.substr(start));
      return;
    }
    fn(body.substr(start, comma - start));
    start = comma + 1;
  }
}

bool has_repeated_key(const Properties& properties) {
  if (properties.size() < 2) return false;
  std::vector<std::string_view> keys;
  keys.reserve(properties.size());
  for (const auto& property : properties) keys.push_back(property.first);
  std::sort(keys.begin(), keys.end());
  return std::adjacent_find(keys.begin(), keys.end()) != keys.end();
}

// A name whose difference parts survive the reader: one ':' and no section marks.
bool is_carried_name(std::string_view name) {
  // Also excludes '+' and '-' because `update` ends the name at the first of them.
  if (std::count(name.begin(), name.end(), ':') != 1) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return is_difference_char(c) && c != '+' && c != '-'; });
}

bool is_carried_key(std::string_view key) {
  // Keys may not hold '=', because `update` splits an entry at its first '='.
  return std::all_of(key.begin(), key.end(), [](char c) { return is_word_char(c) || c == ':'; });
}

bool is_carried_value(std::string_view value) {
  // A value may hold '=' because everything after the first '=' is taken as the value.
  return std::all_of(value.begin(), value.end(),
                     [](char c) { return is_word_char(c) || c == ':' || c == '='; });
}

}  // namespace

// Produces the name part, then '+' with changed or new "key=value" entries, then '-' with dropped
// keys. For a:b[x=1,y=2] to a:b[x=3,z=4] this gives "+x=3,z=4-y".
std::string BlockState::difference(const BlockState& reference, const BlockState& target) {
  std::string out;
  out.reserve(64);
  // Only the differing side of the name is written: "minecraft:stone" to "minecraft:dirt" gives
  // ":dirt", and "a:stone" to "b:stone" gives "b:".
  if (reference.name_ != target.name_) {
    const std::string_view ref_ns = writer_namespace(reference.name_);
    const std::string_view target_ns = writer_namespace(target.name_);
    const std::string_view ref_type = writer_type(reference.name_);
    const std::string_view target_type = writer_type(target.name_);
    if (ref_ns != target_ns) out.append(target_ns);
    if (ref_ns != target_ns || ref_type != target_type) out.push_back(':');
    if (ref_type != target_type) out.append(target_type);
  }

  const KeyIndex ref_keys(reference.properties_);
  bool first = true;
  for (const auto& [key, value] : target.properties_) {
    const std::string* old = ref_keys.find(key);
    if (old != nullptr && *old == value) continue;
    out.push_back(first ? '+' : ',');
    first = false;
    out.append(key).append(1, '=').append(value);
  }

  const KeyIndex target_keys(target.properties_);
  first = true;
  for (const auto& property : reference.properties_) {
    // A key whose value changed is not also listed as removed, because `update` already drops
    // every re-added key from the reference.
    if (target_keys.find(property.first) != nullptr) continue;
    out.push_back(first ? '-' : ',');
    first = false;
    out.append(property.first);
  }
  return out;
}

Result<StateRef> BlockState::update(const BlockState& reference, std::string_view diff) {
  const std::string cleaned = remove_white_space(diff);
  // An empty or all-white-space text gives a copy of the reference before the length is checked.
  if (cleaned.empty()) return make(reference.name_, reference.properties_);
  if (diff.size() > kMaxDifferenceLength) {
    return malformed("length " + std::to_string(diff.size()) + " exceeds maximum of 4096");
  }
  if (!std::all_of(cleaned.begin(), cleaned.end(), is_difference_char)) {
    return malformed("illegal character in '" + cleaned + "'");
  }

  const std::string_view text = cleaned;
  // The name part runs up to the first section mark, or the whole text when there is none.
  const std::size_t name_end = std::min(text.find_first_of("+-"), text.size());
  const std::string_view name_part = text.substr(0, name_end);

  std::string name;
  if (name_part.empty()) {
    name = reference.name_;
  } else {
    if (std::count(name_part.begin(), name_part.end(), ':') > 1) {
      return malformed("'" + std::string(name_part) +
                       "' must contain at most one ':' separating namespace and type");
    }
    // A leading ':' takes the reference's namespace and a trailing ':' its type, so ":" alone
    // rebuilds the reference's name. A part without ':' stands as written.
    if (name_part.front() == ':') name = reader_namespace(reference.name_);
    name.append(name_part);
    if (name.back() == ':') name.append(reader_type(reference.name_));
  }
  if (name.size() > kMaxNameLength) return malformed("new type name too long");

  std::vector<std::string_view> removed;
  std::vector<std::pair<std::string_view, std::string_view>> added;
  std::size_t pos = name_end;
  // Each section runs from its mark to the next one. Sections may repeat, and their counts add up
  // against the same limits.
  while (pos < text.size()) {
    const char mark = text[pos];
    const std::size_t end = std::min(text.find_first_of("+-", pos + 1), text.size());
    const std::string_view body = text.substr(pos + 1, end - pos - 1);
    bool too_many = false;
    if (mark == '-') {
      for_each_piece(body, [&](std::string_view key) {
        if (too_many) return;
        removed.push_back(key);
        // Set on the 257th entry, which then stops further pieces from being collected.
        too_many = removed.size() > kMaxDifferenceListed;
      });
      if (too_many) return malformed("too many properties to remove");
    } else {
      for_each_piece(body, [&](std::string_view entry) {
        if (too_many) return;
        const std::size_t eq = entry.find('=');
        // An add entry without '=' is skipped silently rather than refused.
        if (eq == std::string_view::npos) return;
        added.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
        too_many = added.size() > kMaxDifferenceListed;
      });
      if (too_many) return malformed("too many properties to add");
    }
    pos = end;
  }

  // A chain of updates can grow a reference's list far beyond what one
  // difference holds, so long lists of dropped keys are looked up by hash.
  std::unordered_set<std::string_view, KeyedStringHash> dropped_keys;
  // With more than 16 keys to drop in all, lookups switch from scanning both lists to a hash set.
  const bool hashed = removed.size() + added.size() > 16;
  if (hashed) {
    dropped_keys.insert(removed.begin(), removed.end());
    for (const auto& pair : added) dropped_keys.insert(pair.first);
  }
  // A reference key is dropped when it is removed or added again, so new values replace old ones.
  // Reference survivors keep their order and the added entries follow in text order.
  auto dropped = [&](const std::string& key) {
    if (hashed) return dropped_keys.contains(key);
    return std::find(removed.begin(), removed.end(), key) != removed.end() ||
           std::any_of(added.begin(), added.end(),
                       [&](const auto& pair) { return pair.first == key; });
  };
  Properties properties;
  properties.reserve(reference.properties_.size() + added.size());
  for (const Property& property : reference.properties_) {
    if (!dropped(property.first)) properties.push_back(property);
  }
  for (const auto& [key, value] : added)
    properties.emplace_back(std::string(key), std::string(value));
  return make(std::move(name), std::move(properties));
}

bool BlockState::difference_reference_ok(const BlockState& reference) {
  // Repeated keys are refused because `difference` compares only a key's first value, while
  // `update` drops every copy.
  if (!is_carried_name(reference.name_) || has_repeated_key(reference.properties_)) return false;
  return std::all_of(
      reference.properties_.begin(), reference.properties_.end(),
      [](const Property& p) { return is_carried_key(p.first) && is_carried_value(p.second); });
}

bool BlockState::difference_target_ok(const BlockState& target) {
  if (!is_carried_name(target.name_) || target.name_.size() > kMaxNameLength) return false;
  // An empty target namespace or type would be refilled from the reference.
  if (target.name_.front() == ':' || target.name_.back() == ':') return false;
  if (has_repeated_key(target.properties_)) return false;
  return std::all_of(target.properties_.begin(), target.properties_.end(), [](const Property& p) {
    return is_carried_key(p.first) && is_carried_value(p.second);
  });
}

bool BlockState::difference_carries(const BlockState& reference, const BlockState& target) {
  // Mirrors the output of `difference` without building it: the name part is the differing
  // namespace, ':' and the differing type. Each added "key=value" costs 2 more bytes, for its mark
  // or comma and '=', and each removed key costs 1. For "+x=3,z=4-y" this gives 4+4+2 = 10.
  if (!difference_reference_ok(reference) || !difference_target_ok(target)) return false;

  std::size_t length = 0;
  if (reference.name_ != target.name_) {
    const bool same_ns = writer_namespace(reference.name_) == writer_namespace(target.name_);
    const bool same_type = writer_type(reference.name_) == writer_type(target.name_);
    length += (same_ns ? 0 : writer_namespace(target.name_).size()) + 1 +
              (same_type ? 0 : writer_type(target.name_).size());
  }

  const KeyIndex ref_keys(reference.properties_);
  std::size_t added = 0;
  for (const auto& [key, value] : target.properties_) {
    const std::string* old = ref_keys.find(key);
    if (old != nullptr && *old == value) continue;
    // Stops at 257 entries, the count at which `update` refuses.
    if (++added > kMaxDifferenceListed) return false;
    length += key.size() + value.size() + 2;
  }

  const KeyIndex target_keys(target.properties_);
  std::size_t removed = 0;
  for (const auto& property : reference.properties_) {
    if (target_keys.find(property.first) != nullptr) continue;
    if (++removed > kMaxDifferenceListed) return false;
    length += property.first.size() + 1;
  }
  // The same bound that `update` applies to the text's size.
  return length <= kMaxDifferenceLength;
}

}  // namespace tessra
