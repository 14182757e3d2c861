#include "formats/trq/trq_wire.hpp"

#include <string>

namespace tessra {

namespace {

// The exact count, also for boxes past what 64 bits can hold.
std::string position_count(const Boundary& box) {
  __extension__ using UWide = unsigned __int128;
  UWide n = static_cast<UWide>(static_cast<std::uint64_t>(box.d_x)) *
            static_cast<std::uint64_t>(box.d_y) * static_cast<std::uint64_t>(box.d_z);
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(n % 10)));
    n /= 10;
  } while (n != 0);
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
