#include "io/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <limits>

namespace tessra {

namespace {

std::unexpected<Error> os_error(const std::string& what, int err) {
  return fail(what + ": " + std::strerror(err));
}

Result<int> open_path(const std::string& path, int flags, const char* what) {
  if (path.find('\0') != std::string::npos)
    return fail(std::string(what) + ": embedded null byte in path");
  for (;;) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
    if (fd >= 0) return fd;
    if (errno != EINTR) return os_error(std::string(what) + " '" + path + "'", errno);
  }
}

// A single read(2) or write(2) is limited to SSIZE_MAX bytes.
std::size_t io_size(std::size_t n) { return n > SSIZE_MAX ? SSIZE_MAX : n; }

}  // namespace

FileSource::~FileSource() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::unique_ptr<FileSource>> FileSource::open(const std::string& path) {
  TESSRA_TRY_ASSIGN(int fd, open_path(path, O_RDONLY, "cannot open file"));
  return std::make_unique<FileSource>(fd);
}

Result<std::size_t> FileSource::read(std::span<std::byte> out) {
  if (fd_ < 0) return fail("cannot read file: file is closed");
  if (out.empty()) return 0;
  for (;;) {
    ssize_t n = ::read(fd_, out.data(), io_size(out.size()));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return os_error("cannot read file", errno);
  }
}

bool FileSource::positional() noexcept {
  if (!positional_checked_) {
    positional_checked_ = true;
    struct stat st {};
    if (fd_ >= 0 && ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode)) {
      const off_t at = ::lseek(fd_, 0, SEEK_CUR);
      if (at >= 0) base_ = static_cast<std::int64_t>(at);
    }
  }
  return base_.has_value();
}

Result<std::size_t> FileSource::read_at(std::uint64_t offset, std::span<std::byte> out) {
  if (fd_ < 0) return fail("cannot read file: file is closed");
  if (!base_) return fail("cannot read file at an offset");
  if (out.empty()) return 0;
  const std::uint64_t at = static_cast<std::uint64_t>(*base_) + offset;
  if (at > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return 0;
  for (;;) {
    ssize_t n = ::pread(fd_, out.data(), io_size(out.size()), static_cast<off_t>(at));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return os_error("cannot read file", errno);
  }
}

FileSink::~FileSink() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::unique_ptr<FileSink>> FileSink::create(const std::string& path) {
  TESSRA_TRY_ASSIGN(int fd, open_path(path, O_WRONLY | O_CREAT | O_TRUNC, "cannot create file"));
  return std::make_unique<FileSink>(fd);
}

Result<std::size_t> FileSink::write(std::span<const std::byte> data) {
  if (fd_ < 0) return fail("cannot write file: file is closed");
  if (data.empty()) return 0;
  for (;;) {
    ssize_t n = ::write(fd_, data.data(), io_size(data.size()));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return os_error("cannot write file", errno);
  }
}

Result<void> FileSink::finish() {
  if (fd_ < 0) return {};
  int fd = fd_;
  fd_ = -1;
  // Linux releases the descriptor even when close is interrupted, so EINTR is
  // no failure and must not lead to a second close.
  if (::close(fd) != 0 && errno != EINTR) return os_error("cannot close file", errno);
  return {};
}

}  // namespace tessra
