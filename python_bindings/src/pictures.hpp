#pragma once
/// Pictures of block arrays: the module function `_render` behind
/// `tessra.render`, which runs the core's renderer with the GIL released.

#include "pyref.hpp"

namespace tessra::py {

/// The definition of the module function `_render(palette, indices, view, size)`.
extern PyMethodDef render_method;

}  // namespace tessra::py
