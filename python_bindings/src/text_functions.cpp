/*
 * Defines the three METH_O functions exported in text_methods. One turns a block state text into
 * its canonical text after checking that the state can be written, one parses SNBT into Python
 * values, and one renders a Python value as SNBT. Each first reads or converts its argument, then
 * reports core failures as ValueError carrying the core's message.
 */
#include "text_functions.hpp"

#include <string>
#include <string_view>

#include "common/block_state.hpp"
#include "errors.hpp"
#include "nbt/snbt.hpp"
#include "nbt_values.hpp"

namespace tessra::py {
namespace {

// out views the str's own UTF-8 buffer, which stays valid only while text is alive.
bool utf8_of(PyObject* text, const char* what, std::string_view& out) {
  if (!PyUnicode_Check(text)) {
    PyErr_Format(PyExc_TypeError, "%s must be a str, not %.200s", what, Py_TYPE(text)->tp_name);
    return false;
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text, &size);
  if (!data) return false;
  out = std::string_view(data, static_cast<std::size_t>(size));
  return true;
}

PyObject* state_text(PyObject*, PyObject* text) {
  std::string_view view;
  if (!utf8_of(text, "a block state", view)) return nullptr;
  auto state = BlockState::from_stored_text(view);
  if (state) {
    // A text that parses but fails check_writable gets the same ValueError as one that does not
    // parse.
    if (auto fine = BlockState::check_writable(**state, false); !fine)
      state = std::unexpected(std::move(fine.error()));
  }
  if (!state) {
    PyErr_Format(PyExc_ValueError, "%R is not a block state: %s", text,
                 state.error().message.c_str());
    return nullptr;
  }
  // The result is rebuilt from the parsed state, not copied from the input text.
  const std::string canonical = (*state)->to_string();
  return PyUnicode_FromStringAndSize(canonical.data(), static_cast<Py_ssize_t>(canonical.size()));
}

PyObject* parse_snbt_function(PyObject*, PyObject* text) {
  std::string_view view;
  if (!utf8_of(text, "SNBT", view)) return nullptr;
  auto value = nbt::parse_snbt(view);
  if (!value) return raise_text(PyExc_ValueError, value.error().message);
  return nbt_to_python(*value);
}

PyObject* to_snbt_function(PyObject*, PyObject* value) {
  nbt::Value v;
  if (!nbt_from_python(value, "value", v)) return nullptr;
  auto text = nbt::to_snbt(v);
  if (!text) return raise_text(PyExc_ValueError, text.error().message);
  return PyUnicode_FromStringAndSize(text->data(), static_cast<Py_ssize_t>(text->size()));
}

}  // namespace

// Ends with a null sentinel entry, as PyMethodDef arrays require. The "--" line in each docstring
// gives Python the signature for introspection.
PyMethodDef text_methods[] = {
    {"_state_text", state_text, METH_O,
     "_state_text(text, /)\n--\n\nThe canonical text of a block state; ValueError if none."},
    {"_parse_snbt", parse_snbt_function, METH_O,
     "_parse_snbt(text, /)\n--\n\nThe value of an SNBT text (see tessra.nbt.parse_snbt)."},
    {"_to_snbt", to_snbt_function, METH_O,
     "_to_snbt(value, /)\n--\n\nThe SNBT text of a value (see tessra.nbt.to_snbt)."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace tessra::py
