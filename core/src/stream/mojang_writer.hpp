#pragma once
/// Writer of Mojang structure files: collects blocks in memory and writes the
/// whole document (size, palette, one entry per position of the box) at
/// `complete`.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include "common/block_state.hpp"
#include "common/error.hpp"
#include "common/position.hpp"
#include "io/byte_io.hpp"
#include "stream/stream.hpp"

namespace tessra {

/// The "DataVersion" every document is written with.
inline constexpr std::int32_t kMojangDataVersion = 3465;

class MojangSchematicOutputStream final : public SchematicOutputStream {
 public:
  /// Writes nothing until `complete`.
  explicit MojangSchematicOutputStream(std::unique_ptr<BufferedWriter> sink);
  MojangSchematicOutputStream(const MojangSchematicOutputStream&) = delete;
  MojangSchematicOutputStream& operator=(const MojangSchematicOutputStream&) = delete;

  /// Records the blocks; a later block at the same position replaces an
  /// earlier one. Never fails.
  [[nodiscard]] Result<void> write(std::span<const Block> blocks) override;
  /// Encodes the document into the sink, then finishes the sink (also after
  /// an encoding failure). Positions without a block are plain air.
  [[nodiscard]] Result<void> complete() override;

  /// The palette index of `state`, added at the end on first sight.
  [[nodiscard]] std::uint32_t palette_idx_from_state(const StateRef& state);

 private:
  struct PositionHash {
    std::size_t operator()(const BlockPosition& p) const noexcept;
  };

  [[nodiscard]] Result<void> encode(std::uint32_t air);

  std::unique_ptr<BufferedWriter> sink_;
  std::unordered_map<BlockPosition, std::uint32_t, PositionHash> blocks_;
  std::unordered_map<StateRef, std::uint32_t, StateRefHash, StateRefEq> palette_indices_;
  Boundary boundary_;
  std::vector<StateRef> palette_;
};

}  // namespace tessra
