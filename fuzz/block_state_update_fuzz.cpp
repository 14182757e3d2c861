// Block state differences: applying a difference keeps within its limits, and
// whenever a pair is declared carriable, update(reference, difference(
// reference, target)) rebuilds the target's name and property set.
//
// Input: the reference's text, a 0 byte, then the difference text (which is
// also tried as the text of a target state).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "common/block_state.hpp"
#include "common/white_space.hpp"
#include "fuzz_support.hpp"

namespace {

using tessra::BlockState;
using tessra::fuzz::require;

// Sorting both lists lets them be compared as multisets, so a rebuilt state passes whatever order
// update or the parser lists its properties in.
std::vector<BlockState::Property> sorted(std::vector<BlockState::Property> p) {
  std::sort(p.begin(), p.end());
  return p;
}

// A difference that is only white space counts as no change, and the caller then demands the
// reference back unchanged.
bool blank(std::string_view s) { return tessra::remove_white_space(s).empty(); }

void check_round_trip(const BlockState& reference, const BlockState& target) {
  const std::string diff = BlockState::difference(reference, target);
  // The difference is taken for every pair, but only a pair declared carriable must be rebuilt;
  // for the others a refusal or a different result is not a failure.
  if (!BlockState::difference_carries(reference, target)) return;
  auto rebuilt = BlockState::update(reference, diff);
  require(rebuilt.has_value(), "a carriable difference is refused", diff);
  require((*rebuilt)->name() == target.name(), "difference loses the name", diff);
  require(sorted((*rebuilt)->properties()) == sorted(target.properties()),
          "difference loses properties", diff);
  // Matching names and sorted properties is checked first; this last test also requires difference
  // to see nothing left to change between target and rebuilt state.
  require(BlockState::difference(target, **rebuilt).empty(),
          "rebuilt state differs from the target", diff);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // find gives npos when there is no 0 byte, and min clamps it to the size, so the whole input is
  // the reference and the difference is empty; for "a\0b" the split is 1, giving "a" and "b".
  const std::size_t split = std::min(input.find('\0'), input.size());
  const std::string_view reference_text = input.substr(0, split);
  const std::string_view diff = split < input.size() ? input.substr(split + 1) : std::string_view{};

  auto parsed = BlockState::from_string(reference_text);
  // A reference text the parser refuses still yields a state, built by make with the raw text as
  // its name and no properties, so update also meets names the parser would never accept.
  const tessra::StateRef reference =
      parsed ? *parsed : BlockState::make(std::string(reference_text), {});

  auto updated = BlockState::update(*reference, diff);
  if (!updated) {
    const std::string& m = updated.error().message;
    require(m.starts_with("Malformed difference string: "), "refusal without the difference prefix",
            m);
    if (tessra::fuzz::is_utf8(diff))
      require(tessra::fuzz::is_utf8(m), "refusal of UTF-8 text is not UTF-8", m);
  } else {
    const BlockState& result = **updated;
    if (blank(diff)) {
      require(result == *reference, "a blank difference changed the state");
    } else {
      // An applied, non-blank difference must keep within these limits: at most 4096 bytes of
      // text, a resulting name of at most 64 bytes, and at most 256 properties beyond the
      // reference's.
      require(diff.size() <= 4096, "a difference over 4096 bytes was applied");
      require(result.name().size() <= 64, "a name over 64 bytes was made");
      require(result.properties().size() <= reference->properties().size() + 256,
              "more than 256 properties added");
    }
    // Whatever update produced must also be reachable again through difference and update from the
    // same reference.
    check_round_trip(*reference, result);
  }
  // The difference text is also tried as a whole state, giving targets update itself did not make.
  if (auto target = BlockState::from_string(diff)) check_round_trip(*reference, **target);
  return 0;
}
