/*
 * Gives every block store shared behaviour built only on its virtual methods: a ranged bulk insert
 * through set_block_at, a walk of stored non-air blocks through block_at over a private copy of
 * the box, and a bounds check that fails for any position outside the box.
 */
#include "store/blockstore.hpp"

#include <string>

namespace tessra {

namespace {

/// Walks a copy of the store's box and asks the store for each position.
class StoreBlockIterator final : public BlockIterator {
 public:
  StoreBlockIterator(const BlockStore& store, AxisOrder order)
      : store_(&store), box_(store.boundary()), walk_(box_, order) {}
  // The walk points at `box_`, so the object must stay where it was built.
  StoreBlockIterator(const StoreBlockIterator&) = delete;
  StoreBlockIterator& operator=(const StoreBlockIterator&) = delete;

  std::optional<std::pair<BlockPosition, StateRef>> next() override {
    // Positions whose lookup fails, holds nothing or holds air are skipped, so the walk carries on
    // to the next position instead of stopping.
    while (const std::optional<BlockPosition> p = walk_.next()) {
      Result<std::optional<StateRef>> found = store_->block_at(*p);
      if (found && *found && !(**found)->is_air()) {
        return std::pair<BlockPosition, StateRef>{*p, std::move(**found)};
      }
    }
    return std::nullopt;
  }

 private:
  const BlockStore* store_;
  Boundary box_;
  BoundaryIterator walk_;
};

}  // namespace

Result<void> BlockStore::insert(std::span<const Block> blocks, std::size_t start,
                                std::size_t count) {
  // Checking start first keeps blocks.size() - start from underflowing, and comparing count
  // against that difference keeps start + count from wrapping on a huge count.
  if (start > blocks.size() || count > blocks.size() - start) {
    return fail("Block range " + std::to_string(start) + " + " + std::to_string(count) +
                " is past the end of a list of " + std::to_string(blocks.size()));
  }
  for (const Block& block : blocks.subspan(start, count)) {
    TESSRA_TRY(set_block_at(block.position, block.state));
  }
  return {};
}

std::unique_ptr<BlockIterator> BlockStore::block_iterator(AxisOrder order) const {
  return std::make_unique<StoreBlockIterator>(*this, order);
}

Result<void> BlockStore::_expand_or_throw(BlockPosition p) const {
  if (contains(p)) return {};
  return fail("Position out of bounds and store is not resizable");
}

}  // namespace tessra
