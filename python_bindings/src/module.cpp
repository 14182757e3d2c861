/// The extension module `tessra._tessra`, which the package `tessra`
/// re-exports: the functions `open`, `save_array` and `formats`, the classes
/// `VoxelReader`, `BlockArray` and `FormatInfo`, the version and
/// the name of the library that inflates gzip when reading (`inflate_backend`).
/// The value classes are not attributes; their types are made when first
/// needed and kept for the life of the process. Leaving out the
/// multiple-interpreters slot keeps the module out of sub-interpreters with
/// a GIL of their own, which must not share those types.

#include "arrays.hpp"
#include "common/block_state.hpp"
#include "common/observer.hpp"
#include "formats.hpp"
#include "io/gzip.hpp"
#include "open.hpp"
#include "pictures.hpp"
#include "pyref.hpp"
#include "reader.hpp"
#include "text_functions.hpp"

namespace tessra::py {
namespace {

int add_object(PyObject* module, const char* name, PyObject* value) {
#if PY_VERSION_HEX >= 0x030A0000
  return PyModule_AddObjectRef(module, name, value);
#else
  Py_XINCREF(value);
  if (PyModule_AddObject(module, name, value) < 0) {
    Py_XDECREF(value);
    return -1;
  }
  return 0;
#endif
}

#ifndef TESSRA_VERSION
#define TESSRA_VERSION "0+unknown"
#endif

int exec_module(PyObject* module) {
  // The module's thread-local data is made for this thread now, while memory
  // is plentiful: made on first use, a failure there aborts the process.
  (void)BlockState::air_rc();
  (void)check_interrupt();
  // Named after the package that users import, as the classes are.
  PyRef name = PyRef::steal(PyUnicode_FromString("tessra"));
  if (!name) return -1;
  PyRef open = PyRef::steal(PyCFunction_NewEx(&open_method, module, name.get()));
  if (!open || add_object(module, "open", open.get()) < 0) return -1;
  PyRef save_array = PyRef::steal(PyCFunction_NewEx(&save_array_method, module, name.get()));
  if (!save_array || add_object(module, "save_array", save_array.get()) < 0) return -1;
  PyRef formats = PyRef::steal(PyCFunction_NewEx(&formats_method, module, name.get()));
  if (!formats || add_object(module, "formats", formats.get()) < 0) return -1;
  if (PyModule_AddFunctions(module, text_methods) < 0) return -1;
  PyRef render = PyRef::steal(PyCFunction_NewEx(&render_method, module, name.get()));
  if (!render || add_object(module, "_render", render.get()) < 0) return -1;
  PyObject* format_info = format_info_type();
  if (!format_info || add_object(module, "FormatInfo", format_info) < 0) return -1;
  PyObject* block_array = block_array_type();
  if (!block_array || add_object(module, "BlockArray", block_array) < 0) return -1;
  PyObject* reader_type = voxel_reader_type();
  if (!reader_type || add_object(module, "VoxelReader", reader_type) < 0) return -1;
  if (PyModule_AddStringConstant(module, "__version__", TESSRA_VERSION) < 0) return -1;
  if (PyModule_AddStringConstant(module, "inflate_backend", inflate_backend_name()) < 0) return -1;
  return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
#ifdef Py_mod_gil
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "tessra._tessra",
    "The compiled part of tessra; import tessra instead.",
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace tessra::py

PyMODINIT_FUNC PyInit__tessra() { return PyModuleDef_Init(&tessra::py::module_def); }
