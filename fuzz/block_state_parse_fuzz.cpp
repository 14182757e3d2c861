// Block state parser: a parsed state prints as text that parses back to the
// same name and property set, and a refusal is a well-formed message.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/block_state.hpp"
#include "fuzz_support.hpp"

namespace {

using tessra::fuzz::require;

std::vector<tessra::BlockState::Property> sorted(std::vector<tessra::BlockState::Property> p) {
  std::sort(p.begin(), p.end());
  return p;
}

bool property_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '_';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = tessra::BlockState::from_string(text);
  if (!parsed) {
    const std::string& m = parsed.error().message;
    require(m.starts_with("Malformed BlockState string: "), "refusal without the parser's prefix",
            m);
    if (tessra::fuzz::is_utf8(text))
      require(tessra::fuzz::is_utf8(m), "refusal of UTF-8 text is not UTF-8", m);
    return 0;
  }
  require(size <= 4096, "a text over 4096 bytes was accepted");
  // Every caller hands over UTF-8 (TRQ strings are checked, NBT strings
  // converted); in other bytes, removing white space can join new sequences,
  // so the printed form is only promised to reparse for UTF-8.
  if (!tessra::fuzz::is_utf8(text)) return 0;
  const tessra::BlockState& state = **parsed;
  require(!state.name().empty(), "accepted an empty name");
  for (const auto& [key, value] : state.properties()) {
    require(!key.empty() && !value.empty(), "accepted an empty key or value");
    require(std::all_of(key.begin(), key.end(), property_char), "accepted a bad key", key);
    require(std::all_of(value.begin(), value.end(), property_char), "accepted a bad value", value);
  }
  const std::string_view name = state.name();
  require(state.is_air() == (name == "minecraft:air" || name == "minecraft:cave_air" ||
                             name == "minecraft:void_air"),
          "air test disagrees with the name");

  const std::string printed = state.to_string();
  auto reparsed = tessra::BlockState::from_string(printed);
  require(reparsed.has_value(), "printed form does not parse", printed);
  require((*reparsed)->name() == state.name(), "printed form changes the name", printed);
  require(sorted((*reparsed)->properties()) == sorted(state.properties()),
          "printed form changes the properties", printed);
  require((*reparsed)->to_string() == printed, "printing is not stable", printed);

  auto twice = tessra::BlockState::from_string(text);
  require(twice.has_value() && **twice == state && (*twice)->hash() == state.hash(),
          "parsing is not repeatable");
  // A repeated key is matched to its first value, so only states without
  // one are sure to have the empty difference with themselves.
  std::vector<std::string> keys;
  for (const auto& property : state.properties()) keys.push_back(property.first);
  std::sort(keys.begin(), keys.end());
  if (std::adjacent_find(keys.begin(), keys.end()) == keys.end()) {
    require(tessra::BlockState::difference(state, **twice).empty(),
            "difference of equal states is not empty");
  }
  return 0;
}
