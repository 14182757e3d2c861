// Direct path into a block volume: the commands of `read`, with each run
// written into the volume's indices instead of handed out block by block.

#include <algorithm>
#include <cstring>
#include <span>
#include <vector>

#include "formats/trq/trq_reader.hpp"
#include "formats/trq/trq_wire.hpp"
#include "io/varint.hpp"

namespace tessra {

namespace {

// `read_var_int_or_end` (kEndOk) or `read_var_int`, with the one-byte form
// inline: commands and run lengths are mostly below 128.
template <bool kEndOk>
[[gnu::always_inline]] inline Result<std::optional<std::int32_t>> next_var_int(BufferedReader& in) {
  TESSRA_TRY_ASSIGN(const int first, in.read_byte());
  if (first < 0x80) {
    if (first >= 0) return std::optional<std::int32_t>(first);
    if (kEndOk) return std::optional<std::int32_t>();
    return fail(kUnexpectedEnd);
  }
  auto v = static_cast<std::uint32_t>(first & 0x7F);
  for (std::size_t i = 1; i < kMaxVarIntBytes; ++i) {
    TESSRA_TRY_ASSIGN(const int b, in.read_byte());
    if (b < 0) return fail(kUnexpectedEnd);
    const auto u = static_cast<std::uint32_t>(b);
    if (i == kMaxVarIntBytes - 1) {
      if (u & 0x80) return fail(kTrqVarIntTooBig);
      v |= (u & 0x0F) << 28;
      break;
    }
    v |= (u & 0x7F) << (7 * i);
    if (!(u & 0x80)) break;
  }
  return std::optional<std::int32_t>(static_cast<std::int32_t>(v));
}

// Decodes the VarInt at `q`, which has at least five bytes after it, and
// moves `q` past it; false (with `q` unchanged) when it is too big.
inline bool var_int_in_place(const std::uint8_t*& q, std::uint32_t& out) noexcept {
  std::uint32_t v = q[0];
  if (v < 0x80) {
    ++q;
    out = v;
    return true;
  }
  v &= 0x7F;
  for (std::size_t i = 1; i < kMaxVarIntBytes; ++i) {
    const std::uint32_t b = q[i];
    if (i == kMaxVarIntBytes - 1) {
      if (b & 0x80) return false;
      v |= (b & 0x0F) << 28;
    } else {
      v |= (b & 0x7F) << (7 * i);
      if (b & 0x80) continue;
    }
    q += i + 1;
    out = v;
    return true;
  }
  return false;
}

// Where the walk of a box in one order puts its positions in a volume laid
// out x slowest, z fastest.
// Runs average a few dozen positions: filled 16 bytes a store rather than one
// index a store, which is what the compiler makes of `fill_n` here.
inline void fill_indices(std::uint16_t* p, std::uint64_t n, std::uint16_t v) noexcept {
  const std::uint64_t pattern = v * std::uint64_t{0x0001000100010001};
  for (; n >= 8; n -= 8, p += 8) {
    std::memcpy(p, &pattern, 8);
    std::memcpy(p + 4, &pattern, 8);
  }
  if (n >= 4) {
    std::memcpy(p, &pattern, 8);
    p += 4;
    n -= 4;
  }
  for (; n > 0; --n) *p++ = v;
}
inline void fill_indices(std::uint32_t* p, std::uint64_t n, std::uint32_t v) noexcept {
  std::fill_n(p, n, v);
}

// The commonest case: a narrow volume filled in its own order. Each command
// first stores eight copies of its index at the cursor (zeros for air), so a
// short run costs one store; a longer run fills on in steps of eight past its
// end, and air beyond eight positions is left as it is. Up to eight positions
// past the cursor may hold the last run's index until the next command
// overwrites them, so the caller clears them once this returns. Stops before
// any command it does not take (definitions, entries not yet looked up or
// wider than 16 bits, runs near the box's end, past `stop_at` or as long as
// a poll interval), leaving `q` at it.
struct NarrowRuns {
  static constexpr std::uint32_t kAir = 0xFFFFFFFE;
  std::uint16_t* grid;
  const std::uint32_t* known;  // entry -> volume index, kAir, or unknown
  std::size_t entries;
  std::uint64_t cursor;
  std::uint64_t stop_at;  // no fill reaches past this (box end less slack, next advice, next poll)
  std::uint64_t handed = 0;
  std::uint64_t commands = 0;
  std::size_t last_entry = 0;

  static inline bool small_var_int(const std::uint8_t*& q, std::uint32_t& out) noexcept {
    const std::uint32_t b0 = q[0];
    if (b0 < 0x80) {
      out = b0;
      ++q;
      return true;
    }
    const std::uint32_t b1 = q[1];
    if (b1 < 0x80) {
      out = (b0 & 0x7F) | (b1 << 7);
      q += 2;
      return true;
    }
    return var_int_in_place(q, out);
  }

  const std::uint8_t* run(const std::uint8_t* q, const std::uint8_t* q_end) noexcept {
    // Locals, not members: the stores into the grid could otherwise alias
    // them and force a reload per command.
    std::uint16_t* const base = grid;
    const std::uint32_t* const table = known;
    const std::size_t count = entries;
    const std::uint64_t limit = stop_at;
    std::uint64_t at = cursor;
    std::uint64_t blocks = 0;
    std::uint64_t done = 0;
    std::size_t last = last_entry;
    while (q_end - q >= 2 * static_cast<std::ptrdiff_t>(kMaxVarIntBytes)) {
      const std::uint8_t* const command_start = q;
      std::uint32_t c = 0;
      std::uint32_t length = 1;
      if (!small_var_int(q, c) || c < 2 || ((c & 1) != 0 && !small_var_int(q, length))) {
        q = command_start;
        break;
      }
      const std::size_t k = (c - 2) / 2;
      if (k >= count || length > kVolumePollInterval || at + length > limit) {
        q = command_start;
        break;
      }
      const std::uint32_t known_index = table[k];
      const std::uint32_t index = known_index == kAir ? 0 : known_index;
      if (index >= BlockVolume::kNarrowPaletteLimit) {
        q = command_start;
        break;
      }
      const std::uint64_t pattern = index * std::uint64_t{0x0001000100010001};
      std::uint16_t* p = base + at;
      std::memcpy(p, &pattern, 8);
      std::memcpy(p + 4, &pattern, 8);
      if (length > 8 && index != 0) {
        std::uint16_t* const end = p + length;
        for (p += 8; p < end; p += 8) {
          std::memcpy(p, &pattern, 8);
          std::memcpy(p + 4, &pattern, 8);
        }
      }
      blocks += index != 0 ? length : 0;
      at += length;
      last = k;
      ++done;
    }
    cursor = at;
    handed += blocks;
    commands += done;
    last_entry = last;
    return q;
  }
};

struct RunLayout {
  std::uint64_t size_mid = 0, size_fast = 0;
  std::uint64_t step_slow = 0, step_mid = 0, step_fast = 0;
  bool contiguous = false;  // walk index == element index

  RunLayout(AxisOrder order, const Boundary& box) {
    const std::uint64_t size[3] = {static_cast<std::uint64_t>(box.d_x),
                                   static_cast<std::uint64_t>(box.d_y),
                                   static_cast<std::uint64_t>(box.d_z)};
    const std::uint64_t step[3] = {size[1] * size[2], size[2], 1};
    const auto [slow, mid, fast] = walk_axes(order);
    size_mid = size[mid];
    size_fast = size[fast];
    step_slow = step[slow];
    step_mid = step[mid];
    step_fast = step[fast];
    contiguous = order == AxisOrder::XYZ;
  }

  // Writes `value` at walk positions [first, first + count).
  template <class T>
  void fill(BlockVolume& volume, T* grid, std::uint64_t first, std::uint64_t count, T value) const {
    if (contiguous) {
      // Marked as a whole by the caller: fills come in increasing order.
      fill_indices(grid + first, count, value);
      return;
    }
    std::uint64_t f = first % size_fast;
    const std::uint64_t rest = first / size_fast;
    std::uint64_t m = rest % size_mid;
    std::uint64_t s = rest / size_mid;
    while (count > 0) {
      const std::uint64_t n = std::min(count, size_fast - f);
      const std::uint64_t at = s * step_slow + m * step_mid + f * step_fast;
      if (step_fast == 1) {
        fill_indices(grid + at, n, value);
        volume.mark_range(at, at + n);
      } else {
        for (std::uint64_t j = 0; j < n; ++j) {
          grid[at + j * step_fast] = value;
          volume.mark(at + j * step_fast);
        }
      }
      count -= n;
      f = 0;
      if (++m == size_mid) {
        m = 0;
        ++s;
      }
    }
  }
};

}  // namespace

void TRQSchematicInputStream::resync_walk() {
  // Puts the walk of `read` back at position number `cursor_`.
  walk_.emplace(*boundary_, *axis_order_);
  std::uint64_t skip = std::min(cursor_, walk_volume_);
  while (skip > 0) {
    const std::uint64_t step = std::min<std::uint64_t>(skip, 0xFFFFFFFFu);
    (void)walk_->nth(static_cast<std::uint32_t>(step - 1));
    skip -= step;
  }
}

Result<void> TRQSchematicInputStream::fill_volume(BlockVolume& volume,
                                                  const VolumeOptions& options) {
  if (!header_read_) TESSRA_TRY(read_header());
  if (!boundary_) return fail("TRQ: Missing boundary");
  if (!axis_order_) return fail("TRQ: Missing axis order");
  auto filled = fill_runs(volume, options);
  resync_walk();
  if (!filled) return filled;
  return volume.finish(options);
}

// The state of one `fill_volume`: the reader's own position and current run
// are read and moved on in place, and handed back to `read` on the way out.
class TRQSchematicInputStream::VolumeFill {
 public:
  VolumeFill(TRQSchematicInputStream& in, BlockVolume& volume, const VolumeOptions& options)
      : in_(in),
        volume_(volume),
        options_(options),
        box_(walked_box(*in.boundary_)),
        layout_(*in.axis_order_, box_),
        in_order_(layout_.contiguous),
        index_of_entry_(in.palette_.size(), kNone),
        first_cursor_(in.cursor_) {}

  [[nodiscard]] Result<void> run() {
    TESSRA_TRY(volume_.check_size(box_, options_));
    // In `XYZ` order the stream meets positions in the volume's own order, so
    // final indices can be written at once.
    if (in_order_) volume_.set_in_order();
    resume_run();
    return leave(fill());
  }

 private:
  // Per palette entry: its volume index (given at its first run) or air, so
  // a run costs no lookup by name.
  static constexpr std::uint32_t kNone = 0xFFFFFFFF;
  static constexpr std::uint32_t kAir = 0xFFFFFFFE;
  // In `XYZ` order runs fill the volume from its start: the part a run is
  // about to reach is asked for in huge pages while what came before was
  // dense enough (a quarter of it filled, past the first 16 Mi elements),
  // so single blocks placed far apart still cost small pages.
  // The advice reaches a few chunks past the run, so that the pages are
  // made resident on another thread before the runs get there.
  static constexpr std::uint64_t kAdviseChunk = std::uint64_t{1} << 20;
  static constexpr std::uint64_t kFreeAdvice = 16 * kAdviseChunk;
  static constexpr std::uint64_t kAdviseLead = 4 * kAdviseChunk;

  // The box as the walk covers it: cut where coordinates would pass the
  // largest 32-bit value, so every position of the walk has its element.
  static Boundary walked_box(const Boundary& b) noexcept {
    return Boundary{b.min_x,
                    b.min_y,
                    b.min_z,
                    static_cast<std::int32_t>(walk_extent(b.min_x, b.d_x)),
                    static_cast<std::int32_t>(walk_extent(b.min_y, b.d_y)),
                    static_cast<std::int32_t>(walk_extent(b.min_z, b.d_z))};
  }

  [[nodiscard]] bool run_pending() const noexcept {
    return in_.run_remaining_ > 0 || in_.endless_run_;
  }

  // Commands until the stream ends, then the volume allocated if no run did.
  [[gnu::always_inline]] Result<void> fill() {
    for (;;) {
      if (!run_pending()) {
        TESSRA_TRY_ASSIGN(const bool progressed, take_buffered());
        if (progressed) continue;
        TESSRA_TRY_ASSIGN(const bool more, take_command());
        if (!more) break;
        continue;
      }
      TESSRA_TRY(fill_run());
    }
    if (!volume_.allocated()) TESSRA_TRY(volume_.allocate(box_, options_));
    return {};
  }

  [[gnu::always_inline]] std::uint32_t volume_index(std::size_t entry) {
    if (entry >= index_of_entry_.size()) index_of_entry_.resize(in_.palette_.size(), kNone);
    std::uint32_t& index = index_of_entry_[entry];
    if (index == kNone) {
      const StateRef& state = in_.palette_[entry];
      index = state->is_air() ? kAir
              : in_order_     ? volume_.intern_in_order(state)
                              : volume_.add_entry(state);
    }
    return index;
  }

  // A run begun by `read` shares its entry's state object.
  void resume_run() {
    if (!run_pending()) return;
    for (std::size_t k = 0; k < in_.palette_.size(); ++k) {
      if (in_.palette_[k].get() == in_.current_state_.get()) current_ = volume_index(k);
    }
  }

  // Asks for the pages up to `end` (and a lead past it) ahead of the runs.
  void advise(std::uint64_t end) {
    if (!layout_.contiguous || end <= advised_end_) return;
    const std::uint64_t from = std::max(advised_end_, in_.cursor_ / kAdviseChunk * kAdviseChunk);
    const std::uint64_t to = (end + kAdviseChunk - 1) / kAdviseChunk * kAdviseChunk;
    advised_end_ = to;
    if (advised_ > kFreeAdvice && handed_ * 4 < advised_) return;
    const std::uint64_t ahead = std::min(to + kAdviseLead, in_.walk_volume_);
    if (ahead > std::max(from, dense_end_)) volume_.expect_dense(std::max(from, dense_end_), ahead);
    dense_end_ = std::max(dense_end_, ahead);
    advised_ += to - from;
  }

  void mark_filled() {
    if (layout_.contiguous && volume_.allocated()) volume_.mark_range(first_cursor_, in_.cursor_);
  }

  Result<void> leave(Result<void> outcome) {
    mark_filled();
    if (entry_changed_) {
      in_.current_state_ = in_.palette_[current_entry_];
      in_.current_is_air_ = current_ == kAir;
    }
    if (!outcome) volume_.set_blocks_before_failure(handed_);
    return outcome;
  }

  void took_entry(std::size_t entry, std::uint32_t index) {
    current_entry_ = entry;
    entry_changed_ = true;
    current_ = index;
  }

  // The common commands (a single position or a run of a defined entry,
  // inside the box) decoded in place from the buffered bytes. Anything else,
  // and the last bytes of each buffer, take the general way of
  // `take_command`. True when it took any command.
  [[gnu::always_inline]] Result<bool> take_buffered() {
    BufferedReader& source = *in_.source_;
    const std::span<const std::byte> buffered = source.buffered();
    const auto* const q_begin = reinterpret_cast<const std::uint8_t*>(buffered.data());
    const auto* const q_end = q_begin + buffered.size();
    const std::uint8_t* q = q_begin;
    bool stop = false;
    // Definitions leave this loop, so the palette keeps its size inside it.
    const std::size_t entries = in_.palette_.size();
    index_of_entry_.resize(entries, kNone);
    const std::uint32_t* const known = index_of_entry_.data();
    // Eight positions of slack at the box's end for the stores past a run.
    const std::uint64_t fill_end = std::min(in_.walk_volume_, volume_.size());
    const std::uint64_t slack_end = fill_end > 8 ? fill_end - 8 : 0;
    while (q_end - q >= 2 * static_cast<std::ptrdiff_t>(kMaxVarIntBytes)) {
      if (layout_.contiguous && volume_.allocated() && !volume_.wide()) {
        q = take_narrow_runs(q, q_end, known, entries, slack_end);
        if (q_end - q < 2 * static_cast<std::ptrdiff_t>(kMaxVarIntBytes)) break;
      }
      const std::uint8_t* const command_start = q;
      if (!take_one_in_place(q, known, entries) || stop_for_poll(stop)) {
        if (!stop) q = command_start;
        break;
      }
    }
    source.consume(static_cast<std::size_t>(q - q_begin));
    if (stop) return fail(kInterrupted);
    return q != q_begin;
  }

  // The narrow loop (`NarrowRuns`) from `q`, while it may go on: up to the
  // box's end less the slack, the next poll and the pages advised.
  [[gnu::always_inline]] const std::uint8_t* take_narrow_runs(const std::uint8_t* q,
                                                              const std::uint8_t* q_end,
                                                              const std::uint32_t* known,
                                                              std::size_t entries,
                                                              std::uint64_t slack_end) {
    const std::uint64_t cursor = in_.cursor_;
    const std::uint64_t next_poll =
        since_poll_ >= kVolumePollInterval ? cursor : cursor + (kVolumePollInterval - since_poll_);
    NarrowRuns runs{volume_.data16(), known, entries, cursor,
                    std::min({slack_end, next_poll, advised_end_})};
    if (runs.cursor >= runs.stop_at) return q;
    q = runs.run(q, q_end);
    std::memset(volume_.data16() + runs.cursor, 0, 16);
    if (runs.commands > 0) {
      since_poll_ += (runs.cursor - cursor) + runs.commands;
      in_.cursor_ = runs.cursor;
      handed_ += runs.handed;
      took_entry(runs.last_entry, known[runs.last_entry]);
    }
    return q;
  }

  // One command decoded at `q`, if it is a single position or a short run
  // of a known entry inside the box; false (with `q` moved) otherwise.
  [[gnu::always_inline]] bool take_one_in_place(const std::uint8_t*& q, const std::uint32_t* known,
                                                std::size_t entries) {
    std::uint32_t c = 0;
    std::uint32_t length = 1;
    if (!var_int_in_place(q, c) || c < kTrqFirstId ||
        ((c & 1) != 0 && !var_int_in_place(q, length))) {
      return false;
    }
    const std::uint32_t id = c & ~std::uint32_t{1};
    const std::size_t k = (id - kTrqFirstId) / 2;
    // Unknown ids, negative lengths and runs past the box fail or end the
    // stream: the general way reports them. It also fills long runs in
    // pieces, with polls between.
    if (k >= entries || static_cast<std::int32_t>(length) < 0 ||
        length > in_.walk_volume_ - in_.cursor_ || length > kVolumePollInterval) {
      return false;
    }
    const std::uint32_t index = known[k] != kNone ? known[k] : volume_index(k);
    if (index != kAir && length > 0) {
      if (!volume_.allocated() || (index >= BlockVolume::kNarrowPaletteLimit && !volume_.wide()))
        return false;
      if (in_.cursor_ + length > advised_end_) advise(in_.cursor_ + length);
      fill_piece(in_.cursor_, length, index);
      handed_ += length;
    }
    took_entry(k, index);
    in_.cursor_ += length;
    since_poll_ += length + 1;
    return true;
  }

  // Polls once a poll interval has passed; `stop` when asked to.
  [[gnu::always_inline]] bool stop_for_poll(bool& stop) {
    if (since_poll_ < kVolumePollInterval) return false;
    since_poll_ = 0;
    stop = !options_.poll();
    return stop;
  }

  [[gnu::always_inline]] void fill_piece(std::uint64_t first, std::uint64_t count,
                                         std::uint32_t index) {
    if (volume_.wide()) {
      layout_.fill(volume_, volume_.data32(), first, count, index);
    } else {
      layout_.fill(volume_, volume_.data16(), first, count, static_cast<std::uint16_t>(index));
    }
  }

  // The general way: one command through the buffered reader, with every
  // failure and the end of the stream; false at the end.
  Result<bool> take_command() {
    TRQSchematicInputStream& in = in_;
    TESSRA_TRY_ASSIGN(const auto command, next_var_int<true>(*in.source_));
    if (!command) return false;
    const std::int32_t c = *command;
    if (c == kTrqDefine) {
      TESSRA_TRY(in.read_var_int());
      TESSRA_TRY_ASSIGN(const std::string text, in.read_string());
      auto state = BlockState::from_stored_text(text);
      if (!state) return fail("TRQ: Parse error: " + state.error().message);
      TESSRA_TRY(in.add_entry(std::move(*state)));
      return true;
    }
    if (c == kTrqDefineByDifference) {
      TESSRA_TRY_ASSIGN(const std::int32_t ref, in.read_var_int());
      TESSRA_TRY_ASSIGN(const std::string diff, in.read_string());
      const StateRef* reference = in.entry(ref);
      if (reference == nullptr) return fail("TRQ: Missing Ref ID " + std::to_string(ref));
      auto state = BlockState::update(**reference, diff);
      if (!state) return fail("TRQ: Diff error: " + state.error().message);
      TESSRA_TRY(in.add_entry(std::move(*state)));
      return true;
    }
    std::int32_t id = c;
    std::int32_t length = 1;
    if ((c & 1) != 0) {
      id = c - 1;
      TESSRA_TRY_ASSIGN(const auto n, next_var_int<false>(*in.source_));
      length = *n;
    }
    if (in.entry(id) == nullptr) return fail("TRQ: Unknown Palette ID " + std::to_string(id));
    const auto k = static_cast<std::size_t>((id - kTrqFirstId) / 2);
    took_entry(k, volume_index(k));
    in.endless_run_ = length < 0;
    in.run_remaining_ = length < 0 ? 0 : static_cast<std::uint64_t>(length);
    return true;
  }

  // The current run: its positions, or as many as the walk has left.
  Result<void> fill_run() {
    TRQSchematicInputStream& in = in_;
    const std::uint64_t left = in.walk_volume_ - in.cursor_;
    const bool runs_out = in.endless_run_ || in.run_remaining_ > left;
    const std::uint64_t n = runs_out ? left : in.run_remaining_;
    if (current_ != kAir && n > 0) {
      if (!volume_.allocated()) TESSRA_TRY(volume_.allocate(box_, options_));
      if (current_ >= BlockVolume::kNarrowPaletteLimit && !volume_.wide()) {
        mark_filled();
        volume_.widen();
      }
      // Long runs go in pieces, so a stop request is seen within one.
      for (std::uint64_t done = 0; done < n;) {
        const std::uint64_t piece = std::min(n - done, kVolumePollInterval);
        advise(in.cursor_ + done + piece);
        fill_piece(in.cursor_ + done, piece, current_);
        done += piece;
        handed_ += piece;
        if ((since_poll_ += piece) >= kVolumePollInterval) {
          since_poll_ = 0;
          if (auto go = options_.poll(); !go) {
            in.cursor_ += done;
            if (!in.endless_run_) in.run_remaining_ -= std::min(in.run_remaining_, done);
            return go;
          }
        }
      }
    }
    in.cursor_ += n;
    if (runs_out) {
      if (!in.endless_run_) in.run_remaining_ -= n;
      return std::unexpected(in.ran_out());
    }
    in.run_remaining_ = 0;
    if (++since_poll_ >= kVolumePollInterval) {
      since_poll_ = 0;
      TESSRA_TRY(options_.poll());
    }
    return {};
  }

  TRQSchematicInputStream& in_;
  BlockVolume& volume_;
  const VolumeOptions& options_;
  const Boundary box_;
  const RunLayout layout_;
  const bool in_order_;
  std::vector<std::uint32_t> index_of_entry_;
  // The current run's entry and volume index.
  std::uint32_t current_ = kAir;
  std::size_t current_entry_ = 0;
  bool entry_changed_ = false;
  std::uint64_t handed_ = 0;  // blocks `read` would have handed out
  std::uint64_t advised_end_ = 0;
  std::uint64_t dense_end_ = 0;  // how far `expect_dense` was asked
  std::uint64_t advised_ = 0;
  std::uint64_t since_poll_ = 0;
  const std::uint64_t first_cursor_;
};

Result<void> TRQSchematicInputStream::fill_runs(BlockVolume& volume, const VolumeOptions& options) {
  VolumeFill fill(*this, volume, options);
  return fill.run();
}

}  // namespace tessra
