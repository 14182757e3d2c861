/*
 * Implements the os_file calls on POSIX systems as thin wrappers over the system calls, compiled
 * only when _WIN32 is not defined. Calls that a signal can interrupt are retried on EINTR. read,
 * read_at and write turn any other errno into a failure carrying strerror's text, while the
 * remaining calls hand back the system's result and errno directly.
 */
#if !defined(_WIN32)

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "io/os_file.hpp"

namespace tessra::os_file {

namespace {

int flags_of(Access access) noexcept {
  switch (access) {
    case Access::kRead:
      return O_RDONLY;
    case Access::kWrite:
      return O_WRONLY;
    case Access::kCreate:
      return O_WRONLY | O_CREAT | O_TRUNC;
    case Access::kCreateNew:
      return O_WRONLY | O_CREAT | O_EXCL;
  }
  // Reached only for a value outside the four enumerators, which then opens the file read-only.
  return O_RDONLY;
}

// A single read(2) or write(2) is limited to SSIZE_MAX bytes.
std::size_t io_size(std::size_t n) { return n > SSIZE_MAX ? SSIZE_MAX : n; }

std::unexpected<Error> os_error(int err) { return fail(std::strerror(err)); }

}  // namespace

int open(const char* path, Access access) noexcept {
  int fd;
  do {
    // O_CLOEXEC keeps the descriptor from child processes; the 0666 mode matters only when O_CREAT
    // is set.
    fd = ::open(path, flags_of(access) | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int close(int fd) noexcept { return ::close(fd); }

int sync(int fd) noexcept { return ::fsync(fd); }

Result<std::size_t> read(int fd, std::span<std::byte> out) {
  for (;;) {
    // Each request is capped at SSIZE_MAX, so a caller may get a short count and must loop for the
    // rest.
    ssize_t n = ::read(fd, out.data(), io_size(out.size()));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return os_error(errno);
  }
}

Result<std::size_t> read_at(int fd, std::uint64_t offset, std::span<std::byte> out) {
  // An offset that off_t cannot hold lies past any file's end, so it reads as the end of the file.
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return 0;
  for (;;) {
    ssize_t n = ::pread(fd, out.data(), io_size(out.size()), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return os_error(errno);
  }
}

Result<std::size_t> write(int fd, std::span<const std::byte> data) {
  for (;;) {
    ssize_t n = ::write(fd, data.data(), io_size(data.size()));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return os_error(errno);
  }
}

std::optional<std::uint64_t> regular_file_offset(int fd) noexcept {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // Anything but a regular file gives nothing before lseek is tried.
  const off_t at = ::lseek(fd, 0, SEEK_CUR);
  if (at < 0) return std::nullopt;
  return static_cast<std::uint64_t>(at);
}

bool is_folder(int fd) noexcept {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
}

Kind kind_of(const char* path) noexcept {
  struct stat st {};
  if (::stat(path, &st) != 0) return Kind{};
  // Masking with 07777 keeps the permission bits together with setuid, setgid and sticky, and
  // drops the file type.
  return Kind{true, S_ISREG(st.st_mode), static_cast<std::uint32_t>(st.st_mode & 07777)};
}

std::optional<std::string> link_target(const char* path) {
  struct stat st {};
  if (::lstat(path, &st) != 0 || !S_ISLNK(st.st_mode)) return std::nullopt;
  char* real = ::realpath(path, nullptr);
  // When realpath fails, as for a link whose target does not exist, the empty string is returned.
  if (!real) return std::string();
  std::string target = real;
  std::free(real);
  return target;
}

// A failure of fchmod is ignored.
void set_mode(int fd, std::uint32_t mode) noexcept { (void)::fchmod(fd, mode); }

int replace(const char* from, const char* to) noexcept { return ::rename(from, to); }

int remove(const char* path) noexcept { return ::unlink(path); }

long process_id() noexcept { return ::getpid(); }

}  // namespace tessra::os_file

#endif
