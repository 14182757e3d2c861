#pragma once
/// Writer of TRQ streams: a header (magic, version, box, axis order) and a body
/// of VarInt commands that defines palette entries and covers the positions of
/// the box, in walk order, with runs of them.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/block_state.hpp"
#include "common/error.hpp"
#include "common/position.hpp"
#include "formats/trq/difference_index.hpp"
#include "formats/trq/trq_wire.hpp"
#include "io/byte_io.hpp"
#include "stream/stream.hpp"

namespace tessra {

class TRQSchematicOutputStream final : public SchematicOutputStream {
 public:
  /// Writes nothing until the first `write` or `complete`.
  TRQSchematicOutputStream(std::unique_ptr<BufferedWriter> sink, AxisOrder axis_order,
                           Boundary boundary);
  TRQSchematicOutputStream(const TRQSchematicOutputStream&) = delete;
  TRQSchematicOutputStream& operator=(const TRQSchematicOutputStream&) = delete;

  /// Blocks must lie inside the boundary and come in increasing walk order;
  /// positions skipped over are written as air.
  [[nodiscard]] Result<void> write(std::span<const Block> blocks) override;
  /// Writes the header if no `write` did, then finishes the sink (flush and
  /// whatever its layers write last) and reports its failure.
  [[nodiscard]] Result<void> complete() override;

  /// Writes maximal runs of the volume's indices in walk order, with no
  /// block between; air and "no block" make air runs, as gaps do.
  [[nodiscard]] Result<void> write_volume(const BlockVolume& volume,
                                          const VolumeOptions& options) override;

  /// The refusal the header gives a box with too many positions to number.
  [[nodiscard]] static Result<void> check_box(const Boundary& box);

 private:
  [[nodiscard]] Result<void> write_header();
  [[nodiscard]] Result<void> write_string(std::string_view text);
  [[nodiscard]] Result<void> write_palette_id_with_rle(const StateRef& state, std::uint32_t count);
  // The command for `count` positions of palette entry `id`.
  [[nodiscard]] Result<void> write_run(std::int32_t id, std::uint32_t count);
  [[nodiscard]] Result<std::int32_t> define(const StateRef& state);
  /// The position number of `p`, or nothing when `p` lies outside the box.
  [[nodiscard]] std::optional<std::uint32_t> index_of(BlockPosition p) const noexcept {
    if (p.x < boundary_.min_x || p.y < boundary_.min_y || p.z < boundary_.min_z || p.x >= end_x_ ||
        p.y >= end_y_ || p.z >= end_z_) {
      return std::nullopt;
    }
    return (static_cast<std::uint32_t>(p.x) - static_cast<std::uint32_t>(boundary_.min_x)) *
               stride_x_ +
           (static_cast<std::uint32_t>(p.y) - static_cast<std::uint32_t>(boundary_.min_y)) *
               stride_y_ +
           (static_cast<std::uint32_t>(p.z) - static_cast<std::uint32_t>(boundary_.min_z)) *
               stride_z_;
  }

  std::unique_ptr<BufferedWriter> sink_;
  std::unordered_map<StateRef, std::int32_t, StateRefHash, StateRefEq> palette_;
  // The palette again, indexed for choosing the reference of a new entry.
  DifferenceIndex references_;
  Boundary boundary_;
  std::uint32_t cursor_ = 0;
  bool header_written_ = false;
  bool closed_ = false;
  AxisOrder axis_order_;
  // The box's exclusive ends and each axis's step in the numbering, so the
  // hot loop numbers positions without a call per block.
  std::int64_t end_x_, end_y_, end_z_;
  std::uint32_t stride_x_ = 0, stride_y_ = 0, stride_z_ = 0;
  // The palette's own object of the last state used, to skip the hash lookup
  // for consecutive runs of the same shared state.
  const BlockState* last_state_ = nullptr;
  std::int32_t last_id_ = 0;
};

}  // namespace tessra
