// File sources and sinks move bytes to and from disk unchanged and report
// operating-system failures with the system's own words.

#include "io/file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "support/fake_io.hpp"

namespace tessra {
namespace {

// Each test gets a fresh directory under the system temp directory, removed with everything in it
// afterwards, so one test's files never meet another's.
class FileIo : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX in place, so the template must be a writable string and
    // dir_ is taken from it only after the call.
    std::string templ =
        (std::filesystem::temp_directory_path() / "tessra_file_test_XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir_ = templ;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string path(const char* name) const { return (dir_ / name).string(); }

  std::filesystem::path dir_;
};

// Reads 1000-byte chunks until a read returns zero; a failed read counts as a test failure and
// returns what was read so far.
std::vector<std::byte> read_all(ByteSource& source) {
  std::vector<std::byte> out;
  std::byte chunk[1000];
  for (;;) {
    auto n = source.read(chunk);
    EXPECT_TRUE(n.has_value());
    if (!n || *n == 0) return out;
    out.insert(out.end(), chunk, chunk + *n);
  }
}

TEST_F(FileIo, WrittenBytesReadBackAndCreateTruncates) {
  const auto data = testing::random_bytes(100000, 4);
  for (int round = 0; round < 2; ++round) {  // the second round truncates a longer file
    // Round 0 writes 100000 bytes and round 1 only the first 10 to the same path, so reading back
    // exactly 10 shows that create cut the old file down.
    const auto bytes = round == 0 ? data : std::vector<std::byte>(data.begin(), data.begin() + 10);
    auto sink = FileSink::create(path("out.bin"));
    ASSERT_TRUE(sink.has_value()) << sink.error().message;
    // write may take fewer bytes than offered, so the loop advances by each returned count until
    // every byte is taken.
    for (std::size_t pos = 0; pos < bytes.size();) {
      auto n = (*sink)->write(std::span(bytes).subspan(pos));
      ASSERT_TRUE(n.has_value());
      pos += *n;
    }
    ASSERT_TRUE((*sink)->flush().has_value());
    ASSERT_TRUE((*sink)->finish().has_value());
    // A second finish must succeed as well, while a write after finish must fail.
    ASSERT_TRUE((*sink)->finish().has_value());
    EXPECT_FALSE((*sink)->write(bytes).has_value());

    auto source = FileSource::open(path("out.bin"));
    ASSERT_TRUE(source.has_value()) << source.error().message;
    EXPECT_EQ(read_all(**source), bytes);
  }
}

// A regular file reads at any offset, counted from where the descriptor stood,
// without moving it; a pipe cannot.
TEST_F(FileIo, RegularFilesReadAtAnOffsetAndPipesDoNot) {
  const std::vector<std::byte> data = testing::random_bytes(5000, 3);
  {
    auto sink = FileSink::create(path("f"));
    ASSERT_TRUE(sink);
    ASSERT_EQ((*sink)->write(data).value(), data.size());
    ASSERT_TRUE((*sink)->finish());
  }
  const int fd = ::open(path("f").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // The descriptor is moved to 100 before FileSource takes it, so read_at offsets count from
  // there: offset 1000 reads the file's bytes at 1100.
  ASSERT_EQ(::lseek(fd, 100, SEEK_SET), 100);
  FileSource file(fd);
  ASSERT_TRUE(file.positional());
  std::byte out[64];
  ASSERT_EQ(file.read_at(1000, out).value(), 64u);
  EXPECT_TRUE(std::equal(out, out + 64, data.begin() + 1100));
  EXPECT_EQ(file.read_at(4890, out).value(), 10u);  // up to the end
  // From 100 the file holds 4900 bytes, so offset 4900 is exactly the end and reads nothing, as
  // does an offset far past it, without an error.
  EXPECT_EQ(file.read_at(4900, out).value(), 0u);
  EXPECT_EQ(file.read_at(std::uint64_t{1} << 62, out).value(), 0u);
  ASSERT_EQ(file.read(std::span(out, 4)).value(), 4u);  // read's own place is where it was
  EXPECT_TRUE(std::equal(out, out + 4, data.begin() + 100));

  // A pipe has no position to read at, so its FileSource must report itself non-positional.
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  FileSource pipe(ends[0]);
  EXPECT_FALSE(pipe.positional());
  ::close(ends[1]);
}

TEST_F(FileIo, CreatedFileHasDefaultModeUnderUmask) {
  // umask can only be read by setting it, so the old mask is set and put straight back.
  const mode_t mask = ::umask(022);
  ::umask(mask);
  ASSERT_TRUE(FileSink::create(path("mode.bin")).has_value());
  struct stat st {};
  ASSERT_EQ(::stat(path("mode.bin").c_str(), &st), 0);
  // With mask 022 the expected mode is 0666 & ~022 = 0644.
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST_F(FileIo, FailuresCarryTheSystemMessage) {
  auto missing = FileSource::open(path("missing.bin"));
  ASSERT_FALSE(missing.has_value());
  // The message only has to contain strerror's text for the errno, whatever else surrounds it.
  EXPECT_NE(missing.error().message.find(std::strerror(ENOENT)), std::string::npos)
      << missing.error().message;

  auto no_dir = FileSink::create(path("no/such/dir.bin"));
  ASSERT_FALSE(no_dir.has_value());
  EXPECT_NE(no_dir.error().message.find(std::strerror(ENOENT)), std::string::npos)
      << no_dir.error().message;

  // Opening a directory succeeds; only the read fails, with EISDIR.
  auto dir = FileSource::open(dir_.string());
  ASSERT_TRUE(dir.has_value());
  std::byte buf[8];
  auto r = (*dir)->read(buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message.find(std::strerror(EISDIR)), std::string::npos) << r.error().message;

  // A path with an embedded NUL cannot reach the system as a C string, and opening it must fail.
  EXPECT_FALSE(FileSource::open(std::string("a\0b", 3)).has_value());
}

TEST_F(FileIo, AdoptedDescriptorsAreClosedWithTheirOwner) {
  int fd = ::open(path("fd.bin").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  { FileSink sink(fd); }
  errno = 0;
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);

  fd = ::open(path("fd.bin").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  { FileSource source(fd); }
  errno = 0;
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
}

}  // namespace
}  // namespace tessra
