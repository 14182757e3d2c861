#pragma once
// Real files written by other tools live outside the project; the tests that
// read them skip when the folder is absent.

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>
#include <vector>

namespace tessra::testing {

/// The corpus folder, or `sub` below it.
inline std::filesystem::path corpus_path(std::string_view sub = {}) {
  const std::filesystem::path root(TESSRA_CORPUS_DIR);
  return sub.empty() ? root : root / sub;
}

inline std::vector<std::byte> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> chars((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::byte> out(chars.size());
  std::memcpy(out.data(), chars.data(), chars.size());
  return out;
}

}  // namespace tessra::testing
