#pragma once
/// Decoding one whole NBT document into a value tree.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "io/byte_io.hpp"
#include "nbt/value.hpp"

namespace tessra::nbt {

/// What one decode accepts beyond the defaults.
struct DecodeLimits {
  /// Most elements of a byte, int or long array. Arrays grow only as their
  /// bytes arrive, so memory stays bounded by the input whatever this is;
  /// formats whose block data outgrows the default for large boxes raise it.
  std::int64_t max_array_length = kMaxLength;
  /// Most elements of a list. Lists grow only as their elements arrive, so
  /// this too bounds the declared length alone; a reader that streams a
  /// list without keeping its elements may raise it.
  std::int64_t max_list_length = kMaxLength;
  /// When not empty, entries of the root compound (and of its compound
  /// entry named `nested_root`, if any) whose names are not listed here are
  /// checked as thoroughly as kept ones but not stored: a reader that needs a
  /// few keys pays nothing in memory for the rest of a document.
  std::span<const std::string_view> root_keys{};
  std::string_view nested_root{};
};

/// A decoded tree may take at most this many times the bytes it was decoded
/// from, plus `kTreeAllowance`; a document needing more is refused.
inline constexpr std::uint64_t kTreeBytesPerInputByte = 8;
inline constexpr std::uint64_t kTreeAllowance = std::uint64_t{64} << 20;

/// The root tag of a document and its name.
struct NamedValue {
  std::string name;
  Value value;
};

/// Reads one document: a tag id, a name and that tag's payload. The root may
/// be of any kind but End (callers check that it is the Compound they need);
/// bytes after it are not read. Hostile input fails with a short text (for
/// example "unexpected end of data", "unknown tag id 13", "nesting too
/// deep ...", "list too long: ...") and never allocates much beyond the bytes
/// actually present: a tree outgrowing `kTreeBytesPerInputByte` times the
/// bytes read so far plus `kTreeAllowance` fails ("document too large: ...").
[[nodiscard]] Result<NamedValue> decode_named(BufferedReader& in);
[[nodiscard]] Result<NamedValue> decode_named(BufferedReader& in, const DecodeLimits& limits);

/// The entries of a compound whose tag id and name were already read, up to
/// and including its End tag. `depth` is the compound's own nesting level
/// (the root's is 1), so the depth limit counts from the document's root.
[[nodiscard]] Result<Compound> decode_compound_payload(BufferedReader& in, std::size_t depth,
                                                       const DecodeLimits& limits = {});

/// `decode_named` without the root's name.
[[nodiscard]] Result<Value> decode(BufferedReader& in);
[[nodiscard]] Result<Value> decode(BufferedReader& in, const DecodeLimits& limits);

}  // namespace tessra::nbt
