/*
 * Walks a set of boxes, min inclusive and end exclusive, row by row: for each x, then each y, it
 * yields the z spans over which the set of boxes covering that row stays the same. Three nested
 * sweeps keep their state between calls, so `next` resumes where it stopped.
 */
#include "formats/litematica/box_sweep.hpp"

#include <algorithm>
#include <utility>

namespace tessra {

BoxSweep::BoxSweep(std::vector<Box> boxes) : boxes_(std::move(boxes)), slot_(boxes_.size(), 0) {
  by_x_.resize(boxes_.size());
  for (std::size_t i = 0; i < by_x_.size(); ++i) by_x_[i] = static_cast<std::uint32_t>(i);
  std::sort(by_x_.begin(), by_x_.end(),
            [&](std::uint32_t a, std::uint32_t b) { return boxes_[a].min[0] < boxes_[b].min[0]; });
}

bool BoxSweep::next_x() {
  if (!x_started_) {
    if (by_x_.empty()) return false;
    x_started_ = true;
    x_ = boxes_[by_x_[0]].min[0];
  } else {
    ++x_;
  }
  std::erase_if(x_active_, [&](std::uint32_t b) { return boxes_[b].end[0] <= x_; });
  if (x_active_.empty()) {
    if (x_next_ == by_x_.size()) return false;
    // No box covers this x: jump to the next box's start, never backwards, so empty columns are
    // skipped.
    x_ = std::max(x_, boxes_[by_x_[x_next_]].min[0]);
  }
  while (x_next_ < by_x_.size() && boxes_[by_x_[x_next_]].min[0] <= x_)
    x_active_.push_back(by_x_[x_next_++]);
  return true;
}

bool BoxSweep::next_y() {
  if (!y_started_) {
    y_started_ = true;
    // `by_y_` is never empty here: `next_row` calls this only once `next_x` has left a box active.
    y_ = boxes_[by_y_[0]].min[1];
  } else {
    ++y_;
  }
  std::erase_if(y_active_, [&](std::uint32_t b) { return boxes_[b].end[1] <= y_; });
  if (y_active_.empty()) {
    if (y_next_ == by_y_.size()) return false;
    y_ = std::max(y_, boxes_[by_y_[y_next_]].min[1]);
  }
  while (y_next_ < by_y_.size() && boxes_[by_y_[y_next_]].min[1] <= y_)
    y_active_.push_back(by_y_[y_next_++]);
  return true;
}

bool BoxSweep::next_row() {
  // The current column's next y comes before moving on to the next x.
  if (in_x_ && next_y()) return true;
  for (;;) {
    in_x_ = false;
    if (!next_x()) return false;
    by_y_ = x_active_;
    std::sort(by_y_.begin(), by_y_.end(), [&](std::uint32_t a, std::uint32_t b) {
      return boxes_[a].min[1] < boxes_[b].min[1];
    });
    y_next_ = 0;
    y_active_.clear();
    y_started_ = false;
    in_x_ = true;
    if (next_y()) return true;
  }
}

bool BoxSweep::next(Run& run) {
  for (;;) {
    if (in_row_) {
      while (event_ < events_.size()) {
        const std::int64_t at = events_[event_].z;
        // Worked: boxes A over z 0..4 and B over 2..6 in one row give events 0, 2, 4, 6 and runs
        // 0..2 {A}, 2..4 {A,B}, 4..6 {B}; a gap with no box yields no run.
        if (z_ < at && !z_active_.empty()) {
          run = Run{x_, y_, z_, at, z_active_};
          z_ = at;
          return true;
        }
        z_ = at;
        for (; event_ < events_.size() && events_[event_].z == at; ++event_) {
          const Event& e = events_[event_];
          if (e.opens) {
            // `slot_` keeps each box's index in `z_active_`, so closing swaps the last entry into
            // its place and pops, leaving the list unordered.
            slot_[e.box] = static_cast<std::uint32_t>(z_active_.size());
            z_active_.push_back(e.box);
          } else {
            const std::uint32_t last = z_active_.back();
            z_active_[slot_[e.box]] = last;
            slot_[last] = slot_[e.box];
            z_active_.pop_back();
          }
        }
      }
      in_row_ = false;
    }
    if (!next_row()) return false;
    events_.clear();
    for (const std::uint32_t b : y_active_) {
      events_.push_back(Event{boxes_[b].min[2], b, true});
      events_.push_back(Event{boxes_[b].end[2], b, false});
    }
    // Closing before opening at one z keeps the active list short; either
    // order gives the same runs.
    std::sort(events_.begin(), events_.end(), [](const Event& a, const Event& b) {
      return a.z != b.z ? a.z < b.z : a.opens < b.opens;
    });
    event_ = 0;
    z_active_.clear();
    // Not empty: each box in the row adds two events.
    z_ = events_.front().z;
    in_row_ = true;
  }
}

}  // namespace tessra
