#include "formats/trq/trq_writer.hpp"

#include <array>
#include <limits>
#include <string>
#include <unordered_map>

#include "io/varint.hpp"

namespace tessra {

namespace {

// Ids are 2 + 2k; past this many entries the next id (and its run command,
// id + 1) would not fit a VarInt.
constexpr std::size_t kMaxPaletteEntries = (std::numeric_limits<std::int32_t>::max() - 3) / 2;

std::int32_t wrapping_max(std::int32_t min, std::int32_t size) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(min) +
                                   static_cast<std::uint32_t>(size) - 1u);
}

}  // namespace

TRQSchematicOutputStream::TRQSchematicOutputStream(std::unique_ptr<BufferedWriter> sink,
                                                   AxisOrder axis_order, Boundary boundary)
    : sink_(std::move(sink)),
      boundary_(boundary),
      axis_order_(axis_order),
      end_x_(static_cast<std::int64_t>(boundary.min_x) + boundary.d_x),
      end_y_(static_cast<std::int64_t>(boundary.min_y) + boundary.d_y),
      end_z_(static_cast<std::int64_t>(boundary.min_z) + boundary.d_z) {
  // The same numbering as `axis_index`: slowest axis times (middle size x
  // fastest size), middle axis times fastest size, fastest axis times 1.
  const auto sx = static_cast<std::uint32_t>(boundary.d_x);
  const auto sy = static_cast<std::uint32_t>(boundary.d_y);
  const auto sz = static_cast<std::uint32_t>(boundary.d_z);
  // The fastest axis steps by one, each slower one by the sizes of those below it.
  const std::uint32_t size[3] = {sx, sy, sz};
  const auto axes = walk_axes(axis_order);
  std::uint32_t stride[3];
  stride[axes[2]] = 1;
  stride[axes[1]] = size[axes[2]];
  stride[axes[0]] = size[axes[2]] * size[axes[1]];
  stride_x_ = stride[0], stride_y_ = stride[1], stride_z_ = stride[2];
}

Result<void> TRQSchematicOutputStream::check_box(const Boundary& box) { return check_trq_box(box); }

Result<void> TRQSchematicOutputStream::write_header() {
  if (header_written_) return fail("TRQ: Header already written");
  // Refused before any byte goes out: such a box cannot be numbered by runs.
  TESSRA_TRY(check_trq_box(boundary_));
  TESSRA_TRY(sink_->write_all(kTrqMagicBytes));
  TESSRA_TRY(sink_->write_byte(static_cast<std::uint8_t>(kTrqVersion)));
  TESSRA_TRY(write_var_int(*sink_, boundary_.min_x));
  TESSRA_TRY(write_var_int(*sink_, boundary_.min_y));
  TESSRA_TRY(write_var_int(*sink_, boundary_.min_z));
  TESSRA_TRY(write_var_int(*sink_, wrapping_max(boundary_.min_x, boundary_.d_x)));
  TESSRA_TRY(write_var_int(*sink_, wrapping_max(boundary_.min_y, boundary_.d_y)));
  TESSRA_TRY(write_var_int(*sink_, wrapping_max(boundary_.min_z, boundary_.d_z)));
  TESSRA_TRY(sink_->write_byte(static_cast<std::uint8_t>(axis_order_)));
  header_written_ = true;
  return {};
}

Result<void> TRQSchematicOutputStream::write_string(std::string_view text) {
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    return fail("TRQ: String of " + std::to_string(text.size()) + " bytes is too long");
  }
  TESSRA_TRY(write_var_int(*sink_, static_cast<std::int32_t>(text.size())));
  return sink_->write_all(std::as_bytes(std::span(text.data(), text.size())));
}

Result<std::int32_t> TRQSchematicOutputStream::define(const StateRef& state) {
  if (palette_.size() >= kMaxPaletteEntries) return fail("TRQ: Too many distinct block states");
  if (auto fine = BlockState::check_writable(*state, true); !fine)
    return fail("TRQ: " + fine.error().message);
  const std::int32_t id = static_cast<std::int32_t>(kTrqFirstId + 2 * palette_.size());

  // The shortest difference against any entry that a difference can carry;
  // the first defined wins among equals.
  if (auto reference = references_.choose(*state)) {
    TESSRA_TRY(sink_->write_byte(kTrqDefineByDifference));
    TESSRA_TRY(write_var_int(*sink_, reference->id));
    TESSRA_TRY(write_string(reference->difference));
  } else {
    TESSRA_TRY(sink_->write_byte(kTrqDefine));
    TESSRA_TRY(sink_->write_byte(0));  // the ignored VarInt
    TESSRA_TRY(write_string(state->to_string()));
  }
  const auto entry = palette_.emplace(state, id).first;
  references_.add(entry->first, id);
  last_state_ = entry->first.get();
  return id;
}

Result<void> TRQSchematicOutputStream::write_palette_id_with_rle(const StateRef& state,
                                                                 std::uint32_t count) {
  if (!header_written_) return fail("TRQ: Header must be written before blocks");
  std::int32_t id;
  if (state.get() == last_state_) {
    id = last_id_;
  } else {
    auto found = palette_.find(state);
    if (found != palette_.end()) {
      id = found->second;
      last_state_ = found->first.get();
    } else {
      TESSRA_TRY_ASSIGN(id, define(state));
    }
    last_id_ = id;
  }
  return write_run(id, count);
}

Result<void> TRQSchematicOutputStream::write_run(std::int32_t id, std::uint32_t count) {
  if (count >= 2) {
    TESSRA_TRY(write_var_int(*sink_, id + 1));
    return write_var_int(*sink_, static_cast<std::int32_t>(count));
  }
  return write_var_int(*sink_, id);
}

Result<void> TRQSchematicOutputStream::write(std::span<const Block> blocks) {
  if (!header_written_) TESSRA_TRY(write_header());
  if (closed_) return fail("TRQ: Stream is closed");

  const std::size_t n = blocks.size();
  std::size_t h = 0;
  while (h < n) {
    const Block& first = blocks[h];
    // Checked before anything is written for the block: the index of a
    // position outside the box means nothing and must not become a gap.
    const auto found = index_of(first.position);
    if (!found) {
      return fail("TRQ: Block at " + first.position.to_string() + " is outside the boundary " +
                  boundary_.to_string());
    }
    const std::uint32_t index = *found;
    if (index < cursor_) {
      return fail("TRQ: Blocks out of order. Current cursor at " + std::to_string(cursor_) +
                  ", but received block at " + std::to_string(index));
    }
    if (index > cursor_) {
      // The volume is below 2^31, so every gap fits a run length.
      TESSRA_TRY(write_palette_id_with_rle(BlockState::air_rc(), index - cursor_));
      cursor_ = index;
    }
    std::size_t run = 1;
    while (h + run < n) {
      const Block& next = blocks[h + run];
      if (!same_state(next.state, first.state)) break;
      const auto next_index = index_of(next.position);
      if (!next_index || *next_index != static_cast<std::uint64_t>(cursor_) + run) break;
      ++run;
    }
    TESSRA_TRY(write_palette_id_with_rle(first.state, static_cast<std::uint32_t>(run)));
    cursor_ += static_cast<std::uint32_t>(run);
    h += run;
  }
  return {};
}

Result<void> TRQSchematicOutputStream::complete() {
  // A box of only air gets no `write` from a transfer; without its header the
  // output could not be read back at all.
  if (!header_written_) TESSRA_TRY(write_header());
  TESSRA_TRY(sink_->finish());
  closed_ = true;
  return {};
}

// ---------------------------------------------------------------------------
// Direct path from a block volume: runs are found on the indices (entries of
// equal content count as one), so each run is one command however long, and
// a trailing stretch without blocks is left out as `write` leaves it.

Result<void> TRQSchematicOutputStream::write_volume(const BlockVolume& volume,
                                                    const VolumeOptions& options) {
  if (header_written_ || volume.box() != boundary_)
    return SchematicOutputStream::write_volume(volume, options);
  TESSRA_TRY(write_header());
  const std::vector<StateRef> states = volume.block_states();
  // Per volume index, the first index with the same content (a gap for none).
  constexpr std::uint64_t kGap = ~std::uint64_t{0};
  std::vector<std::uint64_t> same(states.size(), kGap);
  {
    std::unordered_map<StateRef, std::uint64_t, StateRefHash, StateRefEq> first;
    for (std::size_t i = 0; i < states.size(); ++i) {
      if (states[i]) same[i] = first.try_emplace(states[i], i).first->second;
    }
  }
  const Boundary& box = boundary_;
  const auto size = [&](int axis) {
    return static_cast<std::uint64_t>(axis == 0 ? box.d_x : axis == 1 ? box.d_y : box.d_z);
  };
  const std::uint64_t steps[3] = {size(1) * size(2), size(2), 1};
  const auto order = walk_axes(axis_order_);
  const std::uint64_t n_slow = size(order[0]), n_mid = size(order[1]), n_fast = size(order[2]);
  const std::uint64_t s_slow = steps[order[0]], s_mid = steps[order[1]], s_fast = steps[order[2]];

  TESSRA_TRY(volume.visit([&](const auto* grid) -> Result<void> {
    std::uint64_t run_key = kGap;  // what the open run holds
    std::uint64_t run_index = 0;   // a volume index of it
    std::uint64_t run_length = 0;
    std::uint64_t gap = 0;  // positions without a block before the run
    std::uint64_t since_poll = 0;
    // Each volume index's palette id once its state has been written, so a
    // run costs no lookup by state; the bytes are those of the lookup.
    std::vector<std::int32_t> id_of(states.size(), -1);
    std::int32_t air_id = -1;
    auto write_known = [&](const StateRef& state, std::int32_t& id,
                           std::uint64_t count) -> Result<void> {
      if (id >= 0) return write_run(id, static_cast<std::uint32_t>(count));
      TESSRA_TRY(write_palette_id_with_rle(state, static_cast<std::uint32_t>(count)));
      id = last_id_;
      return {};
    };
    auto close_run = [&]() -> Result<void> {
      if (run_length == 0) return {};
      if (gap > 0) {
        TESSRA_TRY(write_known(BlockState::air_rc(), air_id, gap));
        gap = 0;
      }
      TESSRA_TRY(write_known(states[run_index], id_of[run_index], run_length));
      run_length = 0;
      return {};
    };
    for (std::uint64_t a = 0; a < n_slow; ++a) {
      for (std::uint64_t b = 0; b < n_mid; ++b) {
        if ((since_poll += n_fast) >= kVolumePollInterval) {
          since_poll = 0;
          TESSRA_TRY(options.poll());
        }
        const auto* row = grid + a * s_slow + b * s_mid;
        for (std::uint64_t c = 0; c < n_fast;) {
          const auto raw = row[c * s_fast];
          // Equal indices first, in a loop of plain compares.
          std::uint64_t end = c + 1;
          while (end < n_fast && row[end * s_fast] == raw) ++end;
          const std::uint64_t count = end - c;
          const std::uint64_t v = raw;
          if (v >= states.size()) {
            return fail("Index " + std::to_string(v) + " at " +
                        volume.position_of(a * s_slow + b * s_mid + c * s_fast).to_string() +
                        " is outside the palette of " + std::to_string(states.size()) + " entries");
          }
          c = end;
          const std::uint64_t key = same[v];
          if (key == run_key) {
            if (key == kGap) {
              gap += count;
            } else {
              run_length += count;
            }
            continue;
          }
          TESSRA_TRY(close_run());
          run_key = key;
          if (key == kGap) {
            gap += count;
          } else {
            run_index = v;
            run_length = count;
          }
        }
      }
    }
    // A stretch without blocks at the end is not written, as `write` never sees it.
    return close_run();
  }));
  return complete();
}

}  // namespace tessra
