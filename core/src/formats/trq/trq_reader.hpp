#pragma once
/// Reader of TRQ streams. Decodes commands only as blocks are asked for and
/// keeps nothing but the palette, the current run and the positions consumed
/// (`trq_reader.cpp`); its direct path into a volume is in `trq_volume.cpp`.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/block_state.hpp"
#include "common/error.hpp"
#include "common/position.hpp"
#include "io/byte_io.hpp"
#include "stream/stream.hpp"

namespace tessra {

/// The message of a VarInt longer than five bytes in a TRQ stream.
inline constexpr const char* kTrqVarIntTooBig = "TRQ: VarInt too big";

class TRQSchematicInputStream final : public SchematicInputStream {
 public:
  /// Reads nothing until the first `read` or `boundary`.
  explicit TRQSchematicInputStream(std::unique_ptr<BufferedReader> source);
  // The walk refers to the boundary held here.
  TRQSchematicInputStream(const TRQSchematicInputStream&) = delete;
  TRQSchematicInputStream& operator=(const TRQSchematicInputStream&) = delete;

  /// The stream ends quietly only where the data ends cleanly before a
  /// command; any other failure, there or inside a command, is an error.
  [[nodiscard]] ReadResult read(std::vector<Block>& blocks, std::size_t limit) override;
  [[nodiscard]] Result<std::optional<Boundary>> boundary() override;
  /// Decodes the rest of the stream straight into the volume: runs become
  /// fills of its indices, air runs are skipped.
  [[nodiscard]] Result<void> fill_volume(BlockVolume& volume,
                                         const VolumeOptions& options) override;
  [[nodiscard]] std::string_view format_name() const noexcept override { return "trq"; }

 private:
  class VolumeFill;

  // Positions a walk really visits on one axis: none for a size of 0 or
  // below, and never past the largest 32-bit coordinate.
  [[nodiscard]] static std::uint64_t walk_extent(std::int32_t min, std::int32_t size) noexcept;
  [[nodiscard]] static std::uint64_t walk_volume(const Boundary& b) noexcept;

  [[nodiscard]] Result<void> read_header();
  [[nodiscard]] Result<std::int32_t> read_var_int();
  [[nodiscard]] Result<std::string> read_string();
  [[nodiscard]] Result<AxisOrder> read_axis_order();
  [[nodiscard]] const StateRef* entry(std::int32_t id) const noexcept;
  /// Appends a definition, refusing one that would take the palette past its memory bound.
  [[nodiscard]] Result<void> add_entry(StateRef state);
  [[nodiscard]] Error ran_out() const;
  // Direct path into a volume (see `fill_volume`).
  [[nodiscard]] Result<void> fill_runs(BlockVolume& volume, const VolumeOptions& options);
  void resync_walk();

  std::unique_ptr<BufferedReader> source_;
  // Entry k has id 2 + 2k, so a vector serves as the id map.
  std::vector<StateRef> palette_;
  // What the palette's states take, by the count of `add_entry`.
  std::uint64_t palette_bytes_ = 0;
  // Positions consumed, air included. Boxes hold fewer than 2^31 positions
  // (larger ones are refused with the header), so it never wraps.
  std::uint64_t cursor_ = 0;
  StateRef current_state_;
  bool current_is_air_ = false;
  // Positions of the current run not yet consumed. A negative length makes
  // the run endless: it counts as longer than any box.
  std::uint64_t run_remaining_ = 0;
  bool endless_run_ = false;
  std::optional<Boundary> boundary_;
  std::optional<AxisOrder> axis_order_;
  bool header_read_ = false;
  // Stands at position number `cursor_` while that is below `walk_volume_`.
  std::optional<BoundaryIterator> walk_;
  std::uint64_t walk_volume_ = 0;
  // The fastest axis of the order (0 x, 1 y, 2 z) and the coordinate just
  // past its last one, for handing out a row without stepping the walk.
  int fast_axis_ = 2;
  std::int64_t fast_end_ = 0;
};

}  // namespace tessra
