// Files through the library's own calls alone, so the same cases hold on
// every platform: names are UTF-8 whatever the system's code page, reading
// at an offset leaves reading in order where it was, and failures name the
// file with the system's words.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include "io/file.hpp"
#include "support/fake_io.hpp"

namespace tessra {
namespace {

namespace fs = std::filesystem;

std::string utf8(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

class FilePlatform : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("tessra_file_platform_" + std::to_string(std::random_device{}()));
    ASSERT_TRUE(fs::create_directory(dir_));
  }
  void TearDown() override { fs::remove_all(dir_); }
  // A name no single-byte code page holds, so a path taken as anything but
  // UTF-8 names another file.
  fs::path named(std::u8string_view name) const { return dir_ / fs::path(name); }

  static void write_file(const std::string& path, std::span<const std::byte> bytes) {
    auto sink = FileSink::create(path);
    ASSERT_TRUE(sink.has_value()) << sink.error().message;
    for (std::size_t pos = 0; pos < bytes.size();) {
      auto n = (*sink)->write(bytes.subspan(pos));
      ASSERT_TRUE(n.has_value()) << n.error().message;
      pos += *n;
    }
    ASSERT_TRUE((*sink)->finish().has_value());
  }

  fs::path dir_;
};

TEST_F(FilePlatform, UnicodeNamesWriteTruncateAndReadBack) {
  const fs::path file = named(u8"gr\u00fc\u00dfe \u6728\u6750 \U0001F9F1.schem");
  const auto data = testing::random_bytes(300000, 7);
  write_file(utf8(file), data);
  write_file(utf8(file), std::span(data).first(10));  // a shorter file truncates the longer
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(fs::file_size(file), 10u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);

  auto source = FileSource::open(utf8(file));
  ASSERT_TRUE(source.has_value()) << source.error().message;
  std::byte out[64];
  auto n = (*source)->read(out);
  ASSERT_TRUE(n.has_value());
  ASSERT_EQ(*n, 10u);
  EXPECT_TRUE(std::equal(out, out + 10, data.begin()));
  EXPECT_EQ((*source)->read(out).value(), 0u);
}

// Reads in order and at offsets interleave, each keeping its own place.
TEST_F(FilePlatform, ReadsAtOffsetsLeaveReadingInOrderWhereItWas) {
  const std::string file = utf8(named(u8"f.bin"));
  const auto data = testing::random_bytes(20000, 5);
  write_file(file, data);
  auto opened = FileSource::open(file);
  ASSERT_TRUE(opened.has_value());
  FileSource& source = **opened;
  std::byte head[100];
  ASSERT_EQ(source.read(head).value(), 100u);
  ASSERT_TRUE(source.positional());  // offsets count from here
  std::byte out[4096];
  ASSERT_EQ(source.read_at(5000, std::span(out, 64)).value(), 64u);
  EXPECT_TRUE(std::equal(out, out + 64, data.begin() + 5100));
  std::vector<std::byte> rest;
  // Bounded, so reading that starts over somewhere fails rather than hangs.
  while (rest.size() <= data.size()) {
    auto n = source.read(std::span(out, 37));
    ASSERT_TRUE(n.has_value()) << n.error().message;
    if (*n == 0) break;
    rest.insert(rest.end(), out, out + *n);
    // At the end, and somewhere else, between every two reads in order.
    EXPECT_EQ(source.read_at(data.size() - 100, out).value(), 0u);
    ASSERT_EQ(source.read_at(900, std::span(out, 3)).value(), 3u);
    EXPECT_TRUE(std::equal(out, out + 3, data.begin() + 1000));
  }
  EXPECT_TRUE(std::equal(rest.begin(), rest.end(), data.begin() + 100, data.end()));
  EXPECT_EQ(rest.size(), data.size() - 100);
}

TEST_F(FilePlatform, FailuresNameTheFileInTheSystemsWords) {
  const std::string missing = utf8(named(u8"\u00e9t\u00e9/missing.bin"));
  auto source = FileSource::open(missing);
  ASSERT_FALSE(source.has_value());
  EXPECT_EQ(source.error().message, "cannot open file '" + missing + "': " + std::strerror(ENOENT));
  auto sink = FileSink::create(missing);
  ASSERT_FALSE(sink.has_value());
  EXPECT_EQ(sink.error().message, "cannot create file '" + missing + "': " + std::strerror(ENOENT));

  // A folder: refused when opened where the system refuses that (Windows),
  // else when read; in the same words either way.
  const std::string folder = utf8(dir_);
  auto opened = FileSource::open(folder);
  std::string message;
  if (opened) {
    std::byte buf[8];
    auto r = (*opened)->read(buf);
    ASSERT_FALSE(r.has_value());
    message = r.error().message;
  } else {
    message = opened.error().message;
  }
  EXPECT_NE(message.find(std::strerror(EISDIR)), std::string::npos) << message;
}

}  // namespace
}  // namespace tessra
