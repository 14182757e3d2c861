#pragma once
/// The module function `open`.

#include "pyref.hpp"

namespace tessra::py {

/// The definition of the module function `open(input, format=None)`.
extern PyMethodDef open_method;

}  // namespace tessra::py
