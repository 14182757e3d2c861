#pragma once
// Builds TRQ byte streams field by field for tests, and remembers where the
// header ends and each command ends (the places a stream may end cleanly).

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "common/position.hpp"
#include "io/varint.hpp"

namespace tessra::testing {

class TrqBuilder {
 public:
  TrqBuilder& raw(std::initializer_list<int> bytes) {
    for (int b : bytes) bytes_.push_back(static_cast<std::byte>(b));
    return *this;
  }
  TrqBuilder& var_int(std::int32_t v) {
    append_var_int(bytes_, v);
    return *this;
  }
  TrqBuilder& var_long(std::int64_t v) {
    append_var_long(bytes_, v);
    return *this;
  }
  TrqBuilder& string(std::string_view s) {
    var_int(static_cast<std::int32_t>(s.size()));
    for (char c : s) bytes_.push_back(static_cast<std::byte>(c));
    return *this;
  }
  TrqBuilder& magic() { return raw({0xd4, 0x9a, 0x99, 0x8a, 0xa5, 0x8a, 0x15}); }

  /// Magic, version 1, the box as minima and inclusive maxima, the order.
  TrqBuilder& header(const Boundary& b, AxisOrder order = AxisOrder::XYZ) {
    magic().var_int(1).var_int(b.min_x).var_int(b.min_y).var_int(b.min_z);
    var_int(wrap(b.min_x, b.d_x)).var_int(wrap(b.min_y, b.d_y)).var_int(wrap(b.min_z, b.d_z));
    raw({static_cast<int>(order)});
    return mark();
  }

  TrqBuilder& define(std::string_view text) { return var_int(0).var_int(0).string(text).mark(); }
  TrqBuilder& define_diff(std::int32_t reference, std::string_view diff) {
    return var_int(1).var_int(reference).string(diff).mark();
  }
  TrqBuilder& single(std::int32_t id) { return var_int(id).mark(); }
  TrqBuilder& run(std::int32_t id, std::int32_t length) {
    return var_int(id + 1).var_int(length).mark();
  }

  /// Records the current length as a place where a command may begin.
  TrqBuilder& mark() {
    boundaries_.push_back(bytes_.size());
    return *this;
  }

  [[nodiscard]] const std::vector<std::byte>& bytes() const { return bytes_; }
  [[nodiscard]] const std::vector<std::size_t>& command_boundaries() const { return boundaries_; }

 private:
  static std::int32_t wrap(std::int32_t min, std::int32_t d) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(min) +
                                     static_cast<std::uint32_t>(d) - 1u);
  }

  std::vector<std::byte> bytes_;
  std::vector<std::size_t> boundaries_;
};

}  // namespace tessra::testing
