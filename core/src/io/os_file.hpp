#pragma once
/// The operating system's file calls, one implementation per platform
/// (os_file_posix.cpp, os_file_windows.cpp). Descriptors are the C runtime's
/// on both, so the owners above stay the same everywhere.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "common/error.hpp"

namespace tessra::os_file {

enum class Access {
  kRead,       // an existing file, for reading
  kWrite,      // an existing file, for writing, left as it is
  kCreate,     // for writing, made (mode 0666 before the umask) or truncated
  kCreateNew,  // for writing, made as kCreate; fails with EEXIST if there is one
};

/// Opens `path` (UTF-8; a path with a NUL byte names another file, so callers
/// refuse those first). A descriptor not inherited by child processes, or -1
/// with errno set.
[[nodiscard]] int open(const char* path, Access access) noexcept;

/// Closes `fd`; 0, or -1 with errno set (the descriptor is gone either way).
int close(int fd) noexcept;

/// Pushes what was written to `fd` to the disk; 0, or -1 with errno set.
[[nodiscard]] int sync(int fd) noexcept;

/// Failures below carry the system's words for the cause alone: callers
/// put what failed in front.
[[nodiscard]] Result<std::size_t> read(int fd, std::span<std::byte> out);
/// From `offset` in the file, leaving the place of `read` alone where the
/// system can (see kReadAtMovesPlace); 0 at or past the end.
[[nodiscard]] Result<std::size_t> read_at(int fd, std::uint64_t offset, std::span<std::byte> out);
[[nodiscard]] Result<std::size_t> write(int fd, std::span<const std::byte> data);

/// Where a regular file's descriptor stands; nothing for anything else.
[[nodiscard]] std::optional<std::uint64_t> regular_file_offset(int fd) noexcept;

/// Whether `fd` is open on a folder.
[[nodiscard]] bool is_folder(int fd) noexcept;

/// What `path` names, symbolic links followed.
struct Kind {
  bool exists = false;
  bool regular = false;    // a regular file (not a folder, device or FIFO)
  std::uint32_t mode = 0;  // its permission bits, where the system keeps them
};
[[nodiscard]] Kind kind_of(const char* path) noexcept;

/// The absolute path a symbolic link at `path` leads to; nothing when `path`
/// is no link, an empty string when the link leads nowhere (yet).
[[nodiscard]] std::optional<std::string> link_target(const char* path);

/// Gives `fd` the permission bits `mode` as far as the system keeps them.
void set_mode(int fd, std::uint32_t mode) noexcept;

/// Renames `from` to `to`, replacing what is there in one step; 0, or -1
/// with errno set.
[[nodiscard]] int replace(const char* from, const char* to) noexcept;

/// Removes the file `path`; 0, or -1 with errno set.
int remove(const char* path) noexcept;

[[nodiscard]] long process_id() noexcept;

/// The characters that end a folder's name in a path.
#if defined(_WIN32)
inline constexpr const char* kPathSeparators = "/\\";
#else
inline constexpr const char* kPathSeparators = "/";
#endif

/// Windows has no read at an offset that leaves the handle's place alone.
#if defined(_WIN32)
inline constexpr bool kReadAtMovesPlace = true;
#else
inline constexpr bool kReadAtMovesPlace = false;
#endif

}  // namespace tessra::os_file
