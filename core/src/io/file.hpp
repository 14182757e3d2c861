#pragma once
/// Byte sources and sinks over operating-system file descriptors.

#include <memory>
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

 private:
  int fd_;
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
