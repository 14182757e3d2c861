#pragma once
// Block lists for the format tests: states from text, every block a reader
// hands out, a text form in which two lists differ where they part, and
// writing a list in batches.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/block_state.hpp"
#include "common/error.hpp"
#include "stream/stream.hpp"

namespace tessra::testing {

/// The state of a text the test expects to parse; air (and a failure) when it does not.
inline StateRef state(std::string_view text) {
  auto s = BlockState::from_string(text);
  EXPECT_TRUE(s.has_value()) << text;
  return s ? *s : BlockState::air();
}

/// One line per block, so a mismatch shows where the lists part.
inline std::string describe(const std::vector<Block>& blocks) {
  std::string out;
  for (const Block& b : blocks) out += b.position.to_string() + " " + b.state->to_string() + "\n";
  return out;
}

/// Every block up to the end, `limit` a call, or the first failure.
inline Result<std::vector<Block>> read_all(SchematicInputStream& reader,
                                           std::size_t limit = kTransferBatch) {
  std::vector<Block> out;
  for (;;) {
    TESSRA_TRY_ASSIGN(const auto n, reader.read(out, limit));
    if (!n) return out;
  }
}

/// Hands `blocks` to `writer` `batch` at a time, then completes it; a failure of either fails
/// the test.
inline void write_in_batches(SchematicOutputStream& writer, std::span<const Block> blocks,
                             std::size_t batch) {
  for (std::size_t at = 0; at < blocks.size(); at += batch) {
    const std::size_t n = std::min(batch, blocks.size() - at);
    EXPECT_TRUE(writer.write(blocks.subspan(at, n)).has_value());
  }
  auto done = writer.complete();
  EXPECT_TRUE(done.has_value()) << done.error().message;
}

}  // namespace tessra::testing
