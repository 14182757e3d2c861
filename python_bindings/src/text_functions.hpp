#pragma once
/// The module's private text functions, for the Python parts of the package:
/// block state texts in their canonical form, and SNBT.

#include "pyref.hpp"

namespace tessra::py {

/// Null-terminated.
extern PyMethodDef text_methods[];

}  // namespace tessra::py
