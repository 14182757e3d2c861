/*
 * Exposes the format table from formats() to Python and parses the format and version arguments of
 * the save functions. py_formats builds one FormatInfo struct sequence per entry, in table order,
 * from a type created once through format_info_cache. Keyword lookups compare ASCII letters
 * without case, so "Sponge" and "SPONGE" find the same entry; writer_named further requires a
 * writer factory. parse_version checks the type, then whether the format has versions, then
 * membership, building its messages with either, formats_with_versions and versions_of.
 */
#include "formats.hpp"

#include <algorithm>
#include <cstddef>
#include <span>
#include <vector>

#include "errors.hpp"
#include "type_cache.hpp"

namespace tessra::py {
namespace {

// Only a to z change; every other byte, including those of UTF-8 sequences, is compared as it is.
char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool same_keyword(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_upper(x) == ascii_upper(y);
         });
}

/// "a", "a or b", "a, b or c".
std::string either(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    // For {"2", "3", "4"}: i=1 adds ", ", i=2 is last and adds " or ", giving "2, 3 or 4". An
    // empty list gives "".
    if (i > 0) out += i + 1 == items.size() ? " or " : ", ";
    out += items[i];
  }
  return out;
}

/// The formats whose writer can be asked for a version: "the sponge format".
std::string formats_with_versions() {
  std::vector<std::string> keywords;
  for (const FormatEntry& entry : formats())
    if (!entry.writer_versions.empty()) keywords.emplace_back(entry.keyword);
  // Two keywords "a" and "b" give "the a or b formats".
  return "the " + either(keywords) + (keywords.size() == 1 ? " format" : " formats");
}

/// The versions of a writer, lowest first: "2 or 3".
std::string versions_of(const FormatEntry& format) {
  // Copied and sorted because the table lists the default first; {3, 2} gives "2 or 3".
  std::vector<int> versions(format.writer_versions.begin(), format.writer_versions.end());
  std::sort(versions.begin(), versions.end());
  std::vector<std::string> texts;
  for (const int v : versions) texts.push_back(std::to_string(v));
  return either(texts);
}

// ---------------------------------------------------------------------------
// FormatInfo and formats()

PyStructSequence_Field format_info_fields[] = {
    {"keyword", "the name open, save and VoxelReader.format() use, such as \"sponge\""},
    {"label", "how people call the format, such as \"Mojang structure\""},
    {"extensions", "tuple of its usual file extensions; the first is the one written"},
    {"message_prefix", "what its reader's error messages start with, such as \"Sponge: \""},
    {"readable_by_name", "whether open() takes its keyword (otherwise only detection reads it)"},
    {"writable", "whether save() and save_array() write it"},
    {"versions", "tuple of the versions its writer can be asked for, the default first"},
    {nullptr, nullptr},
};

// The count 7 must equal the number of fields before the null sentinel.
PyStructSequence_Desc format_info_desc = {
    "tessra.FormatInfo",
    "What tessra knows of one format: its keyword, its name, its file extensions and what it can "
    "do.",
    format_info_fields,
    7,
};

TypeCache format_info_cache;

PyObject* text(std::string_view s) {
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

// PyTuple_SET_ITEM takes over each item; on a failing item the partly filled tuple stays with out
// and null is returned.
PyObject* texts(std::span<const std::string_view> items) {
  PyRef out = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
  if (!out) return nullptr;
  for (std::size_t i = 0; i < items.size(); ++i) {
    PyObject* item = text(items[i]);
    if (!item) return nullptr;
    PyTuple_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), item);
  }
  return out.release();
}

PyObject* numbers(std::span<const int> items) {
  PyRef out = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
  if (!out) return nullptr;
  for (std::size_t i = 0; i < items.size(); ++i) {
    PyObject* item = PyLong_FromLong(items[i]);
    if (!item) return nullptr;
    PyTuple_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), item);
  }
  return out.release();
}

// All seven values are built before the sequence exists, so any failure returns before a
// half-filled FormatInfo is made. "writable" is whether the entry has a writer factory.
PyObject* format_info(PyTypeObject* type, const FormatEntry& entry) {
  PyRef values[] = {
      PyRef::steal(text(entry.keyword)),
      PyRef::steal(text(entry.label)),
      PyRef::steal(texts(entry.extensions)),
      PyRef::steal(text(entry.message_prefix)),
      PyRef::steal(PyBool_FromLong(entry.named)),
      PyRef::steal(PyBool_FromLong(entry.make_writer != nullptr)),
      PyRef::steal(numbers(entry.writer_versions)),
  };
  for (const PyRef& value : values)
    if (!value) return nullptr;
  PyRef info = PyRef::steal(PyStructSequence_New(type));
  if (!info) return nullptr;
  // Each release hands its reference to the sequence, which takes it over.
  for (Py_ssize_t i = 0; i < 7; ++i) PyStructSequence_SetItem(info.get(), i, values[i].release());
  return info.release();
}

// The first entry that fails to convert ends the call with null and its exception pending.
PyObject* py_formats(PyObject*, PyObject*) {
  PyObject* type = format_info_type();
  if (!type) return nullptr;
  const std::span<const FormatEntry> all = formats();
  PyRef out = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(all.size())));
  if (!out) return nullptr;
  for (std::size_t i = 0; i < all.size(); ++i) {
    PyObject* info = format_info(reinterpret_cast<PyTypeObject*>(type), all[i]);
    if (!info) return nullptr;
    PyTuple_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), info);
  }
  return out.release();
}

}  // namespace

// guarded turns running out of memory during the call into MemoryError.
PyMethodDef formats_method = {
    "formats", guarded<py_formats>(), METH_NOARGS,
    "formats()\n--\n\n"
    "Every format tessra knows, as a tuple of FormatInfo (keyword, label, extensions,\n"
    "message_prefix, readable_by_name, writable, versions), in the order detection\n"
    "decides between them."};

PyObject* format_info_type() {
  return format_info_cache.get([]() -> PyObject* {
    return reinterpret_cast<PyObject*>(PyStructSequence_NewType(&format_info_desc));
  });
}

std::string keyword_of(std::string_view name) {
  std::string out(name);
  // Upper-cases ASCII only: "trq" becomes "TRQ".
  for (char& c : out) c = ascii_upper(c);
  return out;
}

const FormatEntry* format_named(std::string_view name) {
  // The first match in table order wins.
  for (const FormatEntry& entry : formats())
    if (same_keyword(entry.keyword, name)) return &entry;
  return nullptr;
}

const FormatEntry* writer_named(std::string_view name) {
  const FormatEntry* entry = format_named(name);
  return entry && entry->make_writer ? entry : nullptr;
}

bool parse_format(PyObject* object, const char* function, std::string_view& out) {
  // An absent argument keeps "trq"; a str is not checked against the table here.
  out = "trq";
  if (!object) return true;
  if (!PyUnicode_Check(object)) {
    PyErr_Format(PyExc_TypeError, "%s() argument 'format' must be str, not %.200s", function,
                 Py_TYPE(object)->tp_name);
    return false;
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(object, &size);
  if (!data) return false;
  // The view points into the UTF-8 buffer the str object holds, so it stays valid only while that
  // object lives.
  out = std::string_view(data, static_cast<std::size_t>(size));
  return true;
}

bool parse_version(PyObject* object, const FormatEntry& format, std::optional<int>& out,
                   const char* function) {
  // Absent or None leaves out untouched, keeping the caller's default.
  if (object == nullptr || object == Py_None) return true;
  // bool is excluded because it is a subclass of int.
  if (!PyLong_Check(object) || PyBool_Check(object)) {
    PyErr_Format(PyExc_TypeError, "%s() argument 'version' must be int or None, not %.200s",
                 function, Py_TYPE(object)->tp_name);
    return false;
  }
  // Asking a format without versions for one names the formats that have them.
  if (format.writer_versions.empty()) {
    const std::string message = "A version can be chosen only for " + formats_with_versions();
    PyErr_SetString(PyExc_ValueError, message.c_str());
    return false;
  }
  int overflow = 0;
  const long version = PyLong_AsLongAndOverflow(object, &overflow);
  if (version == -1 && PyErr_Occurred()) return false;
  // An overflowing value counts as unknown, so it is reported as unsupported rather than as
  // OverflowError.
  const bool known =
      overflow == 0 && std::find(format.writer_versions.begin(), format.writer_versions.end(),
                                 version) != format.writer_versions.end();
  if (!known) {
    // str() of the object shows even an overflowing value in full: 5 for a writer with versions
    // {3, 2} gives "Unsupported <label> version 5 (2 or 3)".
    PyRef shown = PyRef::steal(PyObject_Str(object));
    if (!shown) return false;
    PyErr_Format(PyExc_ValueError, "Unsupported %s version %U (%s)",
                 std::string(format.label).c_str(), shown.get(), versions_of(format).c_str());
    return false;
  }
  // The cast keeps the value, which equals an int from the list.
  out = static_cast<int>(version);
  return true;
}

}  // namespace tessra::py
