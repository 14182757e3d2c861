// Walks of boxes visit every position once, in the order's index order, and skipping agrees with
// stepping.

#include "common/position.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace tessra {
namespace {

constexpr AxisOrder kOrders[] = {AxisOrder::XYZ, AxisOrder::XZY, AxisOrder::YXZ,
                                 AxisOrder::YZX, AxisOrder::ZXY, AxisOrder::ZYX};
constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();

std::vector<BlockPosition> walk_all(const Boundary& b, AxisOrder order, std::size_t cap = 100000) {
  std::vector<BlockPosition> out;
  auto it = b.walk(order);
  while (auto p = it.next()) {
    out.push_back(*p);
    if (out.size() > cap) break;
  }
  return out;
}

TEST(BoundaryWalk, EveryOrderMatchesIndexAndSkip) {
  const Boundary b{-7, 3, 100, 3, 4, 5};
  for (AxisOrder order : kOrders) {
    SCOPED_TRACE(static_cast<int>(order));
    const auto all = walk_all(b, order);
    ASSERT_EQ(all.size(), 60u);
    for (std::uint32_t k = 0; k < all.size(); ++k) {
      EXPECT_TRUE(b.contains(all[k]));
      EXPECT_EQ(axis_index(order, all[k], b), k);
      auto fresh = b.walk(order);
      EXPECT_EQ(fresh.nth(k), all[k]);
      // The walk goes on with the position after the one skipped to.
      if (k + 1 < all.size())
        EXPECT_EQ(fresh.next(), all[k + 1]);
      else
        EXPECT_EQ(fresh.next(), std::nullopt);
    }
    // Skips in the middle of a walk count from the current position.
    auto it = b.walk(order);
    EXPECT_EQ(it.nth(10), all[10]);
    EXPECT_EQ(it.nth(5), all[16]);
    EXPECT_EQ(it.nth(0), all[17]);
    EXPECT_EQ(it.nth(41), all[59]);
    EXPECT_EQ(it.next(), std::nullopt);
  }
}

TEST(BoundaryWalk, SmallBoxExamples) {
  const Boundary b{10, 64, -5, 2, 1, 3};
  const std::vector<BlockPosition> xyz{{10, 64, -5}, {10, 64, -4}, {10, 64, -3},
                                       {11, 64, -5}, {11, 64, -4}, {11, 64, -3}};
  const std::vector<BlockPosition> zyx{{10, 64, -5}, {11, 64, -5}, {10, 64, -4},
                                       {11, 64, -4}, {10, 64, -3}, {11, 64, -3}};
  EXPECT_EQ(walk_all(b, AxisOrder::XYZ), xyz);
  EXPECT_EQ(walk_all(b, AxisOrder::ZYX), zyx);
  // The owned polymorphic walk is the same walk.
  auto owned = b.iter(AxisOrder::ZYX);
  std::vector<BlockPosition> got;
  while (auto p = owned->next()) got.push_back(*p);
  EXPECT_EQ(got, zyx);
}

TEST(BoundaryWalk, EndOfWalk) {
  const Boundary b{1, 2, 3, 3, 4, 5};
  for (AxisOrder order : kOrders) {
    auto last = b.walk(order);
    EXPECT_EQ(last.nth(59), (BlockPosition{3, 5, 7}));
    EXPECT_EQ(last.next(), std::nullopt);
    auto past = b.walk(order);
    EXPECT_EQ(past.nth(60), std::nullopt);
    EXPECT_EQ(past.next(), std::nullopt);
    auto far = b.walk(order);
    EXPECT_EQ(far.nth(std::numeric_limits<std::uint32_t>::max()), std::nullopt);
    EXPECT_EQ(far.next(), std::nullopt);
  }
  EXPECT_EQ(walk_all(Boundary{5, 5, 5, 1, 1, 1}, AxisOrder::YZX),
            (std::vector<BlockPosition>{{5, 5, 5}}));
}

TEST(BoundaryWalk, EmptyAndNegativeSizesYieldNothing) {
  const Boundary cases[] = {
      {0, 0, 0, 4, 0, 4},    {0, 0, 0, 0, 0, 0},    {0, 0, 0, 4, -1, 4},
      {0, 0, 0, -3, -3, -3}, {0, 0, 0, kMin, 2, 2}, {0, 0, 0, 2, 2, kMin},
  };
  for (const Boundary& b : cases) {
    SCOPED_TRACE(b.to_string());
    EXPECT_EQ(b.volume(), 0u);
    EXPECT_FALSE(b.contains({0, 0, 0}));
    for (AxisOrder order : kOrders) {
      EXPECT_TRUE(walk_all(b, order).empty());
      auto it = b.walk(order);
      EXPECT_EQ(it.nth(0), std::nullopt);
      auto skip = b.walk(order);
      EXPECT_EQ(skip.nth(3), std::nullopt);
    }
  }
}

// Boxes read from hostile files: the walk ends, skips stay constant time, and
// no arithmetic overflows (the sanitizer build checks the last part).
TEST(BoundaryWalk, HugeAndOverflowingBoxesStayFinite) {
  // min + d passes the largest coordinate: the walk stops at the edge of the range.
  const Boundary edge{kMax - 1, 0, 0, 5, 1, 1};
  EXPECT_EQ(walk_all(edge, AxisOrder::XYZ),
            (std::vector<BlockPosition>{{kMax - 1, 0, 0}, {kMax, 0, 0}}));
  auto edge_skip = edge.walk(AxisOrder::YZX);
  EXPECT_EQ(edge_skip.nth(1), (BlockPosition{kMax, 0, 0}));
  EXPECT_EQ(edge_skip.next(), std::nullopt);

  const Boundary corner{kMax, kMax, kMax, kMax, kMax, kMax};
  EXPECT_EQ(walk_all(corner, AxisOrder::ZXY), (std::vector<BlockPosition>{{kMax, kMax, kMax}}));

  // A volume far past 32 (and 64) bits: skipping reaches far positions at once.
  const Boundary huge{kMin, kMin, kMin, kMax, kMax, kMax};
  EXPECT_EQ(huge.volume(), std::numeric_limits<std::uint64_t>::max());
  for (AxisOrder order : kOrders) {
    auto it = huge.walk(order);
    const auto p = it.nth(std::numeric_limits<std::uint32_t>::max());
    ASSERT_TRUE(p.has_value());
    EXPECT_TRUE(huge.contains(*p));
    EXPECT_EQ(axis_index(order, *p, huge), std::numeric_limits<std::uint32_t>::max());
    // A second skip goes on to index 2^33 - 1 rather than wrapping back to the start.
    const auto q = it.nth(std::numeric_limits<std::uint32_t>::max());
    ASSERT_TRUE(q.has_value());
    EXPECT_TRUE(huge.contains(*q));
    EXPECT_NE(*q, *p);
    EXPECT_EQ(axis_index(order, *q, huge), std::numeric_limits<std::uint32_t>::max());
  }
  // A single-row box with more than 2^32 steps of total skip ends instead of wrapping.
  const Boundary row{0, 0, 0, 1, 1, kMax};
  auto it = row.walk(AxisOrder::XYZ);
  EXPECT_TRUE(it.nth(kMax - 2).has_value());
  EXPECT_EQ(it.nth(std::numeric_limits<std::uint32_t>::max()), std::nullopt);
}

TEST(BoundaryWalk, AxisIndexWrapsIn32Bits) {
  const Boundary b{0, 0, 0, 65536, 65536, 2};
  // dz + 2 * (dy + 65536 * dx) for dx = 32768 is 2^32: wraps to 0.
  EXPECT_EQ(axis_index(AxisOrder::XYZ, {32768, 0, 0}, b), 0u);
  EXPECT_EQ(axis_index(AxisOrder::XYZ, {32768, 0, 1}, b), 1u);
}

TEST(Boundary, Contains) {
  const Boundary b{-2, 0, 5, 3, 1, 2};
  EXPECT_TRUE(b.contains({-2, 0, 5}));
  EXPECT_TRUE(b.contains({0, 0, 6}));
  EXPECT_FALSE(b.contains({1, 0, 6}));
  EXPECT_FALSE(b.contains({-3, 0, 6}));
  EXPECT_FALSE(b.contains({0, 1, 6}));
  EXPECT_FALSE(b.contains({0, 0, 7}));
  EXPECT_TRUE((Boundary{kMax, 0, 0, 10, 1, 1}).contains({kMax, 0, 0}));
  EXPECT_EQ(b.volume(), 6u);
}

TEST(Boundary, ExpandToInclude) {
  struct Case {
    Boundary before;
    BlockPosition p;
    Boundary after;
  };
  const Case cases[] = {
      {{0, 64, 0, 4, 4, 4}, {1, 65, 3}, {0, 64, 0, 4, 4, 4}},
      {{0, 64, 0, 4, 4, 4}, {-3, 70, 2}, {-3, 64, 0, 7, 7, 4}},
      {{0, 0, 0, 0, 0, 0}, {5, 5, 5}, {0, 0, 0, 6, 6, 6}},
      {{0, 0, 0, 0, 0, 0}, {0, 0, 0}, {0, 0, 0, 1, 1, 1}},
      {{0, 0, 0, 0, 0, 0}, {-2, 0, 0}, {-2, 0, 0, 2, 1, 1}},
      {{10, 10, 10, 1, 1, 1}, {10, 10, 10}, {10, 10, 10, 1, 1, 1}},
      // The whole 32-bit range has one block too many for a 32-bit size.
      {{kMin, 0, 0, 1, 1, 1}, {kMax, 0, 0}, {kMin, 0, 0, kMax, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before.to_string() + " + " + c.p.to_string());
    EXPECT_EQ(Boundary::expand_to_include(c.before, c.p), c.after);
  }
  // Growing block by block from the origin keeps the origin and reaches every block.
  Boundary grown{};
  const BlockPosition blocks[] = {{3, -1, 2}, {-4, 7, 0}, {1, 1, -9}};
  for (BlockPosition p : blocks) grown = Boundary::expand_to_include(grown, p);
  EXPECT_TRUE(grown.contains({0, 0, 0}));
  for (BlockPosition p : blocks) EXPECT_TRUE(grown.contains(p));
  EXPECT_EQ(grown, (Boundary{-4, -1, -9, 8, 9, 12}));
}

TEST(Position, TextForms) {
  EXPECT_EQ((BlockPosition{1, -2, 3}).to_string(), "BlockPosition { x: 1, y: -2, z: 3 }");
  EXPECT_EQ(
      (Boundary{0, -64, kMin, 1, 2, kMax}).to_string(),
      "Boundary { min_x: 0, min_y: -64, min_z: -2147483648, d_x: 1, d_y: 2, d_z: 2147483647 }");
}

TEST(Position, AxisOrderCodes) {
  for (std::uint8_t code = 0; code < 6; ++code) {
    ASSERT_TRUE(axis_order_from_code(code).has_value());
    EXPECT_EQ(static_cast<std::uint8_t>(*axis_order_from_code(code)), code);
  }
  EXPECT_EQ(axis_order_from_code(6), std::nullopt);
  EXPECT_EQ(axis_order_from_code(255), std::nullopt);
}

}  // namespace
}  // namespace tessra
