#include "formats/trq/trq_reader.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>

#include "common/utf8.hpp"
#include "formats/trq/trq_wire.hpp"
#include "io/varint.hpp"

namespace tessra {

namespace {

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

std::int32_t wrapping_size(std::int32_t min, std::int32_t max) noexcept {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(max) -
                                   static_cast<std::uint32_t>(min) + 1u);
}

}  // namespace

TRQSchematicInputStream::TRQSchematicInputStream(std::unique_ptr<BufferedReader> source)
    : source_(std::move(source)) {}

std::uint64_t TRQSchematicInputStream::walk_extent(std::int32_t min, std::int32_t size) noexcept {
  if (size <= 0) return 0;
  const std::int64_t room =
      static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::max()) - min + 1;
  return static_cast<std::uint64_t>(std::min<std::int64_t>(size, room));
}

std::uint64_t TRQSchematicInputStream::walk_volume(const Boundary& b) noexcept {
  return saturating_product(walk_extent(b.min_x, b.d_x), walk_extent(b.min_y, b.d_y),
                            walk_extent(b.min_z, b.d_z));
}

Result<std::int32_t> TRQSchematicInputStream::read_var_int() {
  return tessra::read_var_int(*source_, kTrqVarIntTooBig);
}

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
    return fail("invalid UTF-8 sequence at byte " + std::to_string(*bad) + " of a " +
                std::to_string(total) + "-byte string");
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
    return fail("TRQ: Invalid magic number. Expected 0x" +
                hex_upper(static_cast<std::uint64_t>(kTrqMagic)) + ", got 0x" +
                hex_upper(static_cast<std::uint64_t>(magic)));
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
  const Boundary box{v[0],
                     v[1],
                     v[2],
                     wrapping_size(v[0], v[3]),
                     wrapping_size(v[1], v[4]),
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
      fast_end_ = static_cast<std::int64_t>(box.min_x) +
                  static_cast<std::int64_t>(walk_extent(box.min_x, box.d_x));
      break;
    case AxisOrder::XZY:
    case AxisOrder::ZXY:
      fast_axis_ = 1;
      fast_end_ = static_cast<std::int64_t>(box.min_y) +
                  static_cast<std::int64_t>(walk_extent(box.min_y, box.d_y));
      break;
    case AxisOrder::XYZ:
    case AxisOrder::YXZ:
      fast_axis_ = 2;
      fast_end_ = static_cast<std::int64_t>(box.min_z) +
                  static_cast<std::int64_t>(walk_extent(box.min_z, box.d_z));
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
  // Held to the rules of every other format, and so are the states a
  // difference makes: a name without a namespace is in "minecraft".
  if (state->name().find(':') == std::string::npos) {
    auto named = BlockState::from_stored(state->name(), state->properties());
    if (!named) return fail("TRQ: " + named.error().message);
    state = std::move(*named);
  } else if (auto fine = BlockState::check_stored(*state); !fine) {
    return fail("TRQ: " + fine.error().message);
  }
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
  return Error{"TRQ: Ran out of positions in boundary after reading " + std::to_string(cursor_) +
               " blocks"};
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
      TESSRA_TRY_ASSIGN(const auto command, read_var_int_or_end(*source_, kTrqVarIntTooBig));
      if (!command) {
        if (appended == 0) return ReadResult(kEndOfStream);
        return std::optional<std::size_t>(appended);
      }
      const std::int32_t c = *command;
      if (c == kTrqDefine) {
        TESSRA_TRY(read_var_int());
        TESSRA_TRY_ASSIGN(const std::string text, read_string());
        auto state = BlockState::from_stored_text(text);
        if (!state) return fail("TRQ: Parse error: " + state.error().message);
        TESSRA_TRY(add_entry(std::move(*state)));
        continue;
      }
      if (c == kTrqDefineByDifference) {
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
      const std::uint64_t count =
          std::min<std::uint64_t>(k - done, static_cast<std::uint64_t>(fast_end_ - fast));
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

}  // namespace tessra
