/*
 * Windows implementation of the os_file calls. Paths arrive as UTF-8 and `wide` turns them into
 * UTF-16 before each wide-character CRT or Win32 call. Failures are reported the POSIX way, as -1
 * with errno set, or as an Error built from strerror or from the system's own message text.
 * Descriptors come from the C runtime, always opened binary and not inherited by child processes.
 * Positional reads borrow the descriptor's OS handle for a ReadFile at an explicit offset. An
 * empty converted path stands for both an empty input and invalid UTF-8, so each caller decides
 * which errno it reports.
 */
#if defined(_WIN32)

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <limits>
#include <new>
#include <string>
#include <system_error>

#include "io/os_file.hpp"

namespace tessra::os_file {

namespace {

// Maps the access mode to CRT open flags. kCreate truncates an existing file, while kCreateNew
// adds _O_EXCL, so the open fails with EEXIST when the file is already there.
int flags_of(Access access) noexcept {
  switch (access) {
    case Access::kRead:
      return _O_RDONLY;
    case Access::kWrite:
      return _O_WRONLY;
    case Access::kCreate:
      return _O_WRONLY | _O_CREAT | _O_TRUNC;
    case Access::kCreateNew:
      return _O_WRONLY | _O_CREAT | _O_EXCL;
  }
  // Reached only for a value outside the enumerators, which then opens read-only.
  return _O_RDONLY;
}

// The C runtime moves at most INT_MAX bytes a call, ReadFile a DWORD's worth.
constexpr std::size_t kMaxIo = INT_MAX;

/// UTF-8 to the UTF-16 the wide calls take; empty when `path` is no UTF-8.
std::wstring wide(const char* path) {
  // The length is clamped to INT_MAX because MultiByteToWideChar takes an int count. Because the
  // length is passed explicitly, the output carries no terminating L'\0' of its own.
  const int length = static_cast<int>(std::min<std::size_t>(std::strlen(path), INT_MAX));
  if (length == 0) return std::wstring();
  // With a null buffer the call only measures. MB_ERR_INVALID_CHARS makes it return 0 on any
  // malformed sequence, and that 0 becomes the empty result.
  const int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, length, nullptr, 0);
  if (n <= 0) return std::wstring();
  // Sized exactly to the measured count, so the second call fills every element.
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, length, out.data(), n);
  return out;
}

// strerror supplies the C runtime's text for the errno value, such as EBADF when no OS handle
// exists for a descriptor.
std::unexpected<Error> errno_error(int err) { return fail(std::strerror(err)); }

/// The system's own words for a Win32 error, without the line break that ends them.
std::unexpected<Error> windows_error(DWORD code) {
  wchar_t* text = nullptr;
  // FORMAT_MESSAGE_ALLOCATE_BUFFER makes the system allocate the text and store its pointer
  // through the address passed, hence the cast of &text. That buffer is released with LocalFree
  // below.
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string message;
  if (n > 0 && text != nullptr) {
    // Measured first, then converted, both with the explicit count `n`, so no terminator is copied
    // into `message`.
    const int bytes =
        ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    if (bytes > 0) {
      message.resize(static_cast<std::size_t>(bytes));
      ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(n), message.data(), bytes, nullptr,
                            nullptr);
    }
  }
  if (text != nullptr) ::LocalFree(text);
  // Trailing CR, LF and spaces are trimmed so the message stays on one line.
  while (!message.empty() &&
         (message.back() == '\n' || message.back() == '\r' || message.back() == ' '))
    message.pop_back();
  // With no text from the system, whether from an unknown code or a failed conversion, the number
  // is reported instead, as in "system error 5".
  if (message.empty()) message = "system error " + std::to_string(code);
  return fail(std::move(message));
}

/// The errno of the causes a rename meets, as the C runtime maps them.
int errno_of(DWORD code) noexcept {
  // Codes not listed collapse to EINVAL. For example, a replace across volumes yields EXDEV and a
  // locked target yields EACCES.
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
      return EACCES;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    default:
      return EINVAL;
  }
}

}  // namespace

// Returns a CRT descriptor, or -1 with errno set. A bad_alloc from the conversion is caught here
// because the function is noexcept.
int open(const char* path, Access access) noexcept {
  std::wstring name;
  try {
    name = wide(path);
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return -1;
  }
  if (name.empty()) {
    // An empty conversion means either an empty path or invalid UTF-8, and the first byte tells
    // the two apart.
    errno = *path == '\0' ? ENOENT : EILSEQ;
    return -1;
  }
  int fd = -1;
  // _SH_DENYNO lets others open the file meanwhile. The permission argument applies only when
  // _O_CREAT makes a new file, which is then left writable. _wsopen_s returns the error number as
  // its result.
  const int err = ::_wsopen_s(&fd, name.c_str(), flags_of(access) | _O_BINARY | _O_NOINHERIT,
                              _SH_DENYNO, _S_IREAD | _S_IWRITE);
  if (err == 0) return fd;
  // Windows refuses to open a folder as a file at all; say what POSIX says
  // when such a descriptor is read.
  if (err == EACCES) {
    // Only EACCES is re-examined. If the path names a folder the result becomes EISDIR, and any
    // other cause of EACCES keeps EACCES.
    const DWORD attributes = ::GetFileAttributesW(name.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      errno = EISDIR;
      return -1;
    }
  }
  errno = err;
  return -1;
}

int close(int fd) noexcept { return ::_close(fd); }

// _commit flushes the file's buffers to disk and returns 0 or -1, like fsync.
int sync(int fd) noexcept { return ::_commit(fd); }

Result<std::size_t> read(int fd, std::span<std::byte> out) {
  // Each call moves at most kMaxIo bytes, so a larger span gets a short count and the caller reads
  // again. A result of 0 means end of file.
  const int n = ::_read(fd, out.data(), static_cast<unsigned>(std::min(out.size(), kMaxIo)));
  if (n < 0) return errno_error(errno);
  return static_cast<std::size_t>(n);
}

Result<std::size_t> read_at(int fd, std::uint64_t offset, std::span<std::byte> out) {
  // An offset beyond the signed 64-bit range lies past any file's end, so it reads as end of file
  // without touching the handle.
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return 0;
  const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  if (handle == INVALID_HANDLE_VALUE) return errno_error(EBADF);
  // The 64-bit offset is split into halves. For example, 0x100000010 gives Offset 0x10 and
  // OffsetHigh 1.
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD n = 0;
  if (!::ReadFile(handle, out.data(), static_cast<DWORD>(std::min(out.size(), kMaxIo)), &n, &at)) {
    const DWORD code = ::GetLastError();
    // A read at or past the end, given an explicit offset, fails with ERROR_HANDLE_EOF. That is
    // end of file, not a failure.
    if (code == ERROR_HANDLE_EOF) return 0;
    return windows_error(code);
  }
  return static_cast<std::size_t>(n);
}

Result<std::size_t> write(int fd, std::span<const std::byte> data) {
  // Same cap as read: at most kMaxIo bytes per call, and a short count is possible.
  const int n = ::_write(fd, data.data(), static_cast<unsigned>(std::min(data.size(), kMaxIo)));
  if (n < 0) return errno_error(errno);
  return static_cast<std::size_t>(n);
}

// Returns the current offset only for a regular file. It returns nullopt for anything else (a
// pipe, a console, a device) and when the seek itself fails.
std::optional<std::uint64_t> regular_file_offset(int fd) noexcept {
  struct _stat64 st {};
  if (::_fstat64(fd, &st) != 0 || (st.st_mode & _S_IFMT) != _S_IFREG) return std::nullopt;
  const __int64 at = ::_lseeki64(fd, 0, SEEK_CUR);
  if (at < 0) return std::nullopt;
  return static_cast<std::uint64_t>(at);
}

bool is_folder(int fd) noexcept {
  struct _stat64 st {};
  return ::_fstat64(fd, &st) == 0 && (st.st_mode & _S_IFMT) == _S_IFDIR;
}

// A default Kind, meaning nothing there, covers invalid UTF-8, a failed stat and out-of-memory
// alike. Of st_mode only the type test and the low nine permission bits are kept.
Kind kind_of(const char* path) noexcept {
  struct _stat64 st {};
  try {
    const std::wstring name = wide(path);
    if (name.empty() || ::_wstat64(name.c_str(), &st) != 0) return Kind{};
  } catch (const std::bad_alloc&) {
    return Kind{};
  }
  return Kind{true, (st.st_mode & _S_IFMT) == _S_IFREG,
              static_cast<std::uint32_t>(st.st_mode & 0777)};
}

// Returns nullopt when the path is not a symbolic link or cannot be converted. Returns an empty
// string when it is a link whose final target cannot be resolved. canonical resolves the whole
// chain rather than reading one level, and the result is returned as UTF-8 bytes.
std::optional<std::string> link_target(const char* path) {
  namespace fs = std::filesystem;
  const std::wstring name = wide(path);
  if (name.empty()) return std::nullopt;
  std::error_code error;
  // symlink_status does not follow the link. On error it yields a status that is not a symlink, so
  // the result is nullopt.
  if (!fs::is_symlink(fs::symlink_status(name, error))) return std::nullopt;
  const fs::path real = fs::canonical(name, error);
  if (error) return std::string();
  const std::u8string text = real.u8string();
  return std::string(text.begin(), text.end());
}

// Windows keeps no permission bits beyond a read-only flag, and a read-only
// file is refused before anything replaces it.
void set_mode(int, std::uint32_t) noexcept {}

// MOVEFILE_REPLACE_EXISTING lets an existing `to` be overwritten. MOVEFILE_WRITE_THROUGH makes the
// call return only once the move has been flushed to disk.
int replace(const char* from, const char* to) noexcept {
  std::wstring source, target;
  try {
    source = wide(from);
    target = wide(to);
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return -1;
  }
  if (source.empty() || target.empty()) {
    errno = ENOENT;
    return -1;
  }
  if (::MoveFileExW(source.c_str(), target.c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return 0;
  // MoveFileExW reports through GetLastError, not errno, so errno_of translates the code.
  errno = errno_of(::GetLastError());
  return -1;
}

// Paths that cannot be converted, and allocation failure, report ENOENT. Otherwise _wunlink's own
// result and errno stand.
int remove(const char* path) noexcept {
  try {
    const std::wstring name = wide(path);
    if (!name.empty()) return ::_wunlink(name.c_str());
  } catch (const std::bad_alloc&) {
  }
  errno = ENOENT;
  return -1;
}

long process_id() noexcept { return static_cast<long>(::GetCurrentProcessId()); }

}  // namespace tessra::os_file

#endif
