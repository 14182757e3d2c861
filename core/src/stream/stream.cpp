#include "stream/stream.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include "store/blockstore.hpp"

namespace tessra {

namespace {

// A caller's limit is reserved up front only up to this many blocks; beyond
// it the list grows as blocks arrive, so a huge limit costs nothing by itself.
constexpr std::size_t kMaxReserve = std::size_t{1} << 16;

// The blocks a read reported, never more than it actually appended.
std::size_t reported(std::size_t count, const std::vector<Block>& list) {
  return std::min(count, list.size());
}

}  // namespace

Result<void> SchematicOutputStream::write_all(const BlockStore& store) {
  const std::unique_ptr<BlockIterator> blocks = store.block_iterator(AxisOrder::XYZ);
  std::vector<Block> buffer;
  buffer.reserve(kTransferBatch);
  while (auto item = blocks->next()) {
    if (!item->second) continue;
    buffer.push_back(Block{item->first, std::move(item->second)});
    if (buffer.size() == kTransferBatch) {
      TESSRA_TRY(write(buffer));
      buffer.clear();
    }
  }
  if (buffer.empty()) return {};
  return write(buffer);
}

Result<std::optional<std::vector<Block>>> SchematicInputStream::read_next(std::size_t limit) {
  std::vector<Block> list;
  list.reserve(std::min(limit, kMaxReserve));
  TESSRA_TRY_ASSIGN(const std::optional<std::size_t> count, read(list, limit));
  if (!count) return std::optional<std::vector<Block>>{};
  list.erase(list.begin() + static_cast<std::ptrdiff_t>(reported(std::min(*count, limit), list)),
             list.end());
  return std::optional<std::vector<Block>>{std::move(list)};
}

DroppedExtras SchematicOutputStream::dropped_extras() const {
  return DroppedExtras{extras_->block_entities.size(), extras_->entities.size(),
                       extras_->biomes != nullptr};
}

Result<SharedExtras> SchematicInputStream::extras() { return no_extras(); }

Result<DroppedExtras> SchematicInputStream::transfer_into(
    std::unique_ptr<SchematicOutputStream> writer) {
  // The writer is released on every path when it goes out of scope here.
  const std::unique_ptr<SchematicOutputStream> owned = std::move(writer);
  // Asked first, so a malformed block entity list fails before a streaming
  // writer has written anything.
  TESSRA_TRY_ASSIGN(SharedExtras extras, this->extras());
  owned->set_extras(std::move(extras));
  std::vector<Block> list;
  list.reserve(kTransferBatch);
  for (;;) {
    list.clear();
    TESSRA_TRY_ASSIGN(const std::optional<std::size_t> count, read(list, kTransferBatch));
    if (!count) break;
    TESSRA_TRY(owned->write(std::span<const Block>(list).first(reported(*count, list))));
  }
  list.clear();
  TESSRA_TRY(owned->complete());
  return owned->dropped_extras();
}

Result<void> SchematicInputStream::read_to_end(BlockStore& store) {
  std::vector<Block> list;
  list.reserve(kTransferBatch);
  for (;;) {
    list.clear();
    TESSRA_TRY_ASSIGN(const std::optional<std::size_t> count, read(list, kTransferBatch));
    if (!count) return {};
    TESSRA_TRY(store.insert(list, 0, reported(*count, list)));
  }
}

Result<std::vector<Block>> SchematicInputStream::read_to_end_into_vec() {
  std::vector<Block> result;
  std::vector<Block> batch;
  batch.reserve(kTransferBatch);
  for (;;) {
    batch.clear();
    TESSRA_TRY_ASSIGN(const std::optional<std::size_t> count, read(batch, kTransferBatch));
    if (!count) return result;
    const auto end = batch.begin() + static_cast<std::ptrdiff_t>(reported(*count, batch));
    // One range insert grows the result geometrically, not by exact fits.
    result.insert(result.end(), std::make_move_iterator(batch.begin()),
                  std::make_move_iterator(end));
  }
}

}  // namespace tessra
