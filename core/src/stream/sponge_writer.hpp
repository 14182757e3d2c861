#pragma once
/// Writer of Sponge schematics, version 3 (the nested layout): blocks gather
/// in a store with the given boundary, and `complete` writes the document,
/// streaming its block data so that memory follows the palette and the
/// stored blocks, not the box.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "common/block_state.hpp"
#include "common/error.hpp"
#include "common/position.hpp"
#include "io/byte_io.hpp"
#include "store/paging.hpp"
#include "stream/stream.hpp"

namespace tessra {

/// The largest size per axis: sizes are stored as Shorts.
inline constexpr std::int32_t kSpongeMaxSize = 32767;

class SpongeSchematicOutputStream final : public SchematicOutputStream {
 public:
  /// Writes nothing until `complete`.
  SpongeSchematicOutputStream(std::unique_ptr<BufferedWriter> sink, Boundary boundary);

  /// Blocks may come in any order; a later block at a position replaces an
  /// earlier one. Fails without storing anything when the boundary cannot be
  /// written.
  [[nodiscard]] Result<void> write(std::span<const Block> blocks) override;
  /// Writes the document (positions without a block as air) and finishes the
  /// sink. Nothing reaches the sink when building or encoding fails.
  [[nodiscard]] Result<void> complete() override;

 private:
  std::unique_ptr<BufferedWriter> sink_;
  std::unique_ptr<PagedBlockStore> store_;
  std::optional<Boundary> boundary_;
};

}  // namespace tessra
