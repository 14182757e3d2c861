#pragma once
/// Positions, boxes, the six axis orders and the walk of a box.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace tessra {

/// a * b * c, or the largest 64-bit count where that passes 64 bits: callers
/// sizing memory by it see "too big", never a wrapped small number.
[[nodiscard]] constexpr std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b,
                                                         std::uint64_t c) noexcept {
  constexpr std::uint64_t kMax = ~std::uint64_t{0};
  if (a == 0 || b == 0 || c == 0) return 0;
  if (a > kMax / b) return kMax;
  const std::uint64_t ab = a * b;
  return ab > kMax / c ? kMax : ab * c;
}

struct BlockPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t z = 0;

  friend bool operator==(const BlockPosition&, const BlockPosition&) = default;
  /// "BlockPosition { x: 1, y: -2, z: 3 }"
  [[nodiscard]] std::string to_string() const;
};

/// A hash of three coordinates, for maps keyed by a position or by the cell
/// or page that holds it.
[[nodiscard]] inline std::size_t hash_coordinates(std::int32_t x, std::int32_t y,
                                                  std::int32_t z) noexcept {
  std::uint64_t h = static_cast<std::uint32_t>(x) * 0x9E3779B97F4A7C15ULL;
  h ^= static_cast<std::uint32_t>(y) * 0xC2B2AE3D27D4EB4FULL;
  h ^= static_cast<std::uint32_t>(z) * 0x165667B19E3779F9ULL;
  return static_cast<std::size_t>(h ^ (h >> 29));
}

/// The order in which a box is walked, named from the slowest axis to the
/// fastest. The numeric value is the code stored in files.
enum class AxisOrder : std::uint8_t { XYZ = 0, XZY = 1, YXZ = 2, YZX = 3, ZXY = 4, ZYX = 5 };

/// The order for a stored code, or nothing for a byte outside 0..5.
[[nodiscard]] std::optional<AxisOrder> axis_order_from_code(std::uint8_t code) noexcept;

/// The axes of `order` (0 = x, 1 = y, 2 = z), from the slowest to the fastest.
[[nodiscard]] constexpr std::array<int, 3> walk_axes(AxisOrder order) noexcept {
  switch (order) {
    case AxisOrder::XYZ:
      return {0, 1, 2};
    case AxisOrder::XZY:
      return {0, 2, 1};
    case AxisOrder::YXZ:
      return {1, 0, 2};
    case AxisOrder::YZX:
      return {1, 2, 0};
    case AxisOrder::ZXY:
      return {2, 0, 1};
    case AxisOrder::ZYX:
      return {2, 1, 0};
  }
  return {0, 1, 2};
}

class PositionIterator;
class BoundaryIterator;

/// Minimum corner and size per axis. A plain value; a size of 0 (or below) on
/// any axis makes the box empty.
struct Boundary {
  std::int32_t min_x = 0;
  std::int32_t min_y = 0;
  std::int32_t min_z = 0;
  std::int32_t d_x = 0;
  std::int32_t d_y = 0;
  std::int32_t d_z = 0;

  friend bool operator==(const Boundary&, const Boundary&) = default;

  [[nodiscard]] bool contains(BlockPosition p) const noexcept;
  /// d_x * d_y * d_z, 0 when any size is 0 or negative; saturates at the
  /// largest 64-bit value instead of wrapping.
  [[nodiscard]] std::uint64_t volume() const noexcept;
  /// A walk over this box; the box must outlive the iterator. A box with a size
  /// of 0 or below yields nothing; where min + d passes the 32-bit range, the
  /// walk stops at the largest coordinate.
  [[nodiscard]] BoundaryIterator walk(AxisOrder order) const noexcept;
  /// The same walk as an owned polymorphic iterator (the Region operation).
  [[nodiscard]] std::unique_ptr<PositionIterator> iter(AxisOrder order) const;
  /// The smallest box that holds both `b` and `p`.
  [[nodiscard]] static Boundary expand_to_include(const Boundary& b, BlockPosition p) noexcept;
  /// "Boundary { min_x: 0, min_y: 0, min_z: 0, d_x: 1, d_y: 1, d_z: 1 }"
  [[nodiscard]] std::string to_string() const;
};

/// Linear index of `p` in the walk of `b` in `order`, in wrapping 32-bit arithmetic.
[[nodiscard]] std::uint32_t axis_index(AxisOrder order, BlockPosition p,
                                       const Boundary& b) noexcept;

/// An owned polymorphic walk over positions.
class PositionIterator {
 public:
  virtual ~PositionIterator() = default;
  virtual std::optional<BlockPosition> next() = 0;
  /// Skips `n` positions and returns the one after them.
  virtual std::optional<BlockPosition> nth(std::uint32_t n) = 0;
};

/// The walk of one box in one order. `nth` is constant time; a skip past the
/// end ends the walk rather than wrapping around to its start.
class BoundaryIterator final : public PositionIterator {
 public:
  BoundaryIterator(const Boundary& boundary, AxisOrder order) noexcept;
  std::optional<BlockPosition> next() override;
  std::optional<BlockPosition> nth(std::uint32_t n) override;

 private:
  const Boundary* boundary_;
  AxisOrder order_;
  BlockPosition current_;
  bool done_;
};

/// Something with a box that can be walked: boundaries and block stores.
class Region {
 public:
  virtual ~Region() = default;
  [[nodiscard]] virtual bool contains(BlockPosition p) const = 0;
  [[nodiscard]] virtual std::unique_ptr<PositionIterator> iter(AxisOrder order) const = 0;
};

}  // namespace tessra
