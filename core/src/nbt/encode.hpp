#pragma once
/// Writing NBT: a value tree in one call, or a document streamed entry by
/// entry with `Writer`.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "io/byte_io.hpp"
#include "nbt/value.hpp"

namespace tessra::nbt {

/// Writes one document: `root` (any kind but End, normally a Compound) under
/// `root_name`, compound entries in their iteration order. Fails, with
/// nothing promised about what already reached `out`, on a list element of
/// the wrong kind, a string over 65535 bytes of modified UTF-8 or not valid
/// UTF-8, nesting deeper than `kMaxDepth`, or an error of `out`.
[[nodiscard]] Result<void> encode(const Value& root, std::string_view root_name,
                                  BufferedWriter& out);
/// The same, appended to `out`; on failure `out` is left as it was.
[[nodiscard]] Result<void> encode(const Value& root, std::string_view root_name,
                                  std::vector<std::byte>& out);

/// Streams one document into a buffered sink without building a tree.
///
/// The root and the entries of a compound are written with the named calls;
/// the elements of a list with the unnamed ones, which must match the list's
/// element kind and count. An empty list may be declared with element kind
/// End. Misuse (a wrong kind, too many or too few elements, a name where none
/// belongs or none where one does, an unbalanced end) and sink errors fail
/// with a text, and the writer then repeats that failure for every later call.
///
///   Writer w(out);
///   w.begin_compound("");            // the root
///   w.write_int("DataVersion", 3465);
///   w.begin_list("size", Kind::Int, 3);
///   w.write_int(x); w.write_int(y); w.write_int(z);
///   w.end_list();
///   w.end_compound();                // the document is complete
class Writer {
 public:
  explicit Writer(BufferedWriter& out) : out_(out) {}

  [[nodiscard]] Result<void> begin_compound(std::string_view name);
  [[nodiscard]] Result<void> begin_compound();
  [[nodiscard]] Result<void> end_compound();

  [[nodiscard]] Result<void> begin_list(std::string_view name, Kind element_kind,
                                        std::int32_t count);
  [[nodiscard]] Result<void> begin_list(Kind element_kind, std::int32_t count);
  [[nodiscard]] Result<void> end_list();

  [[nodiscard]] Result<void> write_byte(std::string_view name, std::int8_t v);
  [[nodiscard]] Result<void> write_byte(std::int8_t v);
  [[nodiscard]] Result<void> write_short(std::string_view name, std::int16_t v);
  [[nodiscard]] Result<void> write_short(std::int16_t v);
  [[nodiscard]] Result<void> write_int(std::string_view name, std::int32_t v);
  [[nodiscard]] Result<void> write_int(std::int32_t v);
  [[nodiscard]] Result<void> write_long(std::string_view name, std::int64_t v);
  [[nodiscard]] Result<void> write_long(std::int64_t v);
  [[nodiscard]] Result<void> write_float(std::string_view name, float v);
  [[nodiscard]] Result<void> write_float(float v);
  [[nodiscard]] Result<void> write_double(std::string_view name, double v);
  [[nodiscard]] Result<void> write_double(double v);
  /// `text` is standard UTF-8.
  [[nodiscard]] Result<void> write_string(std::string_view name, std::string_view text);
  [[nodiscard]] Result<void> write_string(std::string_view text);
  [[nodiscard]] Result<void> write_byte_array(std::string_view name,
                                              std::span<const std::int8_t> v);
  [[nodiscard]] Result<void> write_byte_array(std::span<const std::int8_t> v);
  [[nodiscard]] Result<void> write_int_array(std::string_view name,
                                             std::span<const std::int32_t> v);
  [[nodiscard]] Result<void> write_int_array(std::span<const std::int32_t> v);
  [[nodiscard]] Result<void> write_long_array(std::string_view name,
                                              std::span<const std::int64_t> v);
  [[nodiscard]] Result<void> write_long_array(std::span<const std::int64_t> v);
  /// The id, name and length of a byte array entry whose `count` bytes the
  /// caller then writes itself, in order, before the next call: an array far
  /// larger than memory can so be produced piece by piece.
  [[nodiscard]] Result<void> write_byte_array_header(std::string_view name, std::int32_t count);
  /// A whole subtree as one entry or element.
  [[nodiscard]] Result<void> write_value(std::string_view name, const Value& v);
  [[nodiscard]] Result<void> write_value(const Value& v);

  /// True once the root has been written completely.
  [[nodiscard]] bool complete() const noexcept { return root_done_; }

 private:
  struct Frame {
    Kind kind;
    Kind element_kind;
    std::int32_t declared;
    std::int32_t written;
  };

  // Checks that an entry of `kind` may come now and writes its header (id and
  // name inside a compound, nothing inside a list).
  Result<void> open(const std::string_view* name, Kind kind);
  // Runs one call: refuses after a failure, remembers a new one.
  template <class F>
  Result<void> guarded(F&& body);
  void value_done();

  BufferedWriter& out_;
  std::vector<Frame> stack_;
  bool root_done_ = false;
  std::string scratch_;
  std::string error_;
  bool failed_ = false;
};

}  // namespace tessra::nbt
