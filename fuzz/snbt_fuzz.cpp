// SNBT reader over any bytes: a refusal is a UTF-8 message naming an offset;
// whatever it reads prints (a read value has nothing the printer refuses),
// and the printed text reads back as an equal value that prints the same.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "nbt/snbt.hpp"

namespace {

using tessra::fuzz::require;
namespace nbt = tessra::nbt;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = nbt::parse_snbt(text);
  if (!parsed) {
    const std::string& m = parsed.error().message;
    require(m.starts_with("SNBT: ") && m.find(" at offset ") != std::string::npos,
            "refusal without the prefix or an offset", m);
    require(tessra::fuzz::is_utf8(m), "refusal is not UTF-8", m);
    return 0;
  }
  auto printed = nbt::to_snbt(*parsed);
  require(printed.has_value(), "a value read does not print",
          printed ? "" : printed.error().message);
  require(tessra::fuzz::is_utf8(*printed), "printed text is not UTF-8", *printed);
  auto again = nbt::parse_snbt(*printed);
  require(again.has_value(), "printed text does not read back",
          again ? *printed : again.error().message + " | " + *printed);
  require(*again == *parsed, "printed text reads back as another value", *printed);
  auto reprinted = nbt::to_snbt(*again);
  require(reprinted.has_value() && *reprinted == *printed, "printing is not stable", *printed);
  return 0;
}
