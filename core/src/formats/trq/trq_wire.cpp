#include "formats/trq/trq_wire.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace tessra {

namespace {

// The exact count, also for boxes past what 64 bits can hold: the product in
// base-10^9 limbs, least significant first (a limb times a 31-bit size fits 64
// bits).
std::string position_count(const Boundary& box) {
  constexpr std::uint64_t kBase = 1'000'000'000;
  std::vector<std::uint64_t> limbs{1};
  for (const std::int32_t d : {box.d_x, box.d_y, box.d_z}) {
    const auto factor = static_cast<std::uint64_t>(d > 0 ? d : 0);
    std::uint64_t carry = 0;
    for (std::uint64_t& limb : limbs) {
      const std::uint64_t v = limb * factor + carry;
      limb = v % kBase;
      carry = v / kBase;
    }
    for (; carry != 0; carry /= kBase) limbs.push_back(carry % kBase);
  }
  while (limbs.size() > 1 && limbs.back() == 0) limbs.pop_back();
  std::string digits = std::to_string(limbs.back());
  for (auto limb = limbs.rbegin() + 1; limb != limbs.rend(); ++limb) {
    const std::string part = std::to_string(*limb);
    digits += std::string(9 - part.size(), '0') + part;
  }
  return digits;
}

}  // namespace

Result<void> check_trq_box(const Boundary& box) {
  if (box.volume() <= kTrqMaxPositions) return {};
  return fail("TRQ: Boundary " + box.to_string() + " holds " + position_count(box) +
              " positions, more than the " + std::to_string(kTrqMaxPositions) +
              " a TRQ stream can hold");
}

}  // namespace tessra
