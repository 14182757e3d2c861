#pragma once
// What every reader promises whatever its input: blocks inside the box, in
// the reader's walk order, never air, counts that match, a clean end, and
// error texts that are UTF-8. A broken promise aborts so libFuzzer reports it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/block_state.hpp"
#include "common/position.hpp"
#include "common/utf8.hpp"
#include "formats/registry.hpp"
#include "io/byte_io.hpp"
#include "io/memory.hpp"
#include "stream/block_volume.hpp"
#include "stream/stream.hpp"

namespace tessra::fuzz {

[[noreturn]] inline void violated(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "property violated: %s %.*s\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

inline void require(bool ok, const char* what, std::string_view detail = {}) {
  if (!ok) violated(what, detail);
}

/// Strict UTF-8: no overlong forms, surrogates or values above U+10FFFF.
inline bool is_utf8(std::string_view s) noexcept { return !first_invalid_utf8(s).has_value(); }

inline std::unique_ptr<BufferedReader> memory_reader(const std::uint8_t* data, std::size_t size) {
  return std::make_unique<BufferedReader>(
      MemorySource::from(std::as_bytes(std::span(reinterpret_cast<const char*>(data), size))));
}

/// The coordinates of `p` from the slowest axis of `order` to the fastest:
/// inside a box, the walk in `order` visits positions in the plain
/// lexicographic order of these keys.
inline std::array<std::int32_t, 3> walk_key(AxisOrder order, BlockPosition p) {
  switch (order) {
    case AxisOrder::XYZ:
      return {p.x, p.y, p.z};
    case AxisOrder::XZY:
      return {p.x, p.z, p.y};
    case AxisOrder::YXZ:
      return {p.y, p.x, p.z};
    case AxisOrder::YZX:
      return {p.y, p.z, p.x};
    case AxisOrder::ZXY:
      return {p.z, p.x, p.y};
    case AxisOrder::ZYX:
      return {p.z, p.y, p.x};
  }
  return {p.x, p.y, p.z};
}

struct PositionHash {
  std::size_t operator()(const BlockPosition& p) const noexcept {
    std::uint64_t h = static_cast<std::uint32_t>(p.x) * 0x9E3779B97F4A7C15ULL;
    h ^= static_cast<std::uint32_t>(p.y) * 0xC2B2AE3D27D4EB4FULL;
    h ^= static_cast<std::uint32_t>(p.z) * 0x165667B19E3779F9ULL;
    return static_cast<std::size_t>(h ^ (h >> 29));
  }
};

struct DrainOptions {
  /// The order blocks must come out in; nothing when the reader's order is
  /// not known, and then only repeats are looked for.
  std::optional<AxisOrder> order;
  /// Ask for the box before the first block rather than after the last.
  bool boundary_first = false;
  /// Run-length formats can announce billions of blocks in a few bytes;
  /// handing them out is legitimate, so the harness stops after this many.
  std::size_t max_blocks = std::size_t{1} << 18;
};

/// Reads `reader` to its end or first error, checking each bulk.
inline void drain(SchematicInputStream& reader, const DrainOptions& options) {
  static constexpr std::size_t kLimits[] = {4096, 1, 333, 8192, 2};
  std::optional<Boundary> box;
  bool box_known = false;
  auto ask_boundary = [&]() -> bool {
    auto b = reader.boundary();
    if (!b) {
      require(is_utf8(b.error().message), "boundary error is not UTF-8", b.error().message);
      return false;
    }
    box = *b;
    box_known = true;
    return true;
  };
  if (options.boundary_first && !ask_boundary()) return;

  std::vector<Block> blocks;
  std::unordered_set<BlockPosition, PositionHash> seen;
  std::optional<std::array<std::int32_t, 3>> last_key;
  const BlockState* last_checked = nullptr;
  std::size_t total = 0;
  std::size_t calls = 0;
  std::size_t idle = 0;
  for (;;) {
    const std::size_t limit = kLimits[calls++ % std::size(kLimits)];
    blocks.clear();
    ReadResult r = reader.read(blocks, limit);
    if (!r) {
      require(is_utf8(r.error().message), "read error is not UTF-8", r.error().message);
      return;
    }
    if (!*r) {
      require(blocks.empty(), "the end mark came with blocks");
      // Past the end nothing more comes out.
      blocks.clear();
      ReadResult again = reader.read(blocks, 4096);
      require(blocks.empty() && (!again || !*again || **again == 0), "blocks after the end mark");
      break;
    }
    const std::size_t count = **r;
    require(count == blocks.size(), "reported count differs from blocks appended");
    require(count <= limit, "more blocks than the limit");
    if (count == 0) {
      // A reader that keeps answering 0 would make every caller spin.
      require(++idle < 10000, "read keeps returning 0 without ending");
      continue;
    }
    idle = 0;
    if (!box_known) {
      require(ask_boundary(), "boundary fails after blocks were handed out");
    }
    require(box.has_value(), "blocks without a boundary");
    for (const Block& block : blocks) {
      // Details are formatted only on failure: this loop runs for every block.
      if (!block.state) violated("block without a state");
      if (block.state->is_air()) violated("air handed out", block.state->name());
      // Every state read prints as text that reads back as itself.
      if (block.state.get() != last_checked) {
        if (auto fine = BlockState::check_stored(*block.state); !fine)
          violated("a state that would not read back", fine.error().message);
        last_checked = block.state.get();
      }
      if (!box->contains(block.position))
        violated("block outside the boundary", block.position.to_string());
      if (options.order) {
        const auto key = walk_key(*options.order, block.position);
        if (last_key && key <= *last_key) {
          violated("blocks out of walk order or repeated", block.position.to_string());
        }
        last_key = key;
      } else if (!seen.insert(block.position).second) {
        violated("position handed out twice", block.position.to_string());
      }
    }
    total += count;
    require(total <= box->volume(), "more blocks than the boundary holds");
    if (total >= options.max_blocks) return;
  }
  if (!box_known) (void)ask_boundary();
}

/// Reads the input twice, block by block and as a volume (`make` gives a fresh
/// reader over it each time): the volume holds exactly the blocks read, each
/// at its position with the same text, or fails with the message the block
/// stream failed with. Boxes too large for a small volume, and inputs of
/// more blocks than are worth comparing, are passed over.
template <class Make>
void check_volume(Make&& make) {
  constexpr std::uint64_t kMaxPositions = std::uint64_t{1} << 22;
  constexpr std::size_t kMaxBlocks = std::size_t{1} << 18;
  std::vector<Block> blocks;
  std::optional<std::string> failure;
  {
    auto stream = make();
    for (;;) {
      ReadResult r = stream->read(blocks, 8192);
      if (!r) {
        failure = r.error().message;
        break;
      }
      if (!*r) break;
      if (blocks.size() > kMaxBlocks) return;
    }
  }
  VolumeOptions options;
  options.max_positions = kMaxPositions;
  auto reader = make();
  auto volume = reader->read_volume(options);
  if (!volume) {
    const std::string& message = volume.error().message;
    if (message.find("positions exceeds the limit of") != std::string::npos) return;
    if (!failure) violated("the volume fails where the blocks read", message);
    if (*failure != message)
      violated("the volume fails otherwise than the blocks", *failure + " | " + message);
    return;
  }
  if (failure) violated("the volume reads where the blocks fail", *failure);
  std::unordered_map<BlockPosition, std::string, PositionHash> expected;
  for (const Block& b : blocks) expected[b.position] = b.state->to_string();
  std::size_t found = 0;
  const auto& palette = volume->palette();
  volume->visit([&](const auto* grid) {
    for (std::uint64_t i = 0; i < volume->size(); ++i) {
      if (grid[i] == 0) continue;
      if (grid[i] >= palette.size()) violated("volume index outside its palette");
      const BlockPosition p = volume->position_of(i);
      const auto it = expected.find(p);
      if (it == expected.end()) violated("the volume holds a block not read", p.to_string());
      if (it->second != palette[grid[i]]->to_string())
        violated("the volume holds another state", p.to_string());
      ++found;
    }
  });
  if (found != expected.size()) violated("the volume misses blocks read");
}

/// The reader's extras: an error is UTF-8; what it holds has UTF-8 ids and
/// goes through every writer of the registry, the Sponge writer losing
/// nothing and the others dropping exactly what they report.
inline void check_extras(SchematicInputStream& reader) {
  auto extras = reader.extras();
  if (!extras) {
    require(is_utf8(extras.error().message), "extras error is not UTF-8", extras.error().message);
    return;
  }
  const SchematicExtras& x = **extras;
  for (const BlockEntity& be : x.block_entities)
    require(is_utf8(be.id), "block entity id is not UTF-8");
  for (const Entity& e : x.entities) require(is_utf8(e.id), "entity id is not UTF-8");
  const std::size_t total = x.block_entities.size() + x.entities.size();
  if (total == 0 || total > 4096) return;

  const Boundary box{0, 0, 0, 1, 1, 1};
  for (const FormatEntry& format : formats()) {
    if (format.make_writer == nullptr) continue;
    std::vector<std::optional<int>> versions(format.writer_versions.begin(),
                                             format.writer_versions.end());
    if (versions.empty()) versions.push_back(std::nullopt);
    for (const std::optional<int> version : versions) {
      std::vector<std::byte> out;
      auto writer =
          format.make_writer(std::make_unique<BufferedWriter>(std::make_unique<VectorSink>(out)),
                             WriterTarget{box, "fuzz", version});
      writer->set_extras(*extras);
      // Strings that grow when encoded again, or nesting the writer deepens,
      // may not fit; anything written must read back whole.
      if (!writer->complete()) continue;
      const DroppedExtras dropped = writer->dropped_extras();
      // A Sponge file holds whatever lies in a box at the origin.
      if (format.keyword == "sponge")
        require(!dropped.any(), "Sponge writer dropped from a box at the origin");
      auto back = format.make_reader(
          std::make_unique<BufferedReader>(std::make_unique<MemorySource>(std::move(out))));
      auto again = back->extras();
      require(again.has_value(), "extras do not read back",
              again ? format.label : again.error().message);
      require((*again)->block_entities.size() + dropped.block_entities == x.block_entities.size() &&
                  (*again)->entities.size() + dropped.entities == x.entities.size(),
              "extras read back other than written and dropped", format.label);
    }
  }
}

}  // namespace tessra::fuzz
