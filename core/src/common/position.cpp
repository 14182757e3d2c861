#include "common/position.hpp"

#include <algorithm>
#include <array>
#include <limits>

namespace tessra {

namespace {

// Boxes may come straight from files, so sizes can be negative and min + d can
// leave the 32-bit range. Walk arithmetic is therefore done in 64 bits on
// counts of at most 2^32, where it cannot overflow; results for well-formed
// boxes equal the 32-bit definitions.

constexpr std::int64_t kMaxCoord = std::numeric_limits<std::int32_t>::max();

struct Axes {
  int slow, mid, fast;
};

constexpr std::array<Axes, 6> kAxes{{
    {0, 1, 2},  // XYZ
    {0, 2, 1},  // XZY
    {1, 0, 2},  // YXZ
    {1, 2, 0},  // YZX
    {2, 0, 1},  // ZXY
    {2, 1, 0},  // ZYX
}};

std::int32_t& coord(BlockPosition& p, int axis) noexcept {
  return axis == 0 ? p.x : axis == 1 ? p.y : p.z;
}
std::int32_t min_of(const Boundary& b, int axis) noexcept {
  return axis == 0 ? b.min_x : axis == 1 ? b.min_y : b.min_z;
}
std::int32_t size_of(const Boundary& b, int axis) noexcept {
  return axis == 0 ? b.d_x : axis == 1 ? b.d_y : b.d_z;
}

// The number of representable coordinates the walk visits on an axis: the size,
// cut short where min + d would pass the largest 32-bit coordinate. At most 2^32.
std::int64_t walk_size(const Boundary& b, int axis) noexcept {
  const std::int64_t min = min_of(b, axis);
  const std::int64_t d = size_of(b, axis);
  return std::min(d, kMaxCoord - min + 1);
}

bool has_empty_axis(const Boundary& b) noexcept { return b.d_x <= 0 || b.d_y <= 0 || b.d_z <= 0; }

std::string field(const char* name, std::int32_t v) {
  return std::string(name) + ": " + std::to_string(v);
}

}  // namespace

std::string BlockPosition::to_string() const {
  return "BlockPosition { " + field("x", x) + ", " + field("y", y) + ", " + field("z", z) + " }";
}

std::optional<AxisOrder> axis_order_from_code(std::uint8_t code) noexcept {
  if (code > 5) return std::nullopt;
  return static_cast<AxisOrder>(code);
}

bool Boundary::contains(BlockPosition p) const noexcept {
  auto inside = [](std::int32_t v, std::int32_t min, std::int32_t d) {
    return min <= v && static_cast<std::int64_t>(v) < static_cast<std::int64_t>(min) + d;
  };
  return inside(p.x, min_x, d_x) && inside(p.y, min_y, d_y) && inside(p.z, min_z, d_z);
}

std::uint64_t Boundary::volume() const noexcept {
  if (has_empty_axis(*this)) return 0;
  // Three 31-bit factors can pass 64 bits.
  return saturating_product(static_cast<std::uint64_t>(d_x), static_cast<std::uint64_t>(d_y),
                            static_cast<std::uint64_t>(d_z));
}

BoundaryIterator Boundary::walk(AxisOrder order) const noexcept {
  return BoundaryIterator(*this, order);
}

std::unique_ptr<PositionIterator> Boundary::iter(AxisOrder order) const {
  return std::make_unique<BoundaryIterator>(*this, order);
}

Boundary Boundary::expand_to_include(const Boundary& b, BlockPosition p) noexcept {
  if (b.contains(p)) return b;
  Boundary out = b;
  auto axis = [](std::int32_t& min, std::int32_t& d, std::int32_t v) {
    const std::int64_t old_max = static_cast<std::int64_t>(min) + d - 1;
    const std::int64_t new_min = std::min<std::int64_t>(min, v);
    const std::int64_t new_max = std::max<std::int64_t>(old_max, v);
    // A box spanning the whole 32-bit range has 2^32 blocks; keep the largest size that fits.
    min = static_cast<std::int32_t>(new_min);
    d = static_cast<std::int32_t>(std::min(new_max - new_min + 1, kMaxCoord));
  };
  axis(out.min_x, out.d_x, p.x);
  axis(out.min_y, out.d_y, p.y);
  axis(out.min_z, out.d_z, p.z);
  return out;
}

std::string Boundary::to_string() const {
  return "Boundary { " + field("min_x", min_x) + ", " + field("min_y", min_y) + ", " +
         field("min_z", min_z) + ", " + field("d_x", d_x) + ", " + field("d_y", d_y) + ", " +
         field("d_z", d_z) + " }";
}

std::uint32_t axis_index(AxisOrder order, BlockPosition p, const Boundary& b) noexcept {
  const std::uint32_t dx = static_cast<std::uint32_t>(p.x) - static_cast<std::uint32_t>(b.min_x);
  const std::uint32_t dy = static_cast<std::uint32_t>(p.y) - static_cast<std::uint32_t>(b.min_y);
  const std::uint32_t dz = static_cast<std::uint32_t>(p.z) - static_cast<std::uint32_t>(b.min_z);
  const auto sx = static_cast<std::uint32_t>(b.d_x);
  const auto sy = static_cast<std::uint32_t>(b.d_y);
  const auto sz = static_cast<std::uint32_t>(b.d_z);
  switch (order) {
    case AxisOrder::XYZ:
      return dz + sz * (dy + sy * dx);
    case AxisOrder::XZY:
      return dy + sy * (dz + sz * dx);
    case AxisOrder::YXZ:
      return dz + sz * (dx + sx * dy);
    case AxisOrder::YZX:
      return dx + sx * (dz + sz * dy);
    case AxisOrder::ZXY:
      return dy + sy * (dx + sx * dz);
    case AxisOrder::ZYX:
      return dx + sx * (dy + sy * dz);
  }
  return 0;
}

BoundaryIterator::BoundaryIterator(const Boundary& boundary, AxisOrder order) noexcept
    : boundary_(&boundary),
      order_(order),
      current_{boundary.min_x, boundary.min_y, boundary.min_z},
      done_(false) {}

std::optional<BlockPosition> BoundaryIterator::next() {
  if (done_) return std::nullopt;
  const Boundary& b = *boundary_;
  if (has_empty_axis(b)) {
    done_ = true;
    return std::nullopt;
  }
  const BlockPosition result = current_;
  const Axes axes = kAxes[static_cast<std::size_t>(order_) % kAxes.size()];
  // Returns whether the coordinate could step forward inside the box; compared
  // in 64 bits since min + d - 1 may lie beyond the 32-bit range.
  auto step = [&](int axis) {
    std::int32_t& c = coord(current_, axis);
    const std::int64_t max = std::min<std::int64_t>(
        static_cast<std::int64_t>(min_of(b, axis)) + size_of(b, axis) - 1, kMaxCoord);
    if (static_cast<std::int64_t>(c) + 1 <= max) {
      ++c;
      return true;
    }
    return false;
  };
  if (!step(axes.fast)) {
    coord(current_, axes.fast) = min_of(b, axes.fast);
    if (!step(axes.mid)) {
      coord(current_, axes.mid) = min_of(b, axes.mid);
      if (!step(axes.slow)) done_ = true;
    }
  }
  return result;
}

std::optional<BlockPosition> BoundaryIterator::nth(std::uint32_t n) {
  if (done_) return std::nullopt;
  const Boundary& b = *boundary_;
  if (has_empty_axis(b)) {
    done_ = true;
    return std::nullopt;
  }
  if (n == 0) return next();
  const Axes axes = kAxes[static_cast<std::size_t>(order_) % kAxes.size()];
  const std::int64_t size_fast = walk_size(b, axes.fast);
  const std::int64_t size_mid = walk_size(b, axes.mid);
  const std::int64_t size_slow = walk_size(b, axes.slow);
  auto offset = [&](int axis) {
    return static_cast<std::int64_t>(coord(current_, axis)) - min_of(b, axis);
  };
  // n added to the position's digits in the walk's mixed radix, carrying from
  // the fast axis up (every digit stays below 2^33): a skip past the end ends
  // the walk instead of starting it over.
  std::int64_t fast = offset(axes.fast) + n;
  std::int64_t mid = offset(axes.mid) + fast / size_fast;
  fast %= size_fast;
  std::int64_t slow = offset(axes.slow) + mid / size_mid;
  mid %= size_mid;
  if (slow >= size_slow) {
    done_ = true;
    return std::nullopt;
  }
  BlockPosition target{};
  coord(target, axes.slow) = static_cast<std::int32_t>(min_of(b, axes.slow) + slow);
  coord(target, axes.mid) = static_cast<std::int32_t>(min_of(b, axes.mid) + mid);
  coord(target, axes.fast) = static_cast<std::int32_t>(min_of(b, axes.fast) + fast);
  current_ = target;
  return next();
}

}  // namespace tessra
