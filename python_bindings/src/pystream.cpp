#include "pystream.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "call.hpp"
#include "io/file.hpp"
#include "io/memory.hpp"
#include "io/os_file.hpp"

namespace tessra::py {
namespace {

/// Holds the interpreter for one call from inside the core. The core runs on
/// the thread that called into the module, so this is normally a no-op, and
/// an exception already on its way out is kept aside meanwhile.
class Attached {
 public:
  Attached() noexcept : state_(PyGILState_Ensure()) {}
  ~Attached() { PyGILState_Release(state_); }
  Attached(const Attached&) = delete;
  Attached& operator=(const Attached&) = delete;

 private:
  PyGILState_STATE state_;
  // Declared after the interpreter is held, released before it is let go.
  ErrorStash stash_;
};

std::string utf8_or(PyObject* text, const char* fallback) {
  if (text) {
    Py_ssize_t size = 0;
    if (const char* data = PyUnicode_AsUTF8AndSize(text, &size))
      return std::string(data, static_cast<std::size_t>(size));
    PyErr_Clear();
  }
  return fallback;
}

/// Whether `text` begins with `scheme`, ignoring the case of ASCII letters.
bool has_scheme(const char* text, std::size_t size, std::string_view scheme) {
  if (size < scheme.size()) return false;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != scheme[i]) return false;
  }
  return true;
}

/// The UTF-8 text of a str, or null with the encoding error set. Paths with
/// a NUL byte are refused: the operating system would open a different file.
/// Only a URL is refused as HTTP; "httpdocs.schem" is a local file.
const char* path_text(PyObject* text, bool& is_http) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text, &size);
  if (!data) return nullptr;
  const auto length = static_cast<std::size_t>(size);
  is_http = has_scheme(data, length, "http://") || has_scheme(data, length, "https://");
  if (!is_http && std::strlen(data) != static_cast<std::size_t>(size)) {
    PyErr_SetString(PyExc_ValueError, "embedded null byte");
    return nullptr;
  }
  return data;
}

/// Whether `object` has the attribute; -1 when looking it up raised anything
/// but AttributeError (that exception stays set).
int has_attribute(PyObject* object, const char* name) {
  PyRef attr = PyRef::steal(PyObject_GetAttrString(object, name));
  if (attr) return 1;
  if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
    PyErr_Clear();
    return 0;
  }
  return -1;
}

void raise_os_error(PyObject* path) { PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path); }

/// Opens `path` for reading; -1 with the OSError set (named after `name`).
int open_for_reading(const char* path, PyObject* name) {
  int fd = os_file::open(path, os_file::Access::kRead);
  if (fd < 0) {
    raise_os_error(name);
    return -1;
  }
  // Linux opens a directory for reading without complaint; reading it
  // would fail later with a less helpful message. (Windows refuses it at
  // open, with EISDIR.)
  if (os_file::is_folder(fd)) {
    (void)os_file::close(fd);
    errno = EISDIR;
    raise_os_error(name);
    return -1;
  }
  return fd;
}

int open_for_writing(const char* path, PyObject* name) {
  int fd = os_file::open(path, os_file::Access::kCreate);
  if (fd < 0) raise_os_error(name);
  return fd;
}

/// A temporary output: its bytes reach the disk before it is renamed over
/// the target, so that a crash just after cannot leave an empty file there.
class SyncedFileSink final : public ByteSink {
 public:
  explicit SyncedFileSink(int fd) noexcept : fd_(fd), file_(fd) {}

  [[nodiscard]] Result<std::size_t> write(std::span<const std::byte> data) override {
    return file_.write(data);
  }
  [[nodiscard]] Result<void> flush() override { return file_.flush(); }
  [[nodiscard]] Result<void> finish() override {
    if (fd_ >= 0) {
      const int fd = std::exchange(fd_, -1);
      if (os_file::sync(fd) != 0 && errno != EINVAL)
        return fail(std::string("cannot write file: ") + std::strerror(errno));
    }
    return file_.finish();
  }

 private:
  int fd_;
  FileSink file_;
};

/// Opens a temporary file beside `path` for a save that replaces it, through
/// `file`; an output that is no regular file is opened in place, as is one
/// in a folder where no file can be made (the file itself being writable).
/// Null with the OSError set (named after `name`) on failure.
std::unique_ptr<ByteSink> open_replacing(const char* path, PyObject* name, OutputFile& file) {
  auto in_place = [&]() -> std::unique_ptr<ByteSink> {
    const int fd = open_for_writing(path, name);
    return fd < 0 ? nullptr : std::make_unique<FileSink>(fd);
  };
  std::string target = path;
  // A symbolic link stays: the file it points to is replaced.
  if (std::optional<std::string> real = os_file::link_target(path)) {
    // A link to nothing yet: the file is made where it points.
    if (real->empty()) return in_place();
    target = std::move(*real);
  }
  const os_file::Kind st = os_file::kind_of(target.c_str());
  const bool exists = st.exists;
  if (exists && !st.regular) return in_place();
  if (exists) {
    // A file that may not be written stays refused, as opening it would be.
    const int probe = os_file::open(target.c_str(), os_file::Access::kWrite);
    if (probe < 0) {
      raise_os_error(name);
      return nullptr;
    }
    (void)os_file::close(probe);
  }
  const std::size_t slash = target.find_last_of(os_file::kPathSeparators);
  const std::string folder =
      slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
  const std::string base = target.substr(slash == std::string::npos ? 0 : slash + 1).substr(0, 100);
  static std::atomic<unsigned> counter{0};
  std::string temporary;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    const auto salt = static_cast<unsigned long long>(
        std::chrono::steady_clock::now().time_since_epoch().count() ^
        (static_cast<unsigned long long>(counter.fetch_add(1)) << 40));
    char suffix[64];
    std::snprintf(suffix, sizeof suffix, ".%d.%llx.part", static_cast<int>(os_file::process_id()),
                  salt);
    temporary = folder + "." + base + suffix;
    // Made with 0666 before the umask, as the file itself would be.
    fd = os_file::open(temporary.c_str(), os_file::Access::kCreateNew);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    if (exists && (errno == EACCES || errno == EPERM || errno == EROFS)) return in_place();
    raise_os_error(name);
    return nullptr;
  }
  // A replaced file keeps its permissions.
  if (exists) os_file::set_mode(fd, st.mode);
  file.replace(std::move(temporary), std::move(target));
  return std::make_unique<SyncedFileSink>(fd);
}

/// Whether the object's type implements os.PathLike (looked up on the type,
/// as os.fspath does); -1 when the lookup raised.
int is_path_like(PyObject* object) {
  return has_attribute(reinterpret_cast<PyObject*>(Py_TYPE(object)), "__fspath__");
}

/// Opens the file a path-like object names, with its path as the operating
/// system takes it: str in the file system encoding, bytes unchanged. The
/// "http" refusal of str paths does not apply, since such an object names a
/// local file by construction. -1 with the exception set on failure.
int open_path_like(PyObject* object) {
  PyObject* encoded = nullptr;
  if (!PyUnicode_FSConverter(object, &encoded)) return -1;
  PyRef owned = PyRef::steal(encoded);
  return open_for_reading(PyBytes_AS_STRING(encoded), object);
}

/// The sink of a save into the file a path-like object names (see
/// `open_path_like`), or null with the exception set.
std::unique_ptr<ByteSink> sink_of_path_like(PyObject* object, OutputFile& file) {
  PyObject* encoded = nullptr;
  if (!PyUnicode_FSConverter(object, &encoded)) return nullptr;
  PyRef owned = PyRef::steal(encoded);
  return open_replacing(PyBytes_AS_STRING(encoded), object, file);
}

}  // namespace

std::string take_exception_text() {
#if PY_VERSION_HEX >= 0x030C0000
  PyRef value = PyRef::steal(PyErr_GetRaisedException());
  if (!value) return "<unknown exception>";
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value.get()));
#else
  PyObject *raw_type = nullptr, *raw_value = nullptr, *raw_tb = nullptr;
  PyErr_Fetch(&raw_type, &raw_value, &raw_tb);
  PyErr_NormalizeException(&raw_type, &raw_value, &raw_tb);
  PyRef owned_type = PyRef::steal(raw_type), value = PyRef::steal(raw_value),
        tb = PyRef::steal(raw_tb);
  if (!raw_type) return "<unknown exception>";
  PyObject* type = raw_type;
#endif
  const char* fallback_name = reinterpret_cast<PyTypeObject*>(type)->tp_name;
  PyRef qualname = PyRef::steal(PyObject_GetAttrString(type, "__qualname__"));
  std::string name = qualname && PyUnicode_Check(qualname.get())
                         ? utf8_or(qualname.get(), fallback_name)
                         : std::string(fallback_name);
  PyErr_Clear();
  PyRef str = PyRef::steal(value ? PyObject_Str(value.get()) : PyUnicode_FromString(""));
  std::string message =
      str ? utf8_or(str.get(), "<exception str() failed>") : "<exception str() failed>";
  PyErr_Clear();
  return name + ": " + message;
}

PyStreamAdapter::PyStreamAdapter(PyObject* object) noexcept : object_(object) {
  Py_INCREF(object_);
}

PyStreamAdapter::~PyStreamAdapter() {
  if (watcher_) *watcher_ = nullptr;
  Attached attached;
  Py_DECREF(object_);
}

namespace {

/// The error for the exception a Python method just raised: an interrupt or
/// SystemExit is kept to reach the caller as itself, anything else becomes
/// the error's text.
std::unexpected<Error> failed_call() {
  CoreCall* call = CoreCall::current();
  if (call && pending_exception_must_propagate()) {
    call->keep_pending_exception();
    return fail(kInterrupted);
  }
  return fail(take_exception_text());
}

/// Whether the work this adapter serves is stopping: then Python is not called
/// again, so a read that detection would retry cannot succeed after the
/// interrupt.
bool stopping() {
  CoreCall* call = CoreCall::current();
  if (!call) return false;
  call->uses_python_io();
  return call->stopping();
}

}  // namespace

Result<std::size_t> PyStreamAdapter::read(std::span<std::byte> out) {
  Attached attached;
  if (stopping()) return fail(kInterrupted);
  PyRef result = PyRef::steal(
      PyObject_CallMethod(object_, "read", "(n)", static_cast<Py_ssize_t>(out.size())));
  if (!result) return failed_call();
  if (!PyBytes_Check(result.get()))
    return fail(std::string("read() returned ") + Py_TYPE(result.get())->tp_name +
                ", expected bytes");
  const auto size = static_cast<std::size_t>(PyBytes_GET_SIZE(result.get()));
  // Keeping only what fits would lose the rest of the object's data in silence.
  if (size > out.size()) {
    return fail("read() returned " + std::to_string(size) + " bytes, more than the " +
                std::to_string(out.size()) + " asked");
  }
  if (size != 0) std::memcpy(out.data(), PyBytes_AS_STRING(result.get()), size);
  return size;
}

Result<std::size_t> PyStreamAdapter::write(std::span<const std::byte> data) {
  Attached attached;
  if (stopping()) return fail(kInterrupted);
  PyRef bytes = PyRef::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data.data()),
                                                       static_cast<Py_ssize_t>(data.size())));
  if (!bytes) return failed_call();
  PyRef result = PyRef::steal(PyObject_CallMethod(object_, "write", "(O)", bytes.get()));
  if (!result) return failed_call();
  PyRef index = PyRef::steal(PyNumber_Index(result.get()));
  unsigned long long written =
      index ? PyLong_AsUnsignedLongLong(index.get()) : static_cast<unsigned long long>(-1);
  if (!index || PyErr_Occurred() || written > 0xFFFFFFFFull) {
    PyErr_Clear();
    return fail("Failed to extract written length");
  }
  // A count above what was offered would make the buffer in front skip
  // bytes it never handed over.
  return std::min(static_cast<std::size_t>(written), data.size());
}

Result<void> PyStreamAdapter::flush() {
  Attached attached;
  if (stopping()) return fail(kInterrupted);
  PyRef result = PyRef::steal(PyObject_CallMethod(object_, "flush", nullptr));
  if (!result) return failed_call();
  return {};
}

PySource reader_from(PyObject* input) {
  if (PyUnicode_Check(input)) {
    bool is_http = false;
    const char* path = path_text(input, is_http);
    if (!path) return {};
    if (is_http) {
      PyErr_SetString(PyExc_NotImplementedError, "HTTP not linked");
      return {};
    }
    int fd = open_for_reading(path, input);
    if (fd < 0) return {};
    return {std::make_unique<FileSource>(fd), nullptr};
  }
  if (PyBytes_Check(input)) {
    std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(PyBytes_AS_STRING(input)),
                                     static_cast<std::size_t>(PyBytes_GET_SIZE(input)));
    return {MemorySource::from(bytes), nullptr};
  }
  if (PyByteArray_Check(input) || PyMemoryView_Check(input)) {
    // Copied like bytes, so later changes to the buffer cannot reach the reader.
    struct View {
      Py_buffer buffer;
      ~View() { PyBuffer_Release(&buffer); }
    };
    Py_buffer buffer;
    if (PyObject_GetBuffer(input, &buffer, PyBUF_C_CONTIGUOUS) < 0) return {};
    const View view{buffer};
    return {MemorySource::from(
                std::span<const std::byte>(static_cast<const std::byte*>(view.buffer.buf),
                                           static_cast<std::size_t>(view.buffer.len))),
            nullptr};
  }
  switch (has_attribute(input, "read")) {
    case 1: {
      auto adapter = std::make_unique<PyStreamAdapter>(input);
      PyStreamAdapter* raw = adapter.get();
      return {std::move(adapter), raw};
    }
    case 0:
      break;
    default:
      return {};
  }
  // Path objects are tested after "read", so an object offering both keeps
  // being read as a file-like object.
  switch (is_path_like(input)) {
    case 1: {
      int fd = open_path_like(input);
      if (fd < 0) return {};
      return {std::make_unique<FileSource>(fd), nullptr};
    }
    case 0:
      PyErr_SetString(PyExc_TypeError, "Input must be a path, URL, bytes, or file-like object");
      return {};
    default:
      return {};
  }
}

OutputFile::~OutputFile() {
  if (!temporary_.empty()) (void)os_file::remove(temporary_.c_str());
}

void OutputFile::replace(std::string temporary, std::string target) {
  temporary_ = std::move(temporary);
  target_ = std::move(target);
}

bool OutputFile::commit(PyObject* output) {
  if (temporary_.empty()) return true;
  if (os_file::replace(temporary_.c_str(), target_.c_str()) != 0) {
    raise_os_error(output);
    return false;
  }
  temporary_.clear();
  return true;
}

std::unique_ptr<ByteSink> writer_from(PyObject* output, OutputFile& file) {
  if (PyUnicode_Check(output)) {
    bool is_http = false;
    const char* path = path_text(output, is_http);
    if (!path) return nullptr;
    if (is_http) {
      PyErr_SetString(PyExc_NotImplementedError, "HTTP not linked");
      return nullptr;
    }
    return open_replacing(path, output, file);
  }
  switch (has_attribute(output, "write")) {
    case 1:
      return std::make_unique<PyStreamAdapter>(output);
    case 0:
      break;
    default:
      return nullptr;
  }
  switch (is_path_like(output)) {
    case 1:
      return sink_of_path_like(output, file);
    case 0:
      PyErr_SetString(PyExc_TypeError, "Input must be a path, URL, or file-like object");
      return nullptr;
    default:
      return nullptr;
  }
}

namespace {

/// A str or bytes path as UTF-8 (bytes decoded as the file system does;
/// characters UTF-8 cannot hold replaced), or nothing with no exception set.
std::optional<std::string> path_utf8(PyObject* path) {
  PyRef text;
  if (PyBytes_Check(path)) {
    text = PyRef::steal(
        PyUnicode_DecodeFSDefaultAndSize(PyBytes_AS_STRING(path), PyBytes_GET_SIZE(path)));
  } else if (PyUnicode_Check(path)) {
    text = PyRef::borrow(path);
  }
  PyRef utf8 =
      text ? PyRef::steal(PyUnicode_AsEncodedString(text.get(), "utf-8", "replace")) : PyRef();
  if (!utf8) {
    PyErr_Clear();
    return std::nullopt;
  }
  return std::string(PyBytes_AS_STRING(utf8.get()),
                     static_cast<std::size_t>(PyBytes_GET_SIZE(utf8.get())));
}

/// The last component of a path without its last extension, as Python's
/// `pathlib.PurePath.stem` gives it for the usual names.
std::string stem_of(std::string_view path) {
  const std::size_t slash = path.find_last_of(os_file::kPathSeparators);
  std::string_view name = path.substr(slash == std::string_view::npos ? 0 : slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && dot > 0 && dot + 1 < name.size()) name = name.substr(0, dot);
  return std::string(name);
}

}  // namespace

std::string output_name(PyObject* output) {
  constexpr const char* kUnnamed = "Unnamed";
  std::optional<std::string> path;
  const int file_like = PyUnicode_Check(output) ? 0 : has_attribute(output, "write");
  if (file_like < 0) {
    PyErr_Clear();
  } else if (PyUnicode_Check(output)) {
    path = path_utf8(output);
  } else if (file_like == 1) {
    // A file-like object: its "name", when that is a path (open files have one).
    PyRef name = PyRef::steal(PyObject_GetAttrString(output, "name"));
    if (name && (PyUnicode_Check(name.get()) || PyBytes_Check(name.get())))
      path = path_utf8(name.get());
  } else {
    PyRef fs = PyRef::steal(PyOS_FSPath(output));
    if (fs) path = path_utf8(fs.get());
  }
  PyErr_Clear();
  if (!path) return kUnnamed;
  std::string stem = stem_of(*path);
  return stem.empty() ? kUnnamed : stem;
}

}  // namespace tessra::py
