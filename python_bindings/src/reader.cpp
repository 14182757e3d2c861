/*
 * Implements the Python `VoxelReader` type over a core schematic stream: the method table, the
 * type slots and spec, the lazily built type, and the constructor that places the C++ members into
 * the raw object. Each method first takes a `Held` guard, which checks the owning thread and that
 * no other call is running. It then checks that the reader is ready and runs the stream work
 * through `on_core`, which closes the reader and sets `stopped` when that work was interrupted or
 * ran out of memory. The reading methods share one stream and one `states` cache, so identical
 * core states map to the same Python state objects. The `iterated` flag keeps bulk iteration apart
 * from `iterate_blocks` and `read_full`.
 */
#include "reader.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <new>
#include <string_view>
#include <utility>
#include <vector>

#include "arrays.hpp"
#include "errors.hpp"
#include "nbt_values.hpp"
#include "reader_object.hpp"
#include "save.hpp"
#include "schematic_extras.hpp"
#include "type_cache.hpp"
#include "type_flags.hpp"
#include "value_classes.hpp"

namespace tessra::py {
namespace {

// Blocks asked of the stream per `__next__` step, the "at most 8192" that the `iter_bulks`
// docstring promises.
constexpr std::size_t kBulkSize = 8192;
// Batch size of one `iterate_blocks` call, the 1024 in its docstring.
constexpr std::size_t kCallbackBatch = 1024;

/// Lets other threads in and looks for signals between the batches of a
/// long loop that needs the interpreter throughout. False with the
/// exception set when a signal handler raised.
class Pacer {
 public:
  // Checks for signals on every call but lets other threads run at most once per 5 ms. For
  // example, a tick at 2 ms only checks signals, while one at 6 ms releases the interpreter and
  // moves the next release to 11 ms.
  [[nodiscard]] bool tick() {
    if (PyErr_CheckSignals() < 0) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now >= next_) {
      next_ = now + std::chrono::milliseconds(5);
      // The empty pair releases the interpreter lock and takes it back at once, which gives
      // waiting threads their turn.
      Py_BEGIN_ALLOW_THREADS Py_END_ALLOW_THREADS
    }
    return true;
  }

 private:
  // Starts 5 ms ahead, so a short loop never gives the lock up at all.
  std::chrono::steady_clock::time_point next_ =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(5);
};

// `Py_RETURN_NONE` hands back a new reference, as a method result needs.
PyObject* none() { Py_RETURN_NONE; }

// ---------------------------------------------------------------------------
// Methods

PyObject* reader_enter(PyObject* self, PyObject*) {
  // Fails, with the exception set, on a foreign thread or while another call holds the reader.
  Held r(self);
  if (!r) return nullptr;
  if (r->entered) return raise_runtime_error("Cannot enter context multiple times");
  if (!r->reader) return raise_runtime_error("Reader is already closed");
  // Iterating, whether or not inside a context, rules out entering later.
  if (r->iterated) return raise_runtime_error("Cannot enter context again after iterating");
  r->entered = true;
  // The context value is the reader itself, so the caller gets its own reference.
  Py_INCREF(self);
  return self;
}

PyObject* reader_exit(PyObject* self, PyObject* args, PyObject* kwargs) {
  Held r(self);
  if (!r) return nullptr;
  // All three exception arguments are required by the parse but unused; returning None, which is
  // falsy, lets any exception from the block propagate.
  static const char* keywords[] = {"_exc_type", "_exc_val", "_exc_tb", nullptr};
  PyObject *exc_type, *exc_val, *exc_tb;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO:__exit__", const_cast<char**>(keywords),
                                   &exc_type, &exc_val, &exc_tb)) {
    return nullptr;
  }
  // This is checked before the closed test, so leaving a context that was never entered raises
  // even on a closed reader.
  if (!r->entered) return raise_runtime_error("Cannot exit context without entering");
  // Closed inside the block (or left twice): closing again is no error, as
  // for files.
  if (!r->reader) return none();
  close_reader(r.get());
  return none();
}

PyObject* reader_iter_bulks(PyObject* self, PyObject*) {
  Held r(self);
  if (!r) return nullptr;
  // A null action is passed here, unlike `reader_next`, which passes "iterate".
  if (!ready(r.get(), nullptr)) return nullptr;
  // One iteration per reader: a second `iter_bulks` or `pages` call is refused rather than
  // restarting.
  if (r->iterated) return raise_runtime_error("Iterator already called");
  r->iterated = true;
  // The reader is its own iterator: `reader_iter` also returns self, so each loop step lands in
  // `reader_next`.
  Py_INCREF(self);
  return self;
}

PyObject* reader_next(PyObject* self) {
  Held r(self);
  if (!r) return nullptr;
  if (!ready(r.get(), "iterate")) return nullptr;
  if (!r->iterated) return raise_runtime_error("Iterator not initialized, call iter_bulks() first");
  // Three layers come back: an absent optional means the work was stopped (exception set, reader
  // closed), an error carries the core's message, and an empty inner value marks the end of the
  // stream.
  auto read = on_core(r.get(), [&] { return r->reader->read_next(kBulkSize); });
  if (!read) return nullptr;
  auto& bulk = *read;
  if (!bulk) return raise_runtime_error(bulk.error());
  // End of stream: StopIteration is set explicitly, since returning null with no exception set
  // would be an error in the interpreter.
  if (!*bulk) {
    PyErr_SetString(PyExc_StopIteration, "End of stream");
    return nullptr;
  }
  // Converts through `r->states`, so one core state always yields the same state object across
  // bulks.
  return blocks_to_list(**bulk, r->states);
}

PyObject* reader_iter(PyObject* self) {
  // No `Held` and no thread check: it only returns self so `for` can drive `tp_iternext`.
  Py_INCREF(self);
  return self;
}

PyObject* reader_iterate_blocks(PyObject* self, PyObject* args, PyObject* kwargs) {
  Held r(self);
  if (!r) return nullptr;
  static const char* keywords[] = {"callback", nullptr};
  PyObject* callback;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:iterate_blocks", const_cast<char**>(keywords),
                                   &callback))
    return nullptr;
  if (!ready(r.get(), "iterate")) return nullptr;
  // Refused after `iter_bulks`, but this method never sets `iterated` itself, so it can be called
  // batch after batch.
  if (r->iterated) return raise_runtime_error("Iterator already called");
  auto read = on_core(r.get(), [&] { return r->reader->read_next(kCallbackBatch); });
  if (!read) return nullptr;
  auto& batch = *read;
  if (!batch) return raise_runtime_error(batch.error());
  // An exhausted stream returns None without calling the callback.
  if (!*batch) return none();
  // Read once and stamped on every block object of the batch.
  const unsigned long thread = current_thread();
  // An exception of the callback ends the batch and reaches the caller; the
  // rest of the batch is dropped, as it is already taken from the stream.
  for (const Block& block : **batch) {
    PyRef py_block = PyRef::steal(new_py_block(block, r->states, thread));
    if (!py_block) return nullptr;
    // `Held` keeps `borrow` at -1 during the callback, so a reader method called from inside it
    // raises "Already borrowed".
    PyRef result = PyRef::steal(PyObject_CallOneArg(callback, py_block.get()));
    if (!result) return nullptr;
  }
  return none();
}

PyObject* reader_read_full(PyObject* self, PyObject*) {
  Held r(self);
  if (!r) return nullptr;
  if (!ready(r.get(), "read")) return nullptr;
  if (r->iterated) return raise_runtime_error("Cannot read full after iterating");
  // Batch by batch into the list, rather than the whole rest into one vector
  // first: the same blocks and errors, with no second copy of the stream.
  PyRef all = PyRef::steal(PyList_New(0));
  if (!all) return nullptr;
  std::vector<Block> batch;
  batch.reserve(kTransferBatch);
  Pacer pacer;
  for (;;) {
    // Emptied before each read, so only this round's blocks are converted.
    batch.clear();
    auto read = on_core(r.get(), [&] { return r->reader->read(batch, kTransferBatch); });
    if (!read) return nullptr;
    auto& count = *read;
    if (!count) return raise_runtime_error(count.error());
    // A count of zero ends the loop; `release` hands the list's reference to the caller.
    if (!*count) return all.release();
    // Trims to the reported count and never grows the vector. For example, a count of 500 with 512
    // entries keeps 500, and a count of 600 with 512 entries keeps 512.
    batch.resize(std::min(**count, batch.size()));
    PyRef part = PyRef::steal(blocks_to_list(batch, r->states));
    if (!part) return nullptr;
    const Py_ssize_t end = PyList_GET_SIZE(all.get());
    // Inserting at `end..end` appends the whole part in one step instead of appending element by
    // element.
    if (PyList_SetSlice(all.get(), end, end, part.get()) < 0) return nullptr;
    // A signal raised during pacing closes the reader and marks it stopped, and the signal
    // handler's exception propagates.
    if (!pacer.tick()) {
      close_reader(r.get());
      r->stopped = true;
      return nullptr;
    }
  }
}

PyObject* reader_read_array(PyObject* self, PyObject* args, PyObject* kwargs) {
  Held r(self);
  if (!r) return nullptr;
  static const char* keywords[] = {"max_positions", "explicit_air", nullptr};
  PyObject* limit = nullptr;
  int explicit_air = 0;
  // `|$Op`: both arguments are optional and keyword-only; `p` turns any truthy value into 0 or 1.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|$Op:read_array", const_cast<char**>(keywords),
                                   &limit, &explicit_air))
    return nullptr;
  std::uint64_t max_positions = kDefaultMaxVolumePositions;
  // The limit is parsed before the readiness checks, so a bad argument raises before any state
  // check or read.
  if (limit && !max_positions_from(limit, max_positions)) return nullptr;
  if (!ready(r.get(), "read")) return nullptr;
  // NumPy and the array type are checked before the stream is touched, so a missing NumPy consumes
  // no blocks.
  if (!numpy_available() || !block_array_type()) return nullptr;
  VolumeOptions options;
  options.max_positions = max_positions;
  options.list_air = explicit_air != 0;
  // The limit goes to the core, which refuses an oversized box before allocating, per the
  // docstring.
  auto volume = on_core(r.get(), [&] { return r->reader->read_volume(options); });
  if (!volume) return nullptr;
  if (!*volume) return raise_runtime_error(volume->error());
  if (explicit_air) {
    // A source whose extras fail still hands out its blocks, as without the option.
    auto extras = on_core(r.get(), [&] { return r->reader->extras(); });
    if (!extras) return nullptr;
    // Three dereferences: the `on_core` optional, then the core result, then the shared extras
    // object. A failed result skips this step silently.
    if (*extras && !apply_listed_air(**volume, ***extras)) return nullptr;
  }
  // The array is built from the volume; it does not come from the state cache.
  return new_block_array(**volume);
}

PyObject* reader_boundary(PyObject* self, PyObject*) {
  Held r(self);
  if (!r) return nullptr;
  // Shares the header step with `save`; see `take_boundary`.
  auto boundary = take_boundary(r.get());
  if (!boundary) return nullptr;
  return new_py_boundary(*boundary);
}

/// The reader's extras for the three methods that hand them out. Raises on
/// failure.
const SchematicExtras* take_extras(VoxelReaderObject* r, const char* action, SharedExtras& holder) {
  if (!ready(r, action)) return nullptr;
  auto extras = on_core(r, [&] { return r->reader->extras(); });
  if (!extras) return nullptr;
  if (!*extras) {
    raise_runtime_error(extras->error());
    return nullptr;
  }
  // Moving the shared handle into `holder` keeps the object it points to alive after the local
  // result goes away.
  holder = std::move(**extras);
  return holder.get();
}

PyObject* reader_block_entities(PyObject* self, PyObject*) {
  Held r(self);
  if (!r) return nullptr;
  SharedExtras holder;
  const SchematicExtras* extras = take_extras(r.get(), "get block entities", holder);
  if (!extras) return nullptr;
  return block_entities_to_list(extras->block_entities);
}

PyObject* reader_entities(PyObject* self, PyObject*) {
  Held r(self);
  if (!r) return nullptr;
  SharedExtras holder;
  const SchematicExtras* extras = take_extras(r.get(), "get entities", holder);
  if (!extras) return nullptr;
  return entities_to_list(extras->entities);
}

PyObject* reader_data_version(PyObject* self, PyObject*) {
  Held r(self);
  if (!r) return nullptr;
  SharedExtras holder;
  const SchematicExtras* extras = take_extras(r.get(), "get data version", holder);
  if (!extras) return nullptr;
  if (!extras->data_version) return none();
  // Only reached when a data version is present; a missing one returned None just above.
  return PyLong_FromLong(*extras->data_version);
}

PyObject* reader_metadata(PyObject* self, PyObject*) {
  Held r(self);
  if (!r) return nullptr;
  SharedExtras holder;
  const SchematicExtras* extras = take_extras(r.get(), "get metadata", holder);
  if (!extras) return nullptr;
  return metadata_to_python(*extras);
}

PyObject* reader_biomes(PyObject* self, PyObject*) {
  Held r(self);
  if (!r) return nullptr;
  SharedExtras holder;
  const SchematicExtras* extras = take_extras(r.get(), "get biomes", holder);
  if (!extras) return nullptr;
  // NumPy is required only when biomes exist; without biomes the conversion proceeds even if NumPy
  // is absent.
  if (extras->biomes && !numpy_available()) return nullptr;
  return biomes_to_python(extras->biomes.get());
}

// The data version a writer labels the states with when the source names
// none (MCEdit, Sponge version 1), for `Schematic`.
PyObject* reader_assumed_data_version(PyObject* self, PyObject*) {
  Held r(self);
  if (!r) return nullptr;
  SharedExtras holder;
  // Shares the "get data version" action text with `data_version`, so error messages do not tell
  // the two apart.
  const SchematicExtras* extras = take_extras(r.get(), "get data version", holder);
  if (!extras) return nullptr;
  if (!extras->assumed_data_version) return none();
  return PyLong_FromLong(*extras->assumed_data_version);
}

PyObject* reader_close(PyObject* self, PyObject*) {
  Held r(self);
  if (!r) return nullptr;
  close_reader(r.get());
  return none();
}

PyObject* reader_format(PyObject* self, PyObject*) {
  // Takes no `Held`, so it also answers from inside a running call, such as a callback; only the
  // thread is checked.
  VoxelReaderObject* r = self_of(self);
  if (!check_thread(r->thread, kReaderName)) return nullptr;
  // Once the reader is closed, `closed_format` holds the name that `close_reader` recorded.
  const std::string_view name =
      r->reader ? r->reader->format_name() : std::string_view(r->closed_format);
  // An empty name, meaning detection has not decided yet per the docstring, comes back as None.
  if (name.empty()) return none();
  return PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
}

PyObject* reader_str(PyObject* self) {
  VoxelReaderObject* r = self_of(self);
  if (!check_thread(r->thread, kReaderName)) return nullptr;
  // A negative `borrow` means a method is running; `__str__` neither takes nor changes the borrow.
  if (r->borrow < 0) return raise_runtime_error("Already mutably borrowed");
  return PyUnicode_FromString("tessra.read() block");
}

// ---------------------------------------------------------------------------
// Life cycle

int reader_traverse(PyObject* self, visitproc visit, void* arg) {
#if PY_VERSION_HEX >= 0x03090000
  // From 3.9, instances of heap types must visit their type, which they hold a reference to.
  Py_VISIT(Py_TYPE(self));
#endif
  // `Py_VISIT` skips null, which is what `source_object` is after closing or after the adapter
  // releases it.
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
  // Untracked first, so the collector never sees a half-destroyed object.
  PyObject_GC_UnTrack(self);
  VoxelReaderObject* r = self_of(self);
  if (r->thread == current_thread()) {
    close_reader(r);
  } else {
    // Its block states and source belong to the other thread: leak them.
    (void)r->reader.release();
    // The core objects are released without being destroyed, so nothing of the other thread is
    // touched from here.
    report_dropped_on_other_thread(kReaderName);
  }
  // Explicit destructor calls mirror the placement news in `new_voxel_reader`, since `tp_alloc`
  // and `tp_free` run no C++ constructors or destructors.
  r->reader.~unique_ptr();
  // Must come before the cache's destructor, so that on a foreign thread its objects are not
  // released.
  if (r->thread != current_thread()) r->states.abandon();
  r->states.~StateCache();
  r->closed_format.~basic_string();
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  // Instances of a heap type own a reference to it, dropped only after the memory is freed.
  Py_DECREF(type);
}

// Each entry goes through `method<>`, so running out of memory closes the reader and raises
// MemoryError. "pages" is the same function as "iter_bulks", so the two share the one-iteration
// rule.
PyMethodDef reader_methods[] = {
    {"__enter__", method<reader_enter>(), METH_NOARGS,
     "__enter__($self)\n--\n\nEnters the reader's context; returns the reader."},
    {"__exit__", method<reader_exit>(), METH_VARARGS | METH_KEYWORDS,
     "__exit__($self, _exc_type, _exc_val, _exc_tb)\n--\n\n"
     "Closes the reader (a file it opened is closed; a file-like object is only released)."},
    {"iterate_blocks", method<reader_iterate_blocks>(), METH_VARARGS | METH_KEYWORDS,
     "iterate_blocks($self, callback)\n--\n\n"
     "Reads the next batch of at most 1024 blocks and calls callback(block) for each.\n\n"
     "Call it again for the next batch. An exception raised by the callback ends the batch\n"
     "and is raised here."},
    {"boundary", method<reader_boundary>(), METH_NOARGS,
     "boundary($self)\n--\n\nThe box of the schematic as a PyBoundary (reads the header if "
     "needed)."},
    {"iter_bulks", method<reader_iter_bulks>(), METH_NOARGS,
     "iter_bulks($self)\n--\n\n"
     "Starts iteration: `for bulk in reader.iter_bulks()` gives lists of at most 8192 PyBlock."},
    {"pages", method<reader_iter_bulks>(), METH_NOARGS,
     "pages($self)\n--\n\nThe same as iter_bulks()."},
    {"read_full", method<reader_read_full>(), METH_NOARGS,
     "read_full($self)\n--\n\nEvery block not yet read, as one list of PyBlock."},
    {"read_array", method<reader_read_array>(), METH_VARARGS | METH_KEYWORDS,
     "read_array($self, *, max_positions=4294967296, explicit_air=False)\n--\n\n"
     "Every block not yet read as a BlockArray (palette, indices, origin): a tuple of state\n"
     "texts whose entry 0 is \"minecraft:air\", a C-contiguous NumPy array of shape\n"
     "(d_x, d_y, d_z) indexed [x - ox, y - oy, z - oz] (uint16, or uint32 past 65536 palette\n"
     "entries; 0 where no block is), and the minimum corner (ox, oy, oz). A box of more than\n"
     "max_positions positions is refused before anything is allocated."},
    {"save", method<reader_save>(), METH_VARARGS | METH_KEYWORDS,
     "save($self, output, format=\"trq\", *, version=None, preview=True)\n--\n\n"
     "Writes every block not yet read to output, gzip-compressed, as \"trq\", \"sponge\",\n"
     "\"mojang\" or \"litematic\", with the block entities, entities and data version where the\n"
     "format holds them (what it cannot hold is dropped with one UserWarning). output is a path\n"
     "or a file-like object with write() and flush(). version chooses the Sponge version: 3 (the\n"
     "default) or 2. Arguments are checked before the output is opened, and a path is replaced\n"
     "only once the save succeeded (written to a temporary file beside it, then renamed).\n"
     "preview=False leaves out the picture of the build a Litematica file carries."},
    {"block_entities", method<reader_block_entities>(), METH_NOARGS,
     "block_entities($self)\n--\n\n"
     "The block entities as a list of (x, y, z, id, data), data a dict of tessra.nbt values."},
    {"entities", method<reader_entities>(), METH_NOARGS,
     "entities($self)\n--\n\n"
     "The entities as a list of (x, y, z, id, data), the position as three floats."},
    {"metadata", method<reader_metadata>(), METH_NOARGS,
     "metadata($self)\n--\n\n"
     "The metadata as a dict: the common keys the source has (name, author, description,\n"
     "created, modified, required_mods), offset and paste_offset, and the format's own entries."},
    {"biomes", method<reader_biomes>(), METH_NOARGS,
     "biomes($self)\n--\n\n"
     "None, or the biomes as (palette, indices): indices of shape (d_x, d_z) or (d_x, d_y, d_z)."},
    {"_assumed_data_version", method<reader_assumed_data_version>(), METH_NOARGS,
     "_assumed_data_version($self)\n--\n\n"
     "The version a source naming none is taken to be in, or None."},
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
    {Py_tp_iternext, reinterpret_cast<void*>(&Guarded<reader_next, reader_out_of_memory>::call)},
    {Py_tp_str, reinterpret_cast<void*>(reader_str)},
    {Py_tp_methods, reader_methods},
    {Py_tp_doc,
     const_cast<char*>(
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

// DISALLOW_INSTANTIATION leaves `new_voxel_reader` as the only way to create a reader;
// IMMUTABLETYPE stops attribute changes on the type.
PyType_Spec reader_spec = {"tessra.VoxelReader", sizeof(VoxelReaderObject), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE |
                               Py_TPFLAGS_DISALLOW_INSTANTIATION,
                           reader_slots};

TypeCache reader_cache;

}  // namespace

PyObject* voxel_reader_type() {
  // The type is built on first call and cached; later calls return the cached, borrowed object.
  return reader_cache.get([]() -> PyObject* {
    PyObject* type = PyType_FromSpec(&reader_spec);
#ifdef TESSRA_CLEAR_TP_NEW
    if (type) reinterpret_cast<PyTypeObject*>(type)->tp_new = nullptr;
#endif
    return type;
  });
}

PyObject* new_voxel_reader(std::unique_ptr<SchematicInputStream> reader, PyStreamAdapter* adapter) {
  PyObject* type = voxel_reader_type();
  if (!type) return nullptr;
  auto* tp = reinterpret_cast<PyTypeObject*>(type);
  // Raw memory: none of the C++ members exist yet, so the placement news below must run before the
  // object is used or freed.
  PyObject* self = tp->tp_alloc(tp, 0);
  if (!self) return nullptr;
  VoxelReaderObject* r = self_of(self);
  new (&r->reader) std::unique_ptr<SchematicInputStream>(std::move(reader));
  new (&r->states) StateCache();
  new (&r->closed_format) std::string();
  r->source_object = nullptr;
  if (adapter) {
    r->source_object = adapter->object();
    // The adapter nulls `source_object` when it releases the file-like object, so the field never
    // outlives its referent.
    adapter->clear_on_release(&r->source_object);
  }
  // Every later call is checked against this thread.
  r->thread = current_thread();
  r->borrow = 0;
  r->entered = false;
  r->iterated = false;
  r->stopped = false;
  return self;
}

}  // namespace tessra::py
