#pragma once
/// The formats as the module names them, taken from the core's registry: the
/// keywords of `open`, `save` and `save_array`, the versions a writer can be
/// asked for, and the module function `formats()` that lists them.

#include <optional>
#include <string>
#include <string_view>

#include "formats/registry.hpp"
#include "pyref.hpp"

namespace tessra::py {

/// The definition of the module function `formats()`.
extern PyMethodDef formats_method;
/// The `FormatInfo` type of its items (borrowed; null with an exception set).
[[nodiscard]] PyObject* format_info_type();

/// A format name as the module shows it in messages: ASCII letters
/// upper-cased, every other byte kept.
[[nodiscard]] std::string keyword_of(std::string_view name);
/// The registry's format whose keyword is `name`, ASCII letters compared
/// without regard to case (whatever the C locale), or null.
[[nodiscard]] const FormatEntry* format_named(std::string_view name);
/// The format named `name` that has a writer, or null.
[[nodiscard]] const FormatEntry* writer_named(std::string_view name);

/// The `format` argument of `save` and `save_array` (`function` names the
/// caller in its TypeError): "trq" when absent. False with TypeError set when
/// it is not a str; the view lives as long as the object.
[[nodiscard]] bool parse_format(PyObject* object, const char* function, std::string_view& out);
/// The `version` argument of `save` and `save_array` (`function` names the
/// caller in its TypeError): None, or a version the writer of `format`
/// accepts. False with TypeError or ValueError set otherwise.
[[nodiscard]] bool parse_version(PyObject* object, const FormatEntry& format,
                                 std::optional<int>& out, const char* function);

}  // namespace tessra::py
