#pragma once
/// Byte sources and sinks over operating-system file descriptors (the C
/// runtime's on Windows).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "io/byte_io.hpp"

namespace tessra {

/// Reads a file from its current offset. Owns the descriptor.
class FileSource final : public ByteSource {
 public:
  /// Takes ownership of `fd`, which is closed with this object.
  explicit FileSource(int fd) noexcept : fd_(fd) {}
  ~FileSource() override;
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

  /// Opens `path` for reading.
  [[nodiscard]] static Result<std::unique_ptr<FileSource>> open(const std::string& path);

  [[nodiscard]] Result<std::size_t> read(std::span<std::byte> out) override;
  /// True for a regular file whose offset can be told; offsets for
  /// `read_at` count from the offset it had then.
  [[nodiscard]] bool positional() noexcept override;
  [[nodiscard]] Result<std::size_t> read_at(std::uint64_t offset,
                                            std::span<std::byte> out) override;

 private:
  int fd_;
  std::optional<std::int64_t> base_;  // set once `positional` holds
  bool positional_checked_ = false;
  std::uint64_t read_place_ = 0;  // from `base_`, where reads at an offset move the descriptor
};

/// Writes a file from its current offset. Owns the descriptor.
class FileSink final : public ByteSink {
 public:
  /// Takes ownership of `fd`, which is closed by `finish` or with this object.
  explicit FileSink(int fd) noexcept : fd_(fd) {}
  ~FileSink() override;
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;

  /// Creates or truncates `path` for writing, mode 0666 before the umask.
  [[nodiscard]] static Result<std::unique_ptr<FileSink>> create(const std::string& path);

  [[nodiscard]] Result<std::size_t> write(std::span<const std::byte> data) override;
  /// Succeeds: the bytes are with the kernel already, and durability (fsync)
  /// is not promised.
  [[nodiscard]] Result<void> flush() override { return {}; }
  /// Closes the descriptor, reporting the late write-back errors some file
  /// systems only give at close. Later calls do nothing.
  [[nodiscard]] Result<void> finish() override;

 private:
  int fd_;
};

}  // namespace tessra
