/*
 * Opens files by path and wraps their descriptors as byte sources and sinks, turning
 * operating-system failures into errors prefixed with what was being done. A source reads on from
 * the descriptor's place; once `positional` finds a regular file, `read_at` offsets count from the
 * offset it had at that first check, and where reading at an offset moves the descriptor, `read`
 * switches to its own counted place. A sink's `finish` closes the descriptor, after which the
 * destructor leaves it alone.
 */
#include "io/file.hpp"

#include <cerrno>
#include <cstring>
#include <limits>

#include "io/os_file.hpp"

namespace tessra {

namespace {

std::unexpected<Error> os_error(const std::string& what, int err) {
  return fail(what + ": " + std::strerror(err));
}

Result<int> open_path(const std::string& path, os_file::Access access, const char* what) {
  // `c_str` would end the path at the first null byte, so such a path is refused rather than
  // opened under a shorter name.
  if (path.find('\0') != std::string::npos)
    return fail(std::string(what) + ": embedded null byte in path");
  const int fd = os_file::open(path.c_str(), access);
  // The message names the path and appends the system's text for `errno`, for example "cannot open
  // file 'a.trq': " followed by that text.
  if (fd < 0) return os_error(std::string(what) + " '" + path + "'", errno);
  return fd;
}

std::unexpected<Error> prefixed(const char* what, Error&& cause) {
  return fail(what + std::move(cause.message));
}

}  // namespace

FileSource::~FileSource() {
  if (fd_ >= 0) (void)os_file::close(fd_);
}

Result<std::unique_ptr<FileSource>> FileSource::open(const std::string& path) {
  TESSRA_TRY_ASSIGN(int fd, open_path(path, os_file::Access::kRead, "cannot open file"));
  return std::make_unique<FileSource>(fd);
}

Result<std::size_t> FileSource::read(std::span<std::byte> out) {
  if (fd_ < 0) return fail("cannot read file: file is closed");
  if (out.empty()) return 0;
  if constexpr (os_file::kReadAtMovesPlace) {
    // Reads at an offset move the descriptor: once they may happen, this
    // keeps its own place.
    if (base_) {
      TESSRA_TRY_ASSIGN(const std::size_t n, read_at(read_place_, out));
      read_place_ += n;
      return n;
    }
  }
  auto n = os_file::read(fd_, out);
  if (!n) return prefixed("cannot read file: ", std::move(n.error()));
  return n;
}

bool FileSource::positional() noexcept {
  // The check runs once; later calls return the cached answer, so the base never moves. Example:
  // an offset of 100 at the first call makes `read_at(5)` read file byte 105.
  if (!positional_checked_) {
    positional_checked_ = true;
    if (fd_ >= 0) {
      // An offset that does not fit a signed 64-bit value leaves `base_` unset, so the file counts
      // as not positional.
      if (auto at = os_file::regular_file_offset(fd_);
          at && *at <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        base_ = static_cast<std::int64_t>(*at);
    }
  }
  return base_.has_value();
}

Result<std::size_t> FileSource::read_at(std::uint64_t offset, std::span<std::byte> out) {
  if (fd_ < 0) return fail("cannot read file: file is closed");
  // Until `positional` has been called and found a regular file, reads at an offset are refused.
  if (!base_) return fail("cannot read file at an offset");
  if (out.empty()) return 0;
  auto n = os_file::read_at(fd_, static_cast<std::uint64_t>(*base_) + offset, out);
  if (!n) return prefixed("cannot read file: ", std::move(n.error()));
  return n;
}

FileSink::~FileSink() {
  if (fd_ >= 0) (void)os_file::close(fd_);
}

Result<std::unique_ptr<FileSink>> FileSink::create(const std::string& path) {
  TESSRA_TRY_ASSIGN(int fd, open_path(path, os_file::Access::kCreate, "cannot create file"));
  return std::make_unique<FileSink>(fd);
}

Result<std::size_t> FileSink::write(std::span<const std::byte> data) {
  if (fd_ < 0) return fail("cannot write file: file is closed");
  if (data.empty()) return 0;
  auto n = os_file::write(fd_, data);
  if (!n) return prefixed("cannot write file: ", std::move(n.error()));
  return n;
}

Result<void> FileSink::finish() {
  if (fd_ < 0) return {};
  // `fd_` is cleared before closing, so a second `finish`, a later write or the destructor never
  // touches the descriptor again.
  int fd = fd_;
  fd_ = -1;
  // Linux releases the descriptor even when close is interrupted, so EINTR is
  // no failure and must not lead to a second close.
  if (os_file::close(fd) != 0 && errno != EINTR) return os_error("cannot close file", errno);
  return {};
}

}  // namespace tessra
