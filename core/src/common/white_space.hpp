#pragma once
/// Removal of Unicode white space from UTF-8 text, as the state and difference
/// parsers need it.

#include <string>
#include <string_view>

namespace tessra {

/// `text` without any character of the Unicode White_Space property. Bytes
/// that are not valid UTF-8 are kept as they are.
[[nodiscard]] std::string remove_white_space(std::string_view text);

}  // namespace tessra
