#pragma once
// NBT documents as the bytes a reader is handed.

#include <gtest/gtest.h>

#include <cstddef>
#include <string_view>
#include <vector>

#include "nbt/encode.hpp"
#include "nbt/value.hpp"

namespace tessra::testing {

/// `root` encoded under `root_name`; an encoder failure fails the test.
inline std::vector<std::byte> encoded(const nbt::Value& root, std::string_view root_name = "") {
  std::vector<std::byte> out;
  auto done = nbt::encode(root, root_name, out);
  EXPECT_TRUE(done.has_value()) << done.error().message;
  return out;
}

}  // namespace tessra::testing
