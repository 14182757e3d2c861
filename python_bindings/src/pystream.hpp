#pragma once
/// Turns the Python objects given to `open` and `save` into byte sources and
/// sinks: a path becomes a file, bytes an in-memory copy, and any object with
/// the right method a `PyStreamAdapter` that calls it.

#include <memory>

#include "io/byte_io.hpp"
#include "pyref.hpp"

namespace tessra::py {

/// Forwards byte reads, writes and flushes to a Python file-like object.
/// Python exceptions never escape: they become the error's text
/// ("Type: message") and are cleared. Destroying the adapter only releases
/// the object, it never closes it.
class PyStreamAdapter final : public ByteSource, public ByteSink {
 public:
  /// Takes a new reference to `object`.
  explicit PyStreamAdapter(PyObject* object) noexcept;
  ~PyStreamAdapter() override;
  PyStreamAdapter(const PyStreamAdapter&) = delete;
  PyStreamAdapter& operator=(const PyStreamAdapter&) = delete;

  [[nodiscard]] Result<std::size_t> read(std::span<std::byte> out) override;
  [[nodiscard]] Result<std::size_t> write(std::span<const std::byte> data) override;
  [[nodiscard]] Result<void> flush() override;

  [[nodiscard]] PyObject* object() const noexcept { return object_; }

  /// Makes the adapter clear `*slot` when it is destroyed, so an owner far
  /// up the chain can keep a borrowed pointer to the object (for the cycle
  /// collector) without outliving it.
  void clear_on_release(PyObject** slot) noexcept { watcher_ = slot; }

 private:
  PyObject* object_;
  PyObject** watcher_ = nullptr;
};

/// A byte source and, when it is a `PyStreamAdapter`, that adapter (owned by
/// `source`).
struct PySource {
  std::unique_ptr<ByteSource> source;
  PyStreamAdapter* adapter = nullptr;
};

/// The byte source for `open`'s input, or a null source with a Python
/// exception set.
[[nodiscard]] PySource reader_from(PyObject* input);
/// A save into a path writes a temporary file beside it, renamed over the
/// path only once the save succeeded: a failed or interrupted save leaves
/// what was there untouched. Dropped uncommitted, it removes the temporary.
class OutputFile {
 public:
  OutputFile() = default;
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  /// Names the temporary `temporary` that `commit` renames to `target`.
  void replace(std::string temporary, std::string target);
  /// Puts the written file in place (nothing to do for an output written in
  /// place); false with OSError (named after `output`) set.
  [[nodiscard]] bool commit(PyObject* output);

 private:
  std::string temporary_;
  std::string target_;
};

/// The byte sink for `save`'s output, or null with a Python exception set.
/// A path that names a regular file, or nothing yet, is written through
/// `file` (see `OutputFile`); devices and FIFOs are written in place.
[[nodiscard]] std::unique_ptr<ByteSink> writer_from(PyObject* output, OutputFile& file);

/// The name a save into `output` gives its content: the last component of
/// its path without the last extension ("house" for "builds/house.litematic"),
/// for a file-like object that of its `name` attribute when that is a path,
/// else "Unnamed". Leaves no exception set.
[[nodiscard]] std::string output_name(PyObject* output);

/// The pending Python exception as "Type: message", cleared.
[[nodiscard]] std::string take_exception_text();

}  // namespace tessra::py
