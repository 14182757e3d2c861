#pragma once
/// Decoding one whole NBT document into a value tree.

#include <cstdint>
#include <string>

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
};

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
/// actually present.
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
