#pragma once
/// The block store interface.

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "common/block_state.hpp"
#include "common/error.hpp"
#include "common/position.hpp"

namespace tessra {

/// Walks the stored blocks of a store; every yielded pair holds a state.
class BlockIterator {
 public:
  virtual ~BlockIterator() = default;
  virtual std::optional<std::pair<BlockPosition, StateRef>> next() = 0;
};

class BlockStore : public Region {
 public:
  [[nodiscard]] virtual Result<std::optional<StateRef>> block_at(BlockPosition p) const = 0;
  /// Takes over the reference to `state`.
  [[nodiscard]] virtual Result<void> set_block_at(BlockPosition p, StateRef state) = 0;
  [[nodiscard]] virtual Result<void> remove_block_at(BlockPosition p) = 0;
  [[nodiscard]] virtual Boundary boundary() const = 0;
  virtual void set_boundary(const Boundary& b) = 0;
  [[nodiscard]] virtual bool resizable() const = 0;

  /// Stores `blocks[start .. start + count)` in order; stops at the first failure.
  /// A range past the end of `blocks` is refused before anything is stored.
  [[nodiscard]] Result<void> insert(std::span<const Block> blocks, std::size_t start,
                                    std::size_t count);
  /// Walks the box in `order`, yielding stored, non-air blocks.
  [[nodiscard]] std::unique_ptr<BlockIterator> block_iterator(AxisOrder order) const;
  /// Succeeds for positions inside the box; fails otherwise.
  [[nodiscard]] Result<void> _expand_or_throw(BlockPosition p) const;
};

}  // namespace tessra
