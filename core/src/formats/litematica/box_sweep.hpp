#pragma once
/// A sweep over the union of boxes, row by row: the order in which the
/// Litematica reader hands out the blocks of overlapping regions.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tessra {

/// The runs of one row along z that the same boxes cover, visiting the union of
/// a list of boxes in the order `XYZ` (x slowest, z fastest). Each step costs
/// time in proportion to the boxes it meets, never to the gaps between them,
/// so boxes far apart cost no more than boxes side by side.
class BoxSweep {
 public:
  /// A box with exclusive ends; every size must be at least 1.
  struct Box {
    std::int64_t min[3];
    std::int64_t end[3];
  };
  /// Positions (x, y, z) for z from `z_begin` to `z_end` - 1, all inside the
  /// boxes numbered in `boxes` (in no particular order) and in no other.
  struct Run {
    std::int64_t x = 0;
    std::int64_t y = 0;
    std::int64_t z_begin = 0;
    std::int64_t z_end = 0;
    std::span<const std::uint32_t> boxes;
  };

  explicit BoxSweep(std::vector<Box> boxes);
  /// The next run; false once the union is passed. `run.boxes` stays valid
  /// until the next call.
  [[nodiscard]] bool next(Run& run);

 private:
  [[nodiscard]] bool next_row();
  [[nodiscard]] bool next_x();
  [[nodiscard]] bool next_y();

  struct Event {
    std::int64_t z;
    std::uint32_t box;
    bool opens;
  };

  std::vector<Box> boxes_;
  std::vector<std::uint32_t> by_x_;  // every box, by its lowest x
  std::size_t x_next_ = 0;
  std::vector<std::uint32_t> x_active_;
  std::int64_t x_ = 0;
  bool x_started_ = false;
  std::vector<std::uint32_t> by_y_;  // the boxes at x_, by their lowest y
  std::size_t y_next_ = 0;
  std::vector<std::uint32_t> y_active_;
  std::int64_t y_ = 0;
  bool y_started_ = false;
  bool in_x_ = false;
  std::vector<Event> events_;  // where the boxes of row (x_, y_) begin and end along z
  std::size_t event_ = 0;
  std::vector<std::uint32_t> z_active_;
  std::vector<std::uint32_t> slot_;  // each box's place in z_active_
  std::int64_t z_ = 0;
  bool in_row_ = false;
};

}  // namespace tessra
