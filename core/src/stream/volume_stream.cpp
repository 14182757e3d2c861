// The volume operations every reader and writer has: filling a volume from
// the block stream, and writing one through `write`.

#include <algorithm>
#include <unordered_map>
#include <utility>
#include <vector>

#include "stream/block_volume.hpp"
#include "stream/stream.hpp"

namespace tessra {

namespace {

// Entries of a volume for the states of a block stream, one per distinct
// content; consecutive blocks mostly share one state object.
class EntryTable {
 public:
  // Holds a reference to the volume, which must outlive the table; every new entry is added to it
  // through add_entry.
  explicit EntryTable(BlockVolume& volume) : volume_(volume) {}

  std::uint32_t index_of(const StateRef& state) {
    if (state.get() == last_state_) return last_index_;
    // A placeholder is inserted first, so add_entry runs once per state equal under StateRefEq,
    // even when equal states arrive in different objects.
    const auto [it, added] = by_state_.try_emplace(state, 0);
    if (added) it->second = volume_.add_entry(state);
    // The cached address is the map's own key, which stays alive as long as the table does.
    last_state_ = it->first.get();
    last_index_ = it->second;
    return last_index_;
  }

 private:
  BlockVolume& volume_;
  std::unordered_map<StateRef, std::uint32_t, StateRefHash, StateRefEq> by_state_;
  const BlockState* last_state_ = nullptr;
  std::uint32_t last_index_ = 0;
};

Result<void> place(BlockVolume& volume, EntryTable& entries, const Block& block) {
  if (!volume.box().contains(block.position)) {
    return fail("Block at " + block.position.to_string() + " lies outside the boundary " +
                volume.box().to_string());
  }
  const std::uint32_t index = entries.index_of(block.state);
  // Widening happens before the write, so once an index reaches kNarrowPaletteLimit it goes to
  // data32 instead of being cast to 16 bits.
  if (index >= BlockVolume::kNarrowPaletteLimit && !volume.wide()) volume.widen();
  const std::uint64_t at = volume.index_of(block.position);
  if (volume.wide()) {
    volume.data32()[at] = index;
  } else {
    volume.data16()[at] = static_cast<std::uint16_t>(index);
  }
  volume.mark(at);
  return {};
}

// The smallest box that holds every block; the empty box for none.
Boundary box_of(const std::vector<Block>& blocks) {
  // No blocks give the empty box; otherwise the first block seeds a 1×1×1 box that each block then
  // expands.
  if (blocks.empty()) return Boundary{};
  Boundary box{
      blocks.front().position.x, blocks.front().position.y, blocks.front().position.z, 1, 1, 1};
  for (const Block& b : blocks) box = Boundary::expand_to_include(box, b.position);
  return box;
}

}  // namespace

Result<BlockVolume> SchematicInputStream::read_volume(const VolumeOptions& options) {
  BlockVolume volume;
  TESSRA_TRY(fill_volume(volume, options));
  return volume;
}

Result<void> SchematicInputStream::fill_volume(BlockVolume& volume, const VolumeOptions& options) {
  TESSRA_TRY_ASSIGN(const std::optional<Boundary> box, boundary());
  EntryTable entries(volume);
  std::vector<Block> batch;
  batch.reserve(kTransferBatch);
  // Blocks handed out by the reads that succeeded: a reader failing later
  // than its first full batch would have been the one detection settles on.
  std::uint64_t handed = 0;
  // Each read is preceded by options.poll(); on a read error the count handed out so far is stored
  // in the volume before the error is returned.
  auto next_batch = [&]() -> Result<bool> {
    batch.clear();
    TESSRA_TRY(options.poll());
    auto count = read(batch, kTransferBatch);
    if (!count) {
      volume.set_blocks_before_failure(handed);
      return std::unexpected(std::move(count.error()));
    }
    // Only the end mark stops; a count of 0 continues with an empty batch.
    if (!*count) return false;
    // Keeps only the reported blocks: a read that appended 10 but reported 7 leaves 7, and handed
    // grows by 7.
    batch.resize(std::min(**count, batch.size()));
    handed += batch.size();
    return true;
  };

  if (box) {
    TESSRA_TRY(volume.allocate(*box, options));
    for (;;) {
      TESSRA_TRY_ASSIGN(const bool more, next_batch());
      if (!more) break;
      for (const Block& block : batch) TESSRA_TRY(place(volume, entries, block));
    }
  } else {
    // Without a box the blocks must all be known before the array can be made.
    std::vector<Block> all;
    for (;;) {
      TESSRA_TRY_ASSIGN(const bool more, next_batch());
      if (!more) break;
      all.insert(all.end(), std::make_move_iterator(batch.begin()),
                 std::make_move_iterator(batch.end()));
    }
    // With no blocks at all, this allocates the empty box.
    TESSRA_TRY(volume.allocate(box_of(all), options));
    for (const Block& block : all) TESSRA_TRY(place(volume, entries, block));
  }
  return volume.finish(options);
}

Result<void> SchematicOutputStream::write_volume(const BlockVolume& volume,
                                                 const VolumeOptions& options) {
  // Palette entries by index; a null entry is skipped below, so it writes no block.
  const std::vector<StateRef> states = volume.block_states();
  const Boundary& box = volume.box();
  const auto d_y = static_cast<std::uint64_t>(box.d_y);
  const auto d_z = static_cast<std::uint64_t>(box.d_z);
  std::vector<Block> buffer;
  buffer.reserve(kTransferBatch);
  TESSRA_TRY(volume.visit([&](const auto* grid) -> Result<void> {
    std::uint64_t i = 0;
    std::uint64_t since_poll = 0;
    // i walks the grid linearly with z innermost, the same order the positions are built in, so
    // blocks reach write in x, then y, then z order.
    for (std::uint64_t x = 0; x < static_cast<std::uint64_t>(box.d_x); ++x) {
      for (std::uint64_t y = 0; y < d_y; ++y) {
        // since_poll grows by a whole row of d_z positions, so options.poll() runs at the first
        // row end reaching kVolumePollInterval, not exactly at it.
        if ((since_poll += d_z) >= kVolumePollInterval) {
          since_poll = 0;
          TESSRA_TRY(options.poll());
        }
        BlockPosition p{static_cast<std::int32_t>(box.min_x + static_cast<std::int64_t>(x)),
                        static_cast<std::int32_t>(box.min_y + static_cast<std::int64_t>(y)),
                        box.min_z};
        for (std::uint64_t z = 0; z < d_z; ++z, ++i) {
          const std::uint64_t index = grid[i];
          // On a bad index, batches already passed to write stay written and complete is not
          // called.
          if (index >= states.size()) {
            return fail("Index " + std::to_string(index) + " at " +
                        volume.position_of(i).to_string() + " is outside the palette of " +
                        std::to_string(states.size()) + " entries");
          }
          if (!states[index]) continue;
          p.z = static_cast<std::int32_t>(box.min_z + static_cast<std::int64_t>(z));
          buffer.push_back(Block{p, states[index]});
          if (buffer.size() == kTransferBatch) {
            TESSRA_TRY(write(buffer));
            buffer.clear();
          }
        }
      }
    }
    return {};
  }));
  // The last partial batch is flushed; complete runs only after every write succeeded.
  if (!buffer.empty()) TESSRA_TRY(write(buffer));
  buffer.clear();
  return complete();
}

}  // namespace tessra
