#include "reader.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "arrays.hpp"
#include "call.hpp"
#include "io/byte_io.hpp"
#include "io/gzip.hpp"
#include "nbt_values.hpp"
#include "pystream.hpp"
#include "shared.hpp"
#include "detect/any_reader.hpp"
#include "formats/litematica/litematic_reader.hpp"
#include "formats/litematica/litematic_writer.hpp"
#include "formats/structure/structure_reader.hpp"
#include "formats/structure/structure_writer.hpp"
#include "formats/sponge/sponge_reader.hpp"
#include "formats/sponge/sponge_writer.hpp"
#include "stream/stream.hpp"
#include "formats/trq/trq_reader.hpp"
#include "formats/trq/trq_writer.hpp"

#ifndef Py_TPFLAGS_IMMUTABLETYPE
#define Py_TPFLAGS_IMMUTABLETYPE 0
#endif
#ifndef Py_TPFLAGS_DISALLOW_INSTANTIATION
#define Py_TPFLAGS_DISALLOW_INSTANTIATION 0
#define TESSRA_CLEAR_TP_NEW 1
#endif

namespace tessra::py {
namespace {

constexpr const char* kReaderName = "tessra::reader::VoxelReader";
constexpr std::size_t kBulkSize = 8192;
constexpr std::size_t kCallbackBatch = 1024;
constexpr int kGzipLevel = 6;

// ---------------------------------------------------------------------------
// Format keywords

using ReaderFactory = std::unique_ptr<SchematicInputStream> (*)(std::unique_ptr<ByteSource> compressed);

/// The input as the format readers read it: inflated, behind a read buffer.
/// Files and memory go to the inflater as they are, which then reads a
/// member again from the source where it would otherwise keep a copy.
std::unique_ptr<BufferedReader> decoded_from(std::unique_ptr<ByteSource> compressed) {
  if (!compressed->positional()) compressed = std::make_unique<BufferedReader>(std::move(compressed));
  return std::make_unique<BufferedReader>(std::make_unique<GzipSource>(std::move(compressed)));
}

template <class Reader>
std::unique_ptr<SchematicInputStream> make_reader(std::unique_ptr<ByteSource> compressed) {
  return std::make_unique<Reader>(decoded_from(std::move(compressed)));
}

/// The readers `open` can build, by keyword. Every constructor takes the
/// gzip-compressed input alone and reads nothing.
struct ReaderKeyword {
  std::string_view keyword;
  ReaderFactory make;
};
const ReaderKeyword kReaderKeywords[] = {
    {"MOJANG", make_reader<MojangSchematicInputStream>},
    {"SPONGE", make_reader<SpongeSchematicInputStream>},
    {"AUTO",
     [](std::unique_ptr<ByteSource> compressed) -> std::unique_ptr<SchematicInputStream> {
       return AnySchematicInputStream::new_from_known_compressed(std::move(compressed));
     }},
    {"LITEMATIC", make_reader<LitematicSchematicInputStream>},
    {"TRQ", make_reader<TRQSchematicInputStream>},
};

/// What a writer is made for: the reader's box, for formats that name their
/// content the name `output_name` gives the output, and what `save` was asked
/// for beyond the format.
struct SaveTarget {
  Boundary boundary;
  std::string name;
  /// The Sponge version (2 or 3); absent: the format's default.
  std::optional<int> version;
};

using WriterFactory = std::unique_ptr<SchematicOutputStream> (*)(std::unique_ptr<BufferedWriter> encoded,
                                                                 const SaveTarget& target);

/// The writers `save` can build, by keyword ("AUTO" is refused before this).
struct WriterKeyword {
  std::string_view keyword;
  WriterFactory make;
  /// Whether the writer uses `SaveTarget::name`; only then is it looked up.
  bool named = false;
};
const WriterKeyword kWriterKeywords[] = {
    {"MOJANG",
     [](std::unique_ptr<BufferedWriter> encoded, const SaveTarget& target) -> std::unique_ptr<SchematicOutputStream> {
       return std::make_unique<MojangSchematicOutputStream>(std::move(encoded), target.boundary);
     }},
    {"SPONGE",
     [](std::unique_ptr<BufferedWriter> encoded, const SaveTarget& target) -> std::unique_ptr<SchematicOutputStream> {
       return std::make_unique<SpongeSchematicOutputStream>(std::move(encoded), target.boundary,
                                                            target.version.value_or(3));
     }},
    {"TRQ",
     [](std::unique_ptr<BufferedWriter> encoded, const SaveTarget& target) -> std::unique_ptr<SchematicOutputStream> {
       return std::make_unique<TRQSchematicOutputStream>(std::move(encoded), AxisOrder::XYZ, target.boundary);
     }},
    {"LITEMATIC",
     [](std::unique_ptr<BufferedWriter> encoded, const SaveTarget& target) -> std::unique_ptr<SchematicOutputStream> {
       return std::make_unique<LitematicSchematicOutputStream>(std::move(encoded), target.boundary, target.name);
     },
     true},
};

// ---------------------------------------------------------------------------
// Errors

/// Raises `type` with a core message; the text is decoded leniently so a
/// stray byte cannot replace the error with a decoding error.
void raise_text(PyObject* type, std::string_view message) {
  PyRef text = PyRef::steal(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
  if (text) PyErr_SetObject(type, text.get());
}

PyObject* runtime_error(std::string_view message) {
  raise_text(PyExc_RuntimeError, message);
  return nullptr;
}

// ---------------------------------------------------------------------------
// The object

struct VoxelReaderObject {
  PyObject_HEAD
  std::unique_ptr<SchematicInputStream> reader;
  /// The state objects handed out, one per core state.
  StateCache states;
  /// What `format()` says once the reader is closed.
  std::string closed_format;
  /// The Python file-like object deep inside `reader`, if any, so the cycle
  /// collector can see it. The adapter owns the reference and clears this
  /// when it goes.
  PyObject* source_object;
  unsigned long thread;
  /// 0: free; -1: a method is running; above 0: `__str__` is reading.
  int borrow;
  bool entered;
  bool iterated;
  /// Closed by an interrupt or a lack of memory: `__exit__` then lets that
  /// exception pass instead of complaining that the reader is closed.
  bool stopped;
};

VoxelReaderObject* self_of(PyObject* o) { return reinterpret_cast<VoxelReaderObject*>(o); }

void close_reader(VoxelReaderObject* r) {
  r->source_object = nullptr;
  std::unique_ptr<SchematicInputStream> reader = std::move(r->reader);
  ErrorStash stash;
  if (reader) r->closed_format.assign(reader->format_name());
  reader.reset();
  r->states.clear();
}

/// Runs core work for the reader. Absent when the work was stopped (Ctrl-C,
/// or an exception of the caller's own that must propagate) or ran out of
/// memory: that exception is raised and the reader closed, since the work
/// may have stopped anywhere.
template <class F>
auto on_core(VoxelReaderObject* r, F&& work) -> std::optional<std::invoke_result_t<F&>> {
  std::optional<std::invoke_result_t<F&>> result;
  bool finished;
  {
    CoreCall call;
    result = call.run(work);
    finished = call.finish();
  }
  if (!finished) {
    close_reader(r);
    r->stopped = true;
    return std::nullopt;
  }
  return result;
}

/// Lets other threads in and looks for signals between the batches of a
/// long loop that needs the interpreter throughout. False with the
/// exception set when a signal handler raised.
class Pacer {
 public:
  [[nodiscard]] bool tick() {
    if (PyErr_CheckSignals() < 0) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now >= next_) {
      next_ = now + std::chrono::milliseconds(5);
      Py_BEGIN_ALLOW_THREADS
      Py_END_ALLOW_THREADS
    }
    return true;
  }

 private:
  std::chrono::steady_clock::time_point next_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(5);
};

/// Holds the object for one method call: checks the thread, then that no
/// other call is running (only possible from inside a callback).
class Held {
 public:
  explicit Held(PyObject* self) : r_(self_of(self)) {
    if (!check_thread(r_->thread, kReaderName)) return;
    if (r_->borrow != 0) {
      PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
      return;
    }
    r_->borrow = -1;
    held_ = true;
  }
  ~Held() {
    if (held_) r_->borrow = 0;
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

  explicit operator bool() const noexcept { return held_; }
  VoxelReaderObject* operator->() const noexcept { return r_; }

 private:
  VoxelReaderObject* r_;
  bool held_ = false;
};

/// The boundary step shared by `boundary` and `save`. Raises on failure.
std::optional<Boundary> take_boundary(VoxelReaderObject* r) {
  if (!r->entered) {
    PyErr_SetString(PyExc_RuntimeError, "Cannot get boundary without entering context");
    return std::nullopt;
  }
  if (!r->reader) {
    PyErr_SetString(PyExc_RuntimeError, "Reader is closed");
    return std::nullopt;
  }
  auto found = on_core(r, [&] { return r->reader->boundary(); });
  if (!found) return std::nullopt;
  auto& boundary = *found;
  if (!boundary) {
    runtime_error(boundary.error().message);
    return std::nullopt;
  }
  if (!*boundary) {
    PyErr_SetString(PyExc_RuntimeError, "Boundary information not available");
    return std::nullopt;
  }
  return **boundary;
}

PyObject* none() { Py_RETURN_NONE; }

// ---------------------------------------------------------------------------
// Out of memory

PyObject* out_of_memory(PyObject* self) {
  PyErr_Clear();
  PyObject* type = voxel_reader_type();
  if (type && Py_TYPE(self) == reinterpret_cast<PyTypeObject*>(type)) {
    VoxelReaderObject* r = self_of(self);
    // Whatever ran out of memory may have stopped half way: nothing of it is
    // used again.
    if (r->thread == current_thread() && r->borrow == 0) {
      close_reader(r);
      r->stopped = true;
    }
  }
  PyErr_Clear();
  return PyErr_NoMemory();
}

/// The method `Method` with allocation failure turned into MemoryError.
template <auto Method>
struct Guarded;
template <class... A, PyObject* (*Method)(PyObject*, A...)>
struct Guarded<Method> {
  static PyObject* call(PyObject* self, A... args) noexcept {
    try {
      return Method(self, args...);
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    return out_of_memory(self);
  }
};

/// A guarded method as the method table stores it.
template <auto Method>
PyCFunction method() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&Guarded<Method>::call));
}

// ---------------------------------------------------------------------------
// Methods

PyObject* reader_enter(PyObject* self, PyObject*) {
  Held r(self);
  if (!r) return nullptr;
  if (r->entered) return runtime_error("Cannot enter context multiple times");
  if (!r->reader) return runtime_error("Reader is already closed");
  if (r->iterated) return runtime_error("Cannot enter context again after iterating");
  r->entered = true;
  Py_INCREF(self);
  return self;
}

PyObject* reader_exit(PyObject* self, PyObject* args, PyObject* kwargs) {
  Held r(self);
  if (!r) return nullptr;
  static const char* keywords[] = {"_exc_type", "_exc_val", "_exc_tb", nullptr};
  PyObject *exc_type, *exc_val, *exc_tb;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO:__exit__", const_cast<char**>(keywords), &exc_type, &exc_val,
                                   &exc_tb)) {
    return nullptr;
  }
  if (!r->entered) return runtime_error("Cannot exit context without entering");
  if (!r->reader && r->stopped) return none();
  if (!r->reader) return runtime_error("Reader is already closed");
  close_reader(r.operator->());
  return none();
}

PyObject* reader_iter_bulks(PyObject* self, PyObject*) {
  Held r(self);
  if (!r) return nullptr;
  if (!r->reader) return runtime_error("Reader is closed");
  if (r->iterated) return runtime_error("Iterator already called");
  r->iterated = true;
  Py_INCREF(self);
  return self;
}

PyObject* reader_next(PyObject* self) {
  Held r(self);
  if (!r) return nullptr;
  if (!r->entered) return runtime_error("Cannot iterate without entering context");
  if (!r->reader) return runtime_error("Reader is closed");
  if (!r->iterated) return runtime_error("Iterator not initialized, call iter_bulks() first");
  auto read = on_core(r.operator->(), [&] { return r->reader->read_next(kBulkSize); });
  if (!read) return nullptr;
  auto& bulk = *read;
  if (!bulk) return runtime_error(bulk.error().message);
  if (!*bulk) {
    PyErr_SetString(PyExc_StopIteration, "End of stream");
    return nullptr;
  }
  return blocks_to_list(**bulk, r->states);
}

PyObject* reader_iter(PyObject* self) {
  Py_INCREF(self);
  return self;
}

PyObject* reader_iterate_blocks(PyObject* self, PyObject* args, PyObject* kwargs) {
  Held r(self);
  if (!r) return nullptr;
  static const char* keywords[] = {"callback", nullptr};
  PyObject* callback;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:iterate_blocks", const_cast<char**>(keywords), &callback))
    return nullptr;
  if (!r->entered) return runtime_error("Cannot iterate without entering context");
  if (!r->reader) return runtime_error("Reader is closed");
  if (r->iterated) return runtime_error("Iterator already called");
  auto read = on_core(r.operator->(), [&] { return r->reader->read_next(kCallbackBatch); });
  if (!read) return nullptr;
  auto& batch = *read;
  if (!batch) return runtime_error(batch.error().message);
  if (!*batch) return none();
  const unsigned long thread = current_thread();
  // An exception of the callback ends the batch and reaches the caller; the
  // rest of the batch is dropped, as it is already taken from the stream.
  for (const Block& block : **batch) {
    PyRef py_block = PyRef::steal(new_py_block(block, r->states, thread));
    if (!py_block) return nullptr;
    PyRef result = PyRef::steal(PyObject_CallOneArg(callback, py_block.get()));
    if (!result) return nullptr;
  }
  return none();
}

PyObject* reader_read_full(PyObject* self, PyObject*) {
  Held r(self);
  if (!r) return nullptr;
  if (!r->entered) return runtime_error("Cannot read without entering context");
  if (!r->reader) return runtime_error("Reader is closed");
  if (r->iterated) return runtime_error("Cannot read full after iterating");
  // Batch by batch into the list, rather than the whole rest into one vector
  // first: the same blocks and errors, with no second copy of the stream.
  PyRef all = PyRef::steal(PyList_New(0));
  if (!all) return nullptr;
  std::vector<Block> batch;
  batch.reserve(kTransferBatch);
  Pacer pacer;
  for (;;) {
    batch.clear();
    auto read = on_core(r.operator->(), [&] { return r->reader->read(batch, kTransferBatch); });
    if (!read) return nullptr;
    auto& count = *read;
    if (!count) return runtime_error(count.error().message);
    if (!*count) return all.release();
    batch.resize(std::min(**count, batch.size()));
    PyRef part = PyRef::steal(blocks_to_list(batch, r->states));
    if (!part) return nullptr;
    const Py_ssize_t end = PyList_GET_SIZE(all.get());
    if (PyList_SetSlice(all.get(), end, end, part.get()) < 0) return nullptr;
    if (!pacer.tick()) {
      close_reader(r.operator->());
      r->stopped = true;
      return nullptr;
    }
  }
}

PyObject* reader_read_array(PyObject* self, PyObject* args, PyObject* kwargs) {
  Held r(self);
  if (!r) return nullptr;
  static const char* keywords[] = {"max_positions", nullptr};
  PyObject* limit = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|$O:read_array", const_cast<char**>(keywords), &limit))
    return nullptr;
  std::uint64_t max_positions = kDefaultMaxVolumePositions;
  if (limit && !max_positions_from(limit, max_positions)) return nullptr;
  if (!r->entered) return runtime_error("Cannot read without entering context");
  if (!r->reader) return runtime_error("Reader is closed");
  if (!numpy_available() || !block_array_type()) return nullptr;
  VolumeOptions options;
  options.max_positions = max_positions;
  auto volume = on_core(r.operator->(), [&] { return r->reader->read_volume(options); });
  if (!volume) return nullptr;
  if (!*volume) return runtime_error(volume->error().message);
  return new_block_array(**volume);
}

PyObject* reader_boundary(PyObject* self, PyObject*) {
  Held r(self);
  if (!r) return nullptr;
  auto boundary = take_boundary(r.operator->());
  if (!boundary) return nullptr;
  return new_py_boundary(*boundary);
}

/// The reader's extras for the three methods that hand them out. Raises on
/// failure.
const SchematicExtras* take_extras(VoxelReaderObject* r, const char* what, SharedExtras& holder) {
  if (!r->entered) {
    PyErr_Format(PyExc_RuntimeError, "Cannot get %s without entering context", what);
    return nullptr;
  }
  if (!r->reader) {
    PyErr_SetString(PyExc_RuntimeError, "Reader is closed");
    return nullptr;
  }
  auto extras = on_core(r, [&] { return r->reader->extras(); });
  if (!extras) return nullptr;
  if (!*extras) {
    runtime_error(extras->error().message);
    return nullptr;
  }
  holder = std::move(**extras);
  return holder.get();
}

PyObject* reader_block_entities(PyObject* self, PyObject*) {
  Held r(self);
  if (!r) return nullptr;
  SharedExtras holder;
  const SchematicExtras* extras = take_extras(r.operator->(), "block entities", holder);
  if (!extras) return nullptr;
  return block_entities_to_list(extras->block_entities);
}

PyObject* reader_entities(PyObject* self, PyObject*) {
  Held r(self);
  if (!r) return nullptr;
  SharedExtras holder;
  const SchematicExtras* extras = take_extras(r.operator->(), "entities", holder);
  if (!extras) return nullptr;
  return entities_to_list(extras->entities);
}

PyObject* reader_data_version(PyObject* self, PyObject*) {
  Held r(self);
  if (!r) return nullptr;
  SharedExtras holder;
  const SchematicExtras* extras = take_extras(r.operator->(), "data version", holder);
  if (!extras) return nullptr;
  if (!extras->data_version) return none();
  return PyLong_FromLong(*extras->data_version);
}

}  // namespace

bool parse_version(PyObject* object, const std::string& keyword, std::optional<int>& out, const char* function) {
  if (object == nullptr || object == Py_None) return true;
  if (!PyLong_Check(object) || PyBool_Check(object)) {
    PyErr_Format(PyExc_TypeError, "%s() argument 'version' must be int or None, not %.200s", function,
                 Py_TYPE(object)->tp_name);
    return false;
  }
  if (keyword != "SPONGE") {
    PyErr_SetString(PyExc_ValueError, "A version can be chosen only for the sponge format");
    return false;
  }
  int overflow = 0;
  const long version = PyLong_AsLongAndOverflow(object, &overflow);
  if (version == -1 && PyErr_Occurred()) return false;
  if (overflow != 0 || (version != 2 && version != 3)) {
    PyRef text = PyRef::steal(PyObject_Str(object));
    if (!text) return false;
    PyErr_Format(PyExc_ValueError, "Unsupported Sponge version %U (2 or 3)", text.get());
    return false;
  }
  out = static_cast<int>(version);
  return true;
}

namespace {

/// The one warning of a save whose target dropped block entities or
/// entities. Returns false with the exception set when warnings are errors.
bool warn_dropped(const DroppedExtras& dropped, std::string_view format) {
  if (!dropped.any()) return true;
  auto count = [](std::size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
  };
  const std::string message = "save: " + count(dropped.block_entities, "block entity", "block entities") +
                              " and " + count(dropped.entities, "entity", "entities") +
                              " dropped; the " + std::string(format) + " format cannot hold them";
  return PyErr_WarnEx(PyExc_UserWarning, message.c_str(), 1) == 0;
}

PyObject* reader_save(PyObject* self, PyObject* args, PyObject* kwargs) {
  Held r(self);
  if (!r) return nullptr;
  static const char* keywords[] = {"output", "format", "version", nullptr};
  PyObject* output;
  PyObject* format_object = nullptr;
  PyObject* version_object = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O$O:save", const_cast<char**>(keywords), &output,
                                   &format_object, &version_object))
    return nullptr;
  std::string_view format;
  if (!parse_format(format_object, "save", format)) return nullptr;
  if (!r->reader) return runtime_error("Reader is closed");

  std::unique_ptr<ByteSink> sink = writer_from(output);
  if (!sink) return nullptr;
  std::unique_ptr<BufferedWriter> encoded = encoded_sink(std::move(sink));

  // On every refusal below the encoded sink is dropped before the exception
  // is raised: dropping it may still call into a Python output object.
  std::optional<Boundary> boundary = take_boundary(r.operator->());
  if (!boundary) {
    ErrorStash stash;
    encoded.reset();
    return nullptr;
  }
  const std::string keyword = keyword_of(format);
  if (keyword == "AUTO") {
    encoded.reset();
    PyErr_SetString(PyExc_ValueError, "Must specify a concrete type when saving");
    return nullptr;
  }
  const WriterKeyword* chosen = nullptr;
  for (const WriterKeyword& k : kWriterKeywords)
    if (k.keyword == keyword) chosen = &k;
  if (!chosen) {
    encoded.reset();
    raise_text(PyExc_ValueError, "Unknown format: " + std::string(format));
    return nullptr;
  }
  SaveTarget target{*boundary, chosen->named ? output_name(output) : std::string(), std::nullopt};
  if (!parse_version(version_object, keyword, target.version, "save")) {
    ErrorStash stash;
    encoded.reset();
    return nullptr;
  }
  auto writer = chosen->make(std::move(encoded), target);
  auto done = on_core(r.operator->(), [&] { return r->reader->transfer_into(std::move(writer)); });
  if (!done) return nullptr;
  if (!*done) return runtime_error(done->error().message);
  if (!warn_dropped(**done, format)) return nullptr;
  return none();
}

PyObject* reader_close(PyObject* self, PyObject*) {
  Held r(self);
  if (!r) return nullptr;
  close_reader(r.operator->());
  return none();
}

PyObject* reader_format(PyObject* self, PyObject*) {
  VoxelReaderObject* r = self_of(self);
  if (!check_thread(r->thread, kReaderName)) return nullptr;
  const std::string_view name = r->reader ? r->reader->format_name() : std::string_view(r->closed_format);
  if (name.empty()) return none();
  return PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
}

PyObject* reader_str(PyObject* self) {
  VoxelReaderObject* r = self_of(self);
  if (!check_thread(r->thread, kReaderName)) return nullptr;
  if (r->borrow < 0) return runtime_error("Already mutably borrowed");
  return PyUnicode_FromString("tessra.read() block");
}

// ---------------------------------------------------------------------------
// Life cycle

int reader_traverse(PyObject* self, visitproc visit, void* arg) {
#if PY_VERSION_HEX >= 0x03090000
  Py_VISIT(Py_TYPE(self));
#endif
  Py_VISIT(self_of(self)->source_object);
  return 0;
}

int reader_clear(PyObject* self) {
  VoxelReaderObject* r = self_of(self);
  // A reader on another thread, or one in use, is left alone: its core
  // objects must not be touched from here.
  if (r->thread == current_thread() && r->borrow == 0) close_reader(r);
  return 0;
}

void reader_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  VoxelReaderObject* r = self_of(self);
  if (r->thread == current_thread()) {
    close_reader(r);
  } else {
    // Its block states and source belong to the other thread: leak them.
    (void)r->reader.release();
    report_dropped_on_other_thread(kReaderName);
  }
  r->reader.~unique_ptr();
  if (r->thread != current_thread()) r->states.abandon();
  r->states.~StateCache();
  r->closed_format.~basic_string();
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

PyMethodDef reader_methods[] = {
    {"__enter__", method<reader_enter>(), METH_NOARGS, "__enter__($self)\n--\n\nEnters the reader's context; returns the reader."},
    {"__exit__", method<reader_exit>(), METH_VARARGS | METH_KEYWORDS,
     "__exit__($self, _exc_type, _exc_val, _exc_tb)\n--\n\n"
     "Closes the reader (a file it opened is closed; a file-like object is only released)."},
    {"iterate_blocks", method<reader_iterate_blocks>(), METH_VARARGS | METH_KEYWORDS,
     "iterate_blocks($self, callback)\n--\n\n"
     "Reads the next batch of at most 1024 blocks and calls callback(block) for each.\n\n"
     "Call it again for the next batch. An exception raised by the callback ends the batch\n"
     "and is raised here."},
    {"boundary", method<reader_boundary>(), METH_NOARGS,
     "boundary($self)\n--\n\nThe box of the schematic as a PyBoundary (reads the header if needed)."},
    {"iter_bulks", method<reader_iter_bulks>(), METH_NOARGS,
     "iter_bulks($self)\n--\n\n"
     "Starts iteration: `for bulk in reader.iter_bulks()` gives lists of at most 8192 PyBlock."},
    {"pages", method<reader_iter_bulks>(), METH_NOARGS, "pages($self)\n--\n\nThe same as iter_bulks()."},
    {"read_full", method<reader_read_full>(), METH_NOARGS,
     "read_full($self)\n--\n\nEvery block not yet read, as one list of PyBlock."},
    {"read_array", method<reader_read_array>(), METH_VARARGS | METH_KEYWORDS,
     "read_array($self, *, max_positions=4294967296)\n--\n\n"
     "Every block not yet read as a BlockArray (palette, indices, origin): a tuple of state\n"
     "texts whose entry 0 is \"minecraft:air\", a C-contiguous NumPy array of shape\n"
     "(d_x, d_y, d_z) indexed [x - ox, y - oy, z - oz] (uint16, or uint32 past 65536 palette\n"
     "entries; 0 where no block is), and the minimum corner (ox, oy, oz). A box of more than\n"
     "max_positions positions is refused before anything is allocated."},
    {"save", method<reader_save>(), METH_VARARGS | METH_KEYWORDS,
     "save($self, output, format=\"trq\", *, version=None)\n--\n\n"
     "Writes every block not yet read to output, gzip-compressed, as \"trq\", \"sponge\",\n"
     "\"mojang\" or \"litematic\", with the block entities, entities and data version where the\n"
     "format holds them (what it cannot hold is dropped with one UserWarning). output is a path\n"
     "(created or truncated) or a file-like object with write() and flush(). version chooses the\n"
     "Sponge version: 3 (the default) or 2."},
    {"block_entities", method<reader_block_entities>(), METH_NOARGS,
     "block_entities($self)\n--\n\n"
     "The block entities as a list of (x, y, z, id, data), data a dict of plain values."},
    {"entities", method<reader_entities>(), METH_NOARGS,
     "entities($self)\n--\n\n"
     "The entities as a list of (x, y, z, id, data), the position as three floats."},
    {"data_version", method<reader_data_version>(), METH_NOARGS,
     "data_version($self)\n--\n\nThe game data version the source was saved by, or None."},
    {"close", method<reader_close>(), METH_NOARGS,
     "close($self)\n--\n\nCloses the reader now; calling it again does nothing."},
    {"format", method<reader_format>(), METH_NOARGS,
     "format($self)\n--\n\n"
     "The keyword of the format being read (\"trq\", \"sponge\", \"mojang\", \"mcedit\", ...), or\n"
     "None while detection has not decided yet."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot reader_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(reader_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(reader_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(reader_clear)},
    {Py_tp_iter, reinterpret_cast<void*>(reader_iter)},
    {Py_tp_iternext, reinterpret_cast<void*>(&Guarded<reader_next>::call)},
    {Py_tp_str, reinterpret_cast<void*>(reader_str)},
    {Py_tp_methods, reader_methods},
    {Py_tp_doc, const_cast<char*>(
                    "A schematic reader, made by tessra.open(); use it in a with block:\n\n"
                    "    with tessra.open(\"house.schem\") as reader:\n"
                    "        for bulk in reader.iter_bulks():\n"
                    "            for x, y, z, state in bulk:\n"
                    "                ...\n\n"
                    "Every operation reads on from where the last one stopped. Bound to the thread that\n"
                    "opened it. Long reads and writes let other threads run, and Ctrl-C stops them (the\n"
                    "reader is then closed).")},
    {0, nullptr},
};

PyType_Spec reader_spec = {
    "tessra.VoxelReader", sizeof(VoxelReaderObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    reader_slots};

TypeCache reader_cache;

PyObject* new_voxel_reader(std::unique_ptr<SchematicInputStream> reader, PyStreamAdapter* adapter) {
  PyObject* type = voxel_reader_type();
  if (!type) return nullptr;
  auto* tp = reinterpret_cast<PyTypeObject*>(type);
  PyObject* self = tp->tp_alloc(tp, 0);
  if (!self) return nullptr;
  VoxelReaderObject* r = self_of(self);
  new (&r->reader) std::unique_ptr<SchematicInputStream>(std::move(reader));
  new (&r->states) StateCache();
  new (&r->closed_format) std::string();
  r->source_object = nullptr;
  if (adapter) {
    r->source_object = adapter->object();
    adapter->clear_on_release(&r->source_object);
  }
  r->thread = current_thread();
  r->borrow = 0;
  r->entered = false;
  r->iterated = false;
  r->stopped = false;
  return self;
}

// ---------------------------------------------------------------------------
// open

/// The format name carried by the input's "type" attribute: a str, or an
/// object (such as an enumeration member) whose "name" is a str. Anything
/// else, including a lookup that raises, means "auto".
std::string format_name(PyObject* input) {
  auto utf8 = [](PyObject* text) -> std::optional<std::string> {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text, &size);
    if (!data) {
      PyErr_Clear();
      return std::nullopt;
    }
    return std::string(data, static_cast<std::size_t>(size));
  };
  PyRef type = PyRef::steal(PyObject_GetAttrString(input, "type"));
  if (!type) {
    PyErr_Clear();
    return "auto";
  }
  if (PyUnicode_Check(type.get())) return utf8(type.get()).value_or("auto");
  PyRef name = PyRef::steal(PyObject_GetAttrString(type.get(), "name"));
  if (!name) {
    PyErr_Clear();
    return "auto";
  }
  if (!PyUnicode_Check(name.get())) return "auto";
  return utf8(name.get()).value_or("auto");
}

PyObject* py_open(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"input", "format", nullptr};
  PyObject* input;
  PyObject* format = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O:open", const_cast<char**>(keywords), &input, &format))
    return nullptr;
  std::string name;
  if (format == Py_None) {
    name = format_name(input);
  } else {
    if (!PyUnicode_Check(format)) {
      PyErr_Format(PyExc_TypeError, "open() argument 'format' must be str or None, not %.200s",
                   Py_TYPE(format)->tp_name);
      return nullptr;
    }
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(format, &size);
    if (!data) return nullptr;
    name.assign(data, static_cast<std::size_t>(size));
  }

  // The name is fixed before the input is opened, and the input is opened
  // before the name is checked.
  const std::string keyword = keyword_of(name);
  PySource source = reader_from(input);
  if (!source.source) return nullptr;

  const ReaderKeyword* chosen = nullptr;
  for (const ReaderKeyword& k : kReaderKeywords)
    if (k.keyword == keyword) chosen = &k;
  if (!chosen) {
    source.source.reset();  // closes a file opened above
    raise_text(PyExc_ValueError, "Unknown type: " + keyword);
    return nullptr;
  }
  return new_voxel_reader(chosen->make(std::move(source.source)), source.adapter);
}

}  // namespace

PyMethodDef open_method = {
    "open", method<py_open>(), METH_VARARGS | METH_KEYWORDS,
    "open(input, format=None)\n--\n\n"
    "Opens a gzip-compressed schematic for reading and returns a VoxelReader.\n\n"
    "input is a path (str or os.PathLike), the file's bytes (bytes, bytearray or a\n"
    "C-contiguous memoryview) or a binary file-like object with read(). A str that is\n"
    "an http:// or https:// URL is refused.\n\n"
    "format names the format: \"trq\", \"sponge\", \"mojang\" or \"auto\" (detection, which\n"
    "also reads MCEdit schematics). Without it, a \"type\" attribute of input (a str,\n"
    "or an enumeration member with that name) is used, else detection. Nothing is\n"
    "read before the first reading call."};

PyObject* voxel_reader_type() {
  return reader_cache.get([]() -> PyObject* {
    PyObject* type = PyType_FromSpec(&reader_spec);
#ifdef TESSRA_CLEAR_TP_NEW
    if (type) reinterpret_cast<PyTypeObject*>(type)->tp_new = nullptr;
#endif
    return type;
  });
}

/// Upper-cases ASCII a to z only; every other byte is kept.
std::string keyword_of(std::string_view name) {
  std::string out(name);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool parse_format(PyObject* object, const char* function, std::string_view& out) {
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
  out = std::string_view(data, static_cast<std::size_t>(size));
  return true;
}

std::unique_ptr<BufferedWriter> encoded_sink(std::unique_ptr<ByteSink> sink) {
  // Deflating takes most of a save; a thread of its own does it while the
  // writer encodes the next block.
  return std::make_unique<BufferedWriter>(
      std::make_unique<BackgroundGzipSink>(std::make_unique<BufferedWriter>(std::move(sink)), kGzipLevel));
}

bool writer_exists(std::string_view keyword) {
  for (const WriterKeyword& k : kWriterKeywords)
    if (k.keyword == keyword) return true;
  return false;
}

std::unique_ptr<SchematicOutputStream> make_writer(std::string_view keyword, std::unique_ptr<BufferedWriter> encoded,
                                                   const Boundary& boundary, PyObject* output,
                                                   std::optional<int> version) {
  for (const WriterKeyword& k : kWriterKeywords) {
    if (k.keyword != keyword) continue;
    const SaveTarget target{boundary, k.named ? output_name(output) : std::string(), version};
    return k.make(std::move(encoded), target);
  }
  return nullptr;
}

}  // namespace tessra::py
