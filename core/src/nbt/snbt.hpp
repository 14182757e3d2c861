#pragma once
/// SNBT, the text form of NBT that the game's commands take:
/// `{Count:64b,Slot:0b,id:"minecraft:diamond"}`.

#include <string>
#include <string_view>

#include "common/error.hpp"
#include "nbt/value.hpp"

namespace tessra::nbt {

/// Reads `text` as exactly one value; white space may surround it and
/// separate its tokens. Compounds `{k:v,...}` (keys unquoted
/// `[0-9A-Za-z_\-.+]+` or quoted), lists `[v,...]` of one kind (an empty
/// one has kind End), arrays `[B;...]`, `[I;...]`, `[L;...]`, numbers with
/// the suffixes b, s, l, f, d in either case (none: Int, or Double with a
/// point or exponent), `true` and `false` as Bytes, strings in double or
/// single quotes with backslash escapes (`\\ \" \' \n \t \r \b \f \uXXXX`),
/// and any other unquoted word as a String. A trailing comma before a
/// closing bracket is allowed, as the game allows it.
///
/// Refused, with a message naming the byte offset: text that is not UTF-8,
/// numbers outside their kind, lists mixing kinds, repeated compound keys,
/// lists or arrays over `kMaxLength` elements, and compounds and lists nested
/// deeper than `kMaxDepth`.
[[nodiscard]] Result<Value> parse_snbt(std::string_view text);

/// The compact text of `value` (no white space), which `parse_snbt` reads
/// back as an equal value: every number carries its kind's suffix but Int,
/// floating point in the shortest form that keeps its bits. One loss is
/// accepted: an empty list of any element kind prints as `[]`, which reads
/// back as an empty list of kind End.
///
/// Refused: NaN and infinities (SNBT has no form for them), values of kind
/// End, list elements of another kind than the list's, strings or keys that
/// are not UTF-8, and nesting deeper than `kMaxDepth`.
[[nodiscard]] Result<std::string> to_snbt(const Value& value);

}  // namespace tessra::nbt
