#include "formats/trq/trq_reader.hpp"

#include <algorithm>
#include <cstring>
#include <cstdio>
#include <limits>

#include "common/utf8.hpp"
#include "io/varint.hpp"
#include "formats/trq/trq_writer.hpp"

namespace tessra {

namespace {

constexpr const char* kVarIntTooBig = "TRQ: VarInt too big";
constexpr const char* kVarLongTooBig = "TRQ: VarLong too big";

// A difference may add 256 properties to its reference and an empty one
// copies it in three bytes, so without a bound a stream of a few megabytes
// could ask for many gigabytes of palette. Real files hold far fewer
// distinct states than the 40,000 the tests read well inside this bound.
constexpr std::uint64_t kMaxPaletteBytes = std::uint64_t{64} << 20;

std::uint64_t palette_footprint(const BlockState& state) noexcept {
  std::uint64_t n = sizeof(BlockState) + sizeof(StateRef) + state.name().size();
  for (const auto& [key, value] : state.properties())
    n += sizeof(BlockState::Property) + key.size() + value.size();
  return n;
}

// A declared string length is believed only as far as bytes really arrive:
// the buffer grows by at most this much per step.
constexpr std::size_t kStringChunk = 64 * 1024;

std::string hex_upper(std::uint64_t v) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%llX", static_cast<unsigned long long>(v));
  return buf;
}

// Positions a walk really visits on one axis: none for a size of 0 or below,
// and never past the largest 32-bit coordinate.
std::uint64_t walk_extent(std::int32_t min, std::int32_t size) noexcept {
  if (size <= 0) return 0;
  const std::int64_t room = static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::max()) - min + 1;
  return static_cast<std::uint64_t>(std::min<std::int64_t>(size, room));
}

std::uint64_t walk_volume(const Boundary& b) noexcept {
  __extension__ using UWide = unsigned __int128;
  const UWide v = static_cast<UWide>(walk_extent(b.min_x, b.d_x)) * walk_extent(b.min_y, b.d_y) *
                  walk_extent(b.min_z, b.d_z);
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  return v > kMax ? kMax : static_cast<std::uint64_t>(v);
}

std::int32_t wrapping_size(std::int32_t min, std::int32_t max) noexcept {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(max) - static_cast<std::uint32_t>(min) + 1u);
}

}  // namespace

TRQSchematicInputStream::TRQSchematicInputStream(std::unique_ptr<BufferedReader> source)
    : source_(std::move(source)) {}

Result<std::int32_t> TRQSchematicInputStream::read_var_int() { return tessra::read_var_int(*source_, kVarIntTooBig); }

Result<std::string> TRQSchematicInputStream::read_string() {
  TESSRA_TRY_ASSIGN(const std::int32_t length, read_var_int());
  if (length < 0) return fail("Negative string length");
  std::string text;
  const auto total = static_cast<std::size_t>(length);
  while (text.size() < total) {
    const std::size_t done = text.size();
    const std::size_t step = std::min(kStringChunk, total - done);
    text.resize(done + step);
    TESSRA_TRY(source_->read_exact(std::as_writable_bytes(std::span(text.data() + done, step))));
  }
  if (auto bad = first_invalid_utf8(text)) {
    return fail("invalid UTF-8 sequence at byte " + std::to_string(*bad) + " of a " + std::to_string(total) +
                "-byte string");
  }
  return text;
}

Result<AxisOrder> TRQSchematicInputStream::read_axis_order() {
  TESSRA_TRY_ASSIGN(const int b, source_->read_byte());
  if (b < 0) return fail(kUnexpectedEnd);
  auto order = axis_order_from_code(static_cast<std::uint8_t>(b));
  if (!order) return fail("TRQ: Invalid AxisOrder " + std::to_string(b));
  return *order;
}

Result<void> TRQSchematicInputStream::read_header() {
  if (header_read_) return fail("TRQ: Header already read");
  TESSRA_TRY_ASSIGN(const std::int64_t magic, read_var_long(*source_, kVarLongTooBig));
  if (magic != kTrqMagic) {
    return fail("TRQ: Invalid magic number. Expected 0x" + hex_upper(static_cast<std::uint64_t>(kTrqMagic)) +
                ", got 0x" + hex_upper(static_cast<std::uint64_t>(magic)));
  }
  TESSRA_TRY_ASSIGN(const std::int32_t version, read_var_int());
  if (version != kTrqVersion) {
    return fail("TRQ: Unsupported version. Expected " + std::to_string(kTrqVersion) + ", got " +
                std::to_string(version));
  }
  std::int32_t v[6];
  for (auto& field : v) {
    TESSRA_TRY_ASSIGN(field, read_var_int());
  }
  TESSRA_TRY_ASSIGN(const AxisOrder order, read_axis_order());

  // A size below 0 (max more than one below min) is kept as read: such a box
  // holds no position, so its walk is empty.
  const Boundary box{v[0], v[1], v[2], wrapping_size(v[0], v[3]), wrapping_size(v[1], v[4]),
                    wrapping_size(v[2], v[5])};
  // Refused as the writer refuses it: runs cannot number such a box, and an
  // endless run over it would hand out blocks for hours.
  TESSRA_TRY(check_trq_box(box));
  boundary_ = box;
  axis_order_ = order;
  walk_.emplace(*boundary_, order);  // the walk refers to the member
  walk_volume_ = walk_volume(box);
  switch (order) {
    case AxisOrder::YZX:
    case AxisOrder::ZYX:
      fast_axis_ = 0;
      fast_end_ = static_cast<std::int64_t>(box.min_x) + static_cast<std::int64_t>(walk_extent(box.min_x, box.d_x));
      break;
    case AxisOrder::XZY:
    case AxisOrder::ZXY:
      fast_axis_ = 1;
      fast_end_ = static_cast<std::int64_t>(box.min_y) + static_cast<std::int64_t>(walk_extent(box.min_y, box.d_y));
      break;
    case AxisOrder::XYZ:
    case AxisOrder::YXZ:
      fast_axis_ = 2;
      fast_end_ = static_cast<std::int64_t>(box.min_z) + static_cast<std::int64_t>(walk_extent(box.min_z, box.d_z));
      break;
  }
  header_read_ = true;
  return {};
}

Result<std::optional<Boundary>> TRQSchematicInputStream::boundary() {
  if (!header_read_) TESSRA_TRY(read_header());
  return boundary_;
}

const StateRef* TRQSchematicInputStream::entry(std::int32_t id) const noexcept {
  if (id < 2 || (id & 1) != 0) return nullptr;
  const auto k = static_cast<std::size_t>((id - 2) / 2);
  return k < palette_.size() ? &palette_[k] : nullptr;
}

Result<void> TRQSchematicInputStream::add_entry(StateRef state) {
  const std::uint64_t bytes = palette_footprint(*state);
  if (bytes > kMaxPaletteBytes - palette_bytes_) {
    return fail("TRQ: Palette too large: its block states take more than " +
                std::to_string(kMaxPaletteBytes >> 20) + " MiB");
  }
  palette_bytes_ += bytes;
  palette_.push_back(std::move(state));
  return {};
}

Error TRQSchematicInputStream::ran_out() const {
  return Error{"TRQ: Ran out of positions in boundary after reading " + std::to_string(cursor_) + " blocks"};
}

ReadResult TRQSchematicInputStream::read(std::vector<Block>& blocks, std::size_t limit) {
  if (!header_read_) TESSRA_TRY(read_header());
  if (!boundary_) return fail("TRQ: Missing boundary");
  if (!axis_order_) return fail("TRQ: Missing axis order");
  if (limit == 0) return std::optional<std::size_t>(0);

  std::size_t appended = 0;
  for (;;) {
    if (run_remaining_ == 0 && !endless_run_) {
      // Only a clean end right before a command ends the stream: a failing
      // source or a command cut short is reported, so a truncated input is
      // never taken for a shorter valid one.
      TESSRA_TRY_ASSIGN(const auto command, read_var_int_or_end(*source_, kVarIntTooBig));
      if (!command) {
        if (appended == 0) return ReadResult(kEndOfStream);
        return std::optional<std::size_t>(appended);
      }
      const std::int32_t c = *command;
      if (c == 0) {
        TESSRA_TRY(read_var_int());
        TESSRA_TRY_ASSIGN(const std::string text, read_string());
        auto state = BlockState::from_string(text);
        if (!state) return fail("TRQ: Parse error: " + state.error().message);
        TESSRA_TRY(add_entry(std::move(*state)));
        continue;
      }
      if (c == 1) {
        TESSRA_TRY_ASSIGN(const std::int32_t ref, read_var_int());
        TESSRA_TRY_ASSIGN(const std::string diff, read_string());
        const StateRef* reference = entry(ref);
        if (reference == nullptr) return fail("TRQ: Missing Ref ID " + std::to_string(ref));
        auto state = BlockState::update(**reference, diff);
        if (!state) return fail("TRQ: Diff error: " + state.error().message);
        TESSRA_TRY(add_entry(std::move(*state)));
        continue;
      }
      std::int32_t id = c;
      std::int32_t length = 1;
      if ((c & 1) != 0) {
        id = c - 1;
        TESSRA_TRY_ASSIGN(length, read_var_int());
      }
      const StateRef* state = entry(id);
      if (state == nullptr) return fail("TRQ: Unknown Palette ID " + std::to_string(id));
      current_state_ = *state;
      current_is_air_ = (*state)->is_air();
      endless_run_ = length < 0;
      run_remaining_ = length < 0 ? 0 : static_cast<std::uint64_t>(length);
      continue;
    }

    const std::uint64_t left = walk_volume_ - cursor_;
    if (current_is_air_) {
      // Air is consumed but never handed out, so the whole run is skipped in
      // one constant-time jump, whatever the caller's limit.
      if (endless_run_ || run_remaining_ > left) {
        cursor_ = walk_volume_;
        if (!endless_run_) run_remaining_ -= left;
        return std::unexpected(ran_out());
      }
      // A finite run is below 2^31, so the skip fits one step.
      if (run_remaining_ < left) (void)walk_->nth(static_cast<std::uint32_t>(run_remaining_ - 1));
      cursor_ += run_remaining_;
      run_remaining_ = 0;
      continue;
    }

    const std::uint64_t want = limit - appended;
    const std::uint64_t k = endless_run_ ? want : std::min<std::uint64_t>(run_remaining_, want);
    std::uint64_t done = 0;
    while (done < k) {
      std::optional<BlockPosition> first;
      if (cursor_ < walk_volume_) first = walk_->next();
      if (!first) {
        if (!endless_run_) run_remaining_ -= done;
        appended += done;
        return std::unexpected(ran_out());
      }
      // The rest of the row along the fastest axis follows by counting up one
      // coordinate; the walk then jumps past the row's part in one skip.
      BlockPosition p = *first;
      std::int32_t& fast = fast_axis_ == 0 ? p.x : fast_axis_ == 1 ? p.y : p.z;
      const std::uint64_t count = std::min<std::uint64_t>(k - done, static_cast<std::uint64_t>(fast_end_ - fast));
      blocks.push_back(Block{p, current_state_});
      for (std::uint64_t i = 1; i < count; ++i) {
        ++fast;
        blocks.push_back(Block{p, current_state_});
      }
      // A row is shorter than 2^31 positions, so the skip fits one step.
      if (count > 1) (void)walk_->nth(static_cast<std::uint32_t>(count - 2));
      cursor_ += count;
      done += count;
    }
    if (!endless_run_) run_remaining_ -= k;
    appended += k;
    if (appended == limit) return std::optional<std::size_t>(appended);
  }
}

// ---------------------------------------------------------------------------
// Direct path into a block volume: the commands of `read`, with each run
// written into the volume's indices instead of handed out block by block.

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
      if (u & 0x80) return fail(kVarIntTooBig);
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
inline void fill_indices(std::uint32_t* p, std::uint64_t n, std::uint32_t v) noexcept { std::fill_n(p, n, v); }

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
    const std::uint64_t size[3] = {static_cast<std::uint64_t>(box.d_x), static_cast<std::uint64_t>(box.d_y),
                                   static_cast<std::uint64_t>(box.d_z)};
    const std::uint64_t step[3] = {size[1] * size[2], size[2], 1};
    int slow = 0, mid = 1, fast = 2;
    switch (order) {
      case AxisOrder::XYZ: slow = 0, mid = 1, fast = 2; break;
      case AxisOrder::XZY: slow = 0, mid = 2, fast = 1; break;
      case AxisOrder::YXZ: slow = 1, mid = 0, fast = 2; break;
      case AxisOrder::YZX: slow = 1, mid = 2, fast = 0; break;
      case AxisOrder::ZXY: slow = 2, mid = 0, fast = 1; break;
      case AxisOrder::ZYX: slow = 2, mid = 1, fast = 0; break;
    }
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

Result<void> TRQSchematicInputStream::fill_volume(BlockVolume& volume, const VolumeOptions& options) {
  if (!header_read_) TESSRA_TRY(read_header());
  if (!boundary_) return fail("TRQ: Missing boundary");
  if (!axis_order_) return fail("TRQ: Missing axis order");
  auto filled = fill_runs(volume, options);
  resync_walk();
  if (!filled) return filled;
  return volume.finish(options);
}

Result<void> TRQSchematicInputStream::fill_runs(BlockVolume& volume, const VolumeOptions& options) {
  const Boundary& b = *boundary_;
  // The box as the walk covers it: cut where coordinates would pass the
  // largest 32-bit value, so every position of the walk has its element.
  const Boundary box{b.min_x, b.min_y, b.min_z, static_cast<std::int32_t>(walk_extent(b.min_x, b.d_x)),
                     static_cast<std::int32_t>(walk_extent(b.min_y, b.d_y)),
                     static_cast<std::int32_t>(walk_extent(b.min_z, b.d_z))};
  TESSRA_TRY(volume.check_size(box, options));
  const RunLayout layout(*axis_order_, box);
  // In `XYZ` order the stream meets positions in the volume's own order, so
  // final indices can be written at once.
  const bool in_order = layout.contiguous;
  if (in_order) volume.set_in_order();

  // Per palette entry: its volume index (given at its first run) and whether
  // it is air, so a run costs no lookup by name.
  constexpr std::uint32_t kNone = 0xFFFFFFFF;
  constexpr std::uint32_t kAir = 0xFFFFFFFE;
  std::vector<std::uint32_t> index_of_entry(palette_.size(), kNone);
  auto volume_index = [&](std::size_t entry) {
    if (entry >= index_of_entry.size()) index_of_entry.resize(palette_.size(), kNone);
    std::uint32_t& index = index_of_entry[entry];
    if (index == kNone) {
      const StateRef& state = palette_[entry];
      index = state->is_air() ? kAir : in_order ? volume.intern_in_order(state) : volume.add_entry(state);
    }
    return index;
  };
  // The current run, kept here and handed back to `read` on the way out. A
  // run begun by `read` shares its entry's state object.
  std::uint32_t current = kAir;
  if (run_remaining_ > 0 || endless_run_) {
    for (std::size_t k = 0; k < palette_.size(); ++k) {
      if (palette_[k].get() == current_state_.get()) current = volume_index(k);
    }
  }
  std::size_t current_entry = 0;
  bool entry_changed = false;
  std::uint64_t handed = 0;  // blocks `read` would have handed out
  // In `XYZ` order runs fill the volume from its start: the part a run is
  // about to reach is asked for in huge pages while what came before was
  // dense enough (a quarter of it filled, past the first 16 Mi elements),
  // so single blocks placed far apart still cost small pages.
  // The advice reaches a few chunks past the run, so that the pages are
  // made resident on another thread before the runs get there.
  constexpr std::uint64_t kAdviseChunk = std::uint64_t{1} << 20;
  constexpr std::uint64_t kFreeAdvice = 16 * kAdviseChunk;
  constexpr std::uint64_t kAdviseLead = 4 * kAdviseChunk;
  std::uint64_t advised_end = 0;
  std::uint64_t dense_end = 0;  // how far `expect_dense` was asked
  std::uint64_t advised = 0;
  auto advise = [&](std::uint64_t end) {
    if (!layout.contiguous || end <= advised_end) return;
    const std::uint64_t from = std::max(advised_end, cursor_ / kAdviseChunk * kAdviseChunk);
    const std::uint64_t to = (end + kAdviseChunk - 1) / kAdviseChunk * kAdviseChunk;
    advised_end = to;
    if (advised > kFreeAdvice && handed * 4 < advised) return;
    const std::uint64_t ahead = std::min(to + kAdviseLead, walk_volume_);
    if (ahead > std::max(from, dense_end)) volume.expect_dense(std::max(from, dense_end), ahead);
    dense_end = std::max(dense_end, ahead);
    advised += to - from;
  };
  std::uint64_t since_poll = 0;
  const std::uint64_t first_cursor = cursor_;
  auto mark_filled = [&] {
    if (layout.contiguous && volume.allocated()) volume.mark_range(first_cursor, cursor_);
  };
  auto leave = [&](Result<void> outcome) -> Result<void> {
    mark_filled();
    if (entry_changed) {
      current_state_ = palette_[current_entry];
      current_is_air_ = current == kAir;
    }
    if (!outcome) volume.set_blocks_before_failure(handed);
    return outcome;
  };
  auto failed = [&](Error error) { return leave(std::unexpected(std::move(error))); };

  for (;;) {
    if (run_remaining_ == 0 && !endless_run_) {
      // The common commands (a single position or a run of a defined entry,
      // inside the box) decoded in place from the buffered bytes. Anything
      // else, and the last bytes of each buffer, take the general way below.
      const std::span<const std::byte> buffered = source_->buffered();
      const auto* const q_begin = reinterpret_cast<const std::uint8_t*>(buffered.data());
      const auto* const q_end = q_begin + buffered.size();
      const std::uint8_t* q = q_begin;
      bool stop = false;
      // Definitions leave this loop, so the palette keeps its size inside it.
      const std::size_t entries = palette_.size();
      index_of_entry.resize(entries, kNone);
      const std::uint32_t* const known = index_of_entry.data();
      // Eight positions of slack at the box's end for the stores past a run.
      const std::uint64_t fill_end = std::min(walk_volume_, volume.size());
      const std::uint64_t slack_end = fill_end > 8 ? fill_end - 8 : 0;
      while (q_end - q >= 2 * static_cast<std::ptrdiff_t>(kMaxVarIntBytes)) {
        if (layout.contiguous && volume.allocated() && !volume.wide()) {
          const std::uint64_t next_poll =
              since_poll >= kVolumePollInterval ? cursor_ : cursor_ + (kVolumePollInterval - since_poll);
          NarrowRuns runs{volume.data16(), known, entries, cursor_, std::min({slack_end, next_poll, advised_end})};
          if (runs.cursor < runs.stop_at) {
            q = runs.run(q, q_end);
            std::memset(volume.data16() + runs.cursor, 0, 16);
            if (runs.commands > 0) {
              since_poll += (runs.cursor - cursor_) + runs.commands;
              cursor_ = runs.cursor;
              handed += runs.handed;
              current_entry = runs.last_entry;
              current = known[current_entry];
              entry_changed = true;
            }
            if (q_end - q < 2 * static_cast<std::ptrdiff_t>(kMaxVarIntBytes)) break;
          }
        }
        const std::uint8_t* const command_start = q;
        std::uint32_t c = 0;
        std::uint32_t length = 1;
        if (!var_int_in_place(q, c) || c < 2 || ((c & 1) != 0 && !var_int_in_place(q, length))) {
          q = command_start;
          break;
        }
        const std::uint32_t id = c & ~std::uint32_t{1};
        const std::size_t k = (id - 2) / 2;
        // Unknown ids, negative lengths and runs past the box fail or end the
        // stream: the general way reports them. It also fills long runs in
        // pieces, with polls between.
        if (k >= entries || static_cast<std::int32_t>(length) < 0 || length > walk_volume_ - cursor_ ||
            length > kVolumePollInterval) {
          q = command_start;
          break;
        }
        const std::uint32_t index = known[k] != kNone ? known[k] : volume_index(k);
        if (index != kAir && length > 0) {
          if (!volume.allocated() || (index >= BlockVolume::kNarrowPaletteLimit && !volume.wide())) {
            q = command_start;
            break;
          }
          if (cursor_ + length > advised_end) advise(cursor_ + length);
          if (volume.wide()) {
            layout.fill(volume, volume.data32(), cursor_, length, index);
          } else {
            layout.fill(volume, volume.data16(), cursor_, length, static_cast<std::uint16_t>(index));
          }
          handed += length;
        }
        current_entry = k;
        entry_changed = true;
        current = index;
        cursor_ += length;
        if ((since_poll += length + 1) >= kVolumePollInterval) {
          since_poll = 0;
          if (!options.poll()) {
            stop = true;
            break;
          }
        }
      }
      source_->consume(static_cast<std::size_t>(q - q_begin));
      if (stop) return failed(Error{kInterrupted});
      if (q != q_begin) continue;
    }
    if (run_remaining_ == 0 && !endless_run_) {
      auto command = next_var_int<true>(*source_);
      if (!command) return failed(std::move(command.error()));
      if (!*command) break;
      const std::int32_t c = **command;
      if (c == 0) {
        if (auto ignored = read_var_int(); !ignored) return failed(std::move(ignored.error()));
        auto text = read_string();
        if (!text) return failed(std::move(text.error()));
        auto state = BlockState::from_string(*text);
        if (!state) return failed(Error{"TRQ: Parse error: " + state.error().message});
        if (auto added = add_entry(std::move(*state)); !added) return failed(std::move(added.error()));
        continue;
      }
      if (c == 1) {
        auto ref = read_var_int();
        if (!ref) return failed(std::move(ref.error()));
        auto diff = read_string();
        if (!diff) return failed(std::move(diff.error()));
        const StateRef* reference = entry(*ref);
        if (reference == nullptr) return failed(Error{"TRQ: Missing Ref ID " + std::to_string(*ref)});
        auto state = BlockState::update(**reference, *diff);
        if (!state) return failed(Error{"TRQ: Diff error: " + state.error().message});
        if (auto added = add_entry(std::move(*state)); !added) return failed(std::move(added.error()));
        continue;
      }
      std::int32_t id = c;
      std::int32_t length = 1;
      if ((c & 1) != 0) {
        id = c - 1;
        auto n = next_var_int<false>(*source_);
        if (!n) return failed(std::move(n.error()));
        length = **n;
      }
      if (entry(id) == nullptr) return failed(Error{"TRQ: Unknown Palette ID " + std::to_string(id)});
      current_entry = static_cast<std::size_t>((id - 2) / 2);
      entry_changed = true;
      current = volume_index(current_entry);
      endless_run_ = length < 0;
      run_remaining_ = length < 0 ? 0 : static_cast<std::uint64_t>(length);
      continue;
    }

    // A run: consume its positions, or as many as the walk has left.
    const std::uint64_t left = walk_volume_ - cursor_;
    const bool runs_out = endless_run_ || run_remaining_ > left;
    const std::uint64_t n = runs_out ? left : run_remaining_;
    if (current != kAir && n > 0) {
      if (!volume.allocated()) {
        if (auto made = volume.allocate(box, options); !made) return failed(std::move(made.error()));
      }
      if (current >= BlockVolume::kNarrowPaletteLimit && !volume.wide()) {
        mark_filled();
        volume.widen();
      }
      // Long runs go in pieces, so a stop request is seen within one.
      for (std::uint64_t done = 0; done < n;) {
        const std::uint64_t piece = std::min(n - done, kVolumePollInterval);
        advise(cursor_ + done + piece);
        if (volume.wide()) {
          layout.fill(volume, volume.data32(), cursor_ + done, piece, current);
        } else {
          layout.fill(volume, volume.data16(), cursor_ + done, piece, static_cast<std::uint16_t>(current));
        }
        done += piece;
        handed += piece;
        if ((since_poll += piece) >= kVolumePollInterval) {
          since_poll = 0;
          if (auto go = options.poll(); !go) {
            cursor_ += done;
            if (!endless_run_) run_remaining_ -= std::min(run_remaining_, done);
            return failed(std::move(go.error()));
          }
        }
      }
    }
    cursor_ += n;
    if (runs_out) {
      if (!endless_run_) run_remaining_ -= n;
      return failed(ran_out());
    }
    run_remaining_ = 0;
    if (++since_poll >= kVolumePollInterval) {
      since_poll = 0;
      if (auto go = options.poll(); !go) return failed(std::move(go.error()));
    }
  }
  if (!volume.allocated()) {
    if (auto made = volume.allocate(box, options); !made) return failed(std::move(made.error()));
  }
  return leave({});
}

}  // namespace tessra
