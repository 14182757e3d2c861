#pragma once
/// In-memory byte sources and sinks.

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "io/byte_io.hpp"

namespace tessra {

/// Reads a private copy of some bytes from the start.
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::vector<std::byte> data) : data_(std::move(data)) {}
  static std::unique_ptr<MemorySource> from(std::span<const std::byte> data) {
    return std::make_unique<MemorySource>(std::vector<std::byte>(data.begin(), data.end()));
  }
  static std::unique_ptr<MemorySource> from(std::string_view data) {
    return from(std::as_bytes(std::span(data.data(), data.size())));
  }
  [[nodiscard]] Result<std::size_t> read(std::span<std::byte> out) override;
  [[nodiscard]] bool positional() noexcept override { return true; }
  [[nodiscard]] Result<std::size_t> read_at(std::uint64_t offset,
                                            std::span<std::byte> out) override;

 private:
  std::vector<std::byte> data_;
  std::size_t pos_ = 0;
};

/// Collects everything written into a byte vector.
class MemorySink final : public ByteSink {
 public:
  [[nodiscard]] Result<std::size_t> write(std::span<const std::byte> data) override {
    bytes_.insert(bytes_.end(), data.begin(), data.end());
    return data.size();
  }
  [[nodiscard]] Result<void> flush() override { return {}; }
  [[nodiscard]] const std::vector<std::byte>& bytes() const noexcept { return bytes_; }
  [[nodiscard]] std::vector<std::byte> take() noexcept { return std::move(bytes_); }

 private:
  std::vector<std::byte> bytes_;
};

/// Appends everything written to a vector owned elsewhere, so the bytes
/// outlive the writers and layers that own this sink.
class VectorSink final : public ByteSink {
 public:
  explicit VectorSink(std::vector<std::byte>& target) : target_(&target) {}
  [[nodiscard]] Result<std::size_t> write(std::span<const std::byte> data) override {
    target_->insert(target_->end(), data.begin(), data.end());
    return data.size();
  }
  [[nodiscard]] Result<void> flush() override { return {}; }

 private:
  std::vector<std::byte>* target_;
};

}  // namespace tessra
