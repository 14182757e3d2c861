/*
 * Defines the Python types that carry block data: block states, blocks, block iterators, positions
 * and boundaries, each built from a PyType_Spec through make_type and kept in its own TypeCache.
 * Readers turn core Block values into PyBlock objects with new_py_block or blocks_to_list, and
 * each block points at a PyBlockState taken from the reader's StateCache. That cache maps a core
 * state pointer to one Python object, so a block holds one reference to its state object and the
 * cache holds another. Blocks and states record the thread that made them: their accessors check
 * it, and dealloc on another thread reports the object and leaks it. Positions and boundaries are
 * plain values, compared and hashed by their fields; only PyBoundary can be constructed from
 * Python, and its to_numpy loads NumPy on first use while holding back Ctrl-C during the import.
 */
#include "value_classes.hpp"

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <new>
#include <string>
#include <type_traits>
#include <utility>

#include "type_cache.hpp"
#include "type_flags.hpp"

// These must come before the NumPy header. The first hides the API deprecated since 1.7. The
// second names the table of NumPy C API pointers, so PyArray_API refers to tessra_numpy_api, which
// _import_array fills and numpy_ready tests.
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#define PY_ARRAY_UNIQUE_SYMBOL tessra_numpy_api
#include <numpy/arrayobject.h>

namespace tessra::py {
namespace {

// The names thread-binding messages give the types; the messages are part of
// the module's behaviour, so these stay as they are.
constexpr const char* kBlockName = "tessra::shared::PyBlock";
constexpr const char* kStateName = "tessra::shared::PyBlockState";

// ---------------------------------------------------------------------------
// Object layouts

struct PyBlockStateObject {
  PyObject_HEAD const BlockState* state;  // one owned reference of the core's count
  // The id current_thread() gave at creation. Every state accessor compares it through
  // check_thread, and state_dealloc releases `state` only when it matches.
  unsigned long thread;
  PyObject* text;  // the canonical text, made at the first str()
};

// Holds one reference to `state`, taken in make_block and dropped by block_dealloc on the owner
// thread; x, y and z are copied from the core position.
struct PyBlockObject {
  PyObject_HEAD PyObject* state;  // a PyBlockState, shared by the blocks of one state
  unsigned long thread;
  std::int32_t x, y, z;
};

/// Unpacks a block as x, y, z, state.
struct PyBlockIterObject {
  // A new reference to the block while iteration runs, and null once it is exhausted. `next`
  // counts 0..4 through block_item_of.
  PyObject_HEAD PyObject* block;
  int next;
};

struct PyBlockPositionObject {
  PyObject_HEAD std::int32_t x, y, z;
};

// The lowest corner is signed and the sizes are unsigned, as boundary_new converts them; max()
// derives the upper corner from these six values.
struct PyBoundaryObject {
  PyObject_HEAD std::int32_t min_x, min_y, min_z;
  std::uint32_t d_x, d_y, d_z;
};

// The cast is unchecked and is valid only where the object is known to have layout T, as inside a
// slot of that type.
template <class T>
T* as(PyObject* o) noexcept {
  return reinterpret_cast<T*>(o);
}

// Builds a heap type from its spec. When the interpreter lacks DISALLOW_INSTANTIATION, a type that
// can't be subclassed and has no Py_tp_new slot gets tp_new cleared, so Python code cannot call
// it; PyBoundary keeps boundary_new.
PyObject* make_type(PyType_Spec* spec) {
  PyObject* type = PyType_FromSpec(spec);
#ifdef TESSRA_CLEAR_TP_NEW
  if (type && !(spec->flags & Py_TPFLAGS_BASETYPE)) {
    bool has_new = false;
    // Walks the slot array up to its zero-slot terminator.
    for (PyType_Slot* s = spec->slots; s->slot; ++s) has_new |= s->slot == Py_tp_new;
    if (!has_new) reinterpret_cast<PyTypeObject*>(type)->tp_new = nullptr;
  }
#endif
  return type;
}

// Heap types without garbage collection own a reference to their type.
void free_object(PyObject* self) {
  // The type is read before tp_free, because the object's memory is gone afterwards. The decref
  // balances the reference each instance of a heap type takes on its type.
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* text(const std::string& s) {
  // The length is passed explicitly, so embedded NULs are kept. Returns null with an exception on
  // invalid UTF-8 or when memory runs out.
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

// For example, 1, -2, 3 gives "(1, -2, 3)". Positions, blocks and boundaries all format their
// coordinates here.
std::string position_text(std::int32_t x, std::int32_t y, std::int32_t z) {
  std::string out = "(";
  out += std::to_string(x);
  out += ", ";
  out += std::to_string(y);
  out += ", ";
  out += std::to_string(z);
  out += ')';
  return out;
}

/// A hash that is never -1 (Python's error value).
Py_hash_t as_hash(std::uint64_t h) {
  // For example, h = 0xFFFFFFFFFFFFFFFF casts to -1 where Py_hash_t is 64 bits, and -2 is returned
  // in its place.
  auto v = static_cast<Py_hash_t>(h);
  return v == -1 ? -2 : v;
}

/// Equality by `equal` between two objects of `type`; NotImplemented otherwise.
template <class T, class Equal>
PyObject* compare_values(PyObject* a, PyObject* b, int op, PyObject* type, Equal equal) {
  // Ordering ops and operands of any other type give NotImplemented, so Python tries the reflected
  // op or falls back to identity for ==. Only an exact type match is accepted.
  if ((op != Py_EQ && op != Py_NE) || Py_TYPE(b) != reinterpret_cast<PyTypeObject*>(type))
    Py_RETURN_NOTIMPLEMENTED;
  const bool same = equal(*as<T>(a), *as<T>(b));
  // For Py_NE the result is inverted: unequal values give True.
  if (same == (op == Py_EQ)) Py_RETURN_TRUE;
  Py_RETURN_FALSE;
}

PyObject* new_py_position(std::int32_t x, std::int32_t y, std::int32_t z);
PyObject* state_type();

/// A text slot whose C++ strings may fail to allocate: MemoryError then.
template <PyObject* (*Text)(PyObject*)>
PyObject* text_slot(PyObject* self) noexcept {
  // Text runs inside unless_out_of_memory. The second function turns a failed allocation into
  // MemoryError, so the C slot returns null with an exception set.
  return unless_out_of_memory([&] { return Text(self); }, [] { return PyErr_NoMemory(); });
}

// ---------------------------------------------------------------------------
// PyBlockState

void state_dealloc(PyObject* self) {
  auto* s = as<PyBlockStateObject>(self);
  // The core reference is released only on the owner thread. Elsewhere the drop is reported and
  // the core state stays referenced.
  if (s->thread == current_thread()) {
    StateRef::from_raw(s->state).reset();
  } else {
    report_dropped_on_other_thread(kStateName);
  }
  // The cached str is a Python object and is released on any thread.
  Py_XDECREF(s->text);
  free_object(self);
}

PyObject* state_name(PyObject* self, PyObject*) {
  auto* s = as<PyBlockStateObject>(self);
  // On a foreign thread check_thread fails, and every state accessor then returns its error value.
  if (!check_thread(s->thread, kStateName)) return nullptr;
  return text(s->state->name());
}

PyObject* state_properties(PyObject* self, PyObject*) {
  auto* s = as<PyBlockStateObject>(self);
  if (!check_thread(s->thread, kStateName)) return nullptr;
  const auto& props = s->state->properties();
  // The list is pre-sized and filled in place; PyList_SET_ITEM steals each pair. An early return
  // leaves the unfilled slots null, and list dealloc skips null slots.
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(props.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < props.size(); ++i) {
    PyRef key = PyRef::steal(text(props[i].first));
    if (!key) return nullptr;
    PyRef value = PyRef::steal(text(props[i].second));
    if (!value) return nullptr;
    // PyTuple_Pack takes its own references, so the PyRefs release key and value at the end of
    // each pass.
    PyObject* pair = PyTuple_Pack(2, key.get(), value.get());
    if (!pair) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), pair);
  }
  return list.release();
}

PyObject* state_str(PyObject* self) {
  auto* s = as<PyBlockStateObject>(self);
  if (!check_thread(s->thread, kStateName)) return nullptr;
  // The text is made once and stored in s->text; later calls hand out new references to the same
  // str. A failure leaves the cache empty, so the next call tries again.
  if (!s->text) {
    s->text = text(s->state->to_string());
    if (!s->text) return nullptr;
  }
  Py_INCREF(s->text);
  return s->text;
}

PyObject* state_repr(PyObject* self) {
  PyRef shown = PyRef::steal(state_str(self));
  if (!shown) return nullptr;
  // %R applies repr() to the cached text, so a state minecraft:oak_log shows as
  // PyBlockState('minecraft:oak_log').
  return PyUnicode_FromFormat("PyBlockState(%R)", shown.get());
}

// Blocks once had a method `state()`; their attribute `state` is this object,
// so calling it gives itself and that code keeps working.
PyObject* state_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  // The argument check comes before the thread check, so a call with arguments gets TypeError on
  // any thread; kwargs may be null.
  if (PyTuple_GET_SIZE(args) != 0 || (kwargs && PyDict_GET_SIZE(kwargs) != 0)) {
    PyErr_SetString(PyExc_TypeError, "PyBlockState() takes no arguments");
    return nullptr;
  }
  if (!check_thread(as<PyBlockStateObject>(self)->thread, kStateName)) return nullptr;
  Py_INCREF(self);
  return self;
}

PyObject* state_richcompare(PyObject* a, PyObject* b, int op) {
  // Only `a` is checked for its thread. compare_values then rejects a `b` of any other type before
  // reading it. Identical core pointers short-circuit; otherwise BlockState's operator== decides.
  if (!check_thread(as<PyBlockStateObject>(a)->thread, kStateName)) return nullptr;
  return compare_values<PyBlockStateObject>(
      a, b, op, state_type(),
      [](const auto& x, const auto& y) { return x.state == y.state || *x.state == *y.state; });
}

Py_hash_t state_hash(PyObject* self) {
  auto* s = as<PyBlockStateObject>(self);
  // Returns -1, Python's error value, on a foreign thread. as_hash keeps a real hash off -1.
  if (!check_thread(s->thread, kStateName)) return -1;
  return as_hash(s->state->hash());
}

// "id" is an alias that shares state_name. Each "name($self)\n--\n\n" docstring head gives the
// method its text signature.
PyMethodDef state_methods[] = {
    {"name", state_name, METH_NOARGS,
     "name($self)\n--\n\nThe namespaced name, such as \"minecraft:oak_log\"."},
    {"id", state_name, METH_NOARGS, "id($self)\n--\n\nThe same as name()."},
    {"properties", state_properties, METH_NOARGS,
     "properties($self)\n--\n\nThe properties as a list of (key, value) pairs, in the state's own "
     "order."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot state_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(state_dealloc)},
    {Py_tp_str, reinterpret_cast<void*>(text_slot<state_str>)},
    {Py_tp_repr, reinterpret_cast<void*>(text_slot<state_repr>)},
    {Py_tp_call, reinterpret_cast<void*>(state_call)},
    {Py_tp_richcompare, reinterpret_cast<void*>(state_richcompare)},
    {Py_tp_hash, reinterpret_cast<void*>(state_hash)},
    {Py_tp_methods, state_methods},
    {Py_tp_doc,
     const_cast<char*>(
         "A block state: a namespaced name and text properties.\n\n"
         "str() gives the canonical text form, name[key=value,...] with the properties sorted\n"
         "(the bare name without properties). States compare and hash by value: the name and\n"
         "the properties in their order. Every block of one state read by one reader shares\n"
         "one object. Bound to the thread that read it.")},
    {0, nullptr},
};

// No Py_tp_new slot and no BASETYPE, so instances come only from new_py_block_state.
PyType_Spec state_spec = {
    "tessra.PyBlockState", sizeof(PyBlockStateObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION, state_slots};

TypeCache state_cache;
PyObject* state_type() {
  // The factory builds the type with make_type; callers take null from here as failure.
  return state_cache.get([] { return make_type(&state_spec); });
}

PyObject* new_py_block_state(const BlockState* state, unsigned long thread) {
  PyObject* type = state_type();
  if (!type) return nullptr;
  // PyObject_New does not zero the struct, so every field is set below before the object is handed
  // out.
  auto* s = PyObject_New(PyBlockStateObject, reinterpret_cast<PyTypeObject*>(type));
  if (!s) return nullptr;
  // into_raw passes the core reference to the object, and state_dealloc takes it back with
  // StateRef::from_raw.
  s->state = StateRef(state).into_raw();  // a new reference to the shared state
  s->thread = thread;
  // Stays null until state_str fills it.
  s->text = nullptr;
  return reinterpret_cast<PyObject*>(s);
}

// ---------------------------------------------------------------------------
// PyBlock

PyObject* block_type();
PyObject* block_iter_type();

// Returns the block only on its owner thread and null otherwise. The block getters, str, item,
// iter and position methods all start here.
PyBlockObject* owned_block(PyObject* self) {
  auto* b = as<PyBlockObject>(self);
  return check_thread(b->thread, kBlockName) ? b : nullptr;
}

void block_dealloc(PyObject* self) {
  auto* b = as<PyBlockObject>(self);
  if (b->thread == current_thread()) {
    // Drops this block's reference to the shared state object; the StateCache holds its own.
    Py_DECREF(b->state);
  } else {
    // The state belongs to the other thread: leaked, like the block's own data.
    report_dropped_on_other_thread(kBlockName);
  }
  free_object(self);
}

PyObject* block_position(PyObject* self, PyObject*) {
  auto* b = owned_block(self);
  if (!b) return nullptr;
  // Each call makes a new PyBlockPosition.
  return new_py_position(b->x, b->y, b->z);
}

PyObject* block_str(PyObject* self) {
  auto* b = owned_block(self);
  if (!b) return nullptr;
  // state_str also checks the state's own thread and returns the cached text.
  PyRef shown = PyRef::steal(state_str(b->state));
  if (!shown) return nullptr;
  const std::string position = position_text(b->x, b->y, b->z);
  // For example, a block at 1, 2, 3 gives "Block at (1, 2, 3) with state minecraft:oak_log". This
  // text is used for both str and repr.
  return PyUnicode_FromFormat("Block at %s with state %U", position.c_str(), shown.get());
}

/// Item `i` of the four: x, y, z, state.
PyObject* block_item_of(PyBlockObject* b, Py_ssize_t i) {
  // Callers check the thread first. A negative index reaches sq_item already adjusted by the
  // length of 4, so block[-1] arrives here as 3.
  switch (i) {
    case 0:
      return PyLong_FromLong(b->x);
    case 1:
      return PyLong_FromLong(b->y);
    case 2:
      return PyLong_FromLong(b->z);
    case 3:
      Py_INCREF(b->state);
      return b->state;
    default:
      PyErr_SetString(PyExc_IndexError, "block index out of range");
      return nullptr;
  }
}

// Always 4, so len(block) is 4 and negative indexes are offset by 4.
Py_ssize_t block_length(PyObject*) { return 4; }

PyObject* block_item(PyObject* self, Py_ssize_t i) {
  auto* b = owned_block(self);
  if (!b) return nullptr;
  return block_item_of(b, i);
}

// `x, y, z, state = block` asks for an iterator per block and drops it at
// once: one is kept and reused while nobody else holds it (one per thread
// where no GIL orders the threads).
#ifdef Py_GIL_DISABLED
thread_local
#endif
    PyObject* spare_iterator = nullptr;

// Reuses spare_iterator when the spare's own reference is its only one, which means no earlier
// iteration over it is still live; otherwise it makes a new iterator.
PyObject* block_iter(PyObject* self) {
  if (!owned_block(self)) return nullptr;
  PyBlockIterObject* it;
  if (spare_iterator && Py_REFCNT(spare_iterator) == 1) {
    it = as<PyBlockIterObject>(spare_iterator);
    Py_INCREF(spare_iterator);
    Py_XDECREF(it->block);  // left by an iteration abandoned half way
  } else {
    PyObject* type = block_iter_type();
    if (!type) return nullptr;
    it = PyObject_New(PyBlockIterObject, reinterpret_cast<PyTypeObject*>(type));
    if (!it) return nullptr;
    // The first iterator made becomes the spare and keeps an extra reference held by
    // spare_iterator. A spare that is busy stays the spare.
    if (!spare_iterator) {
      spare_iterator = reinterpret_cast<PyObject*>(it);
      Py_INCREF(spare_iterator);
    }
  }
  // The iterator holds a new reference to the block until it is exhausted or dropped.
  Py_INCREF(self);
  it->block = self;
  it->next = 0;
  return reinterpret_cast<PyObject*>(it);
}

// The attribute getters each check the owner thread first and return new ints.
PyObject* block_get_x(PyObject* self, void*) {
  auto* b = owned_block(self);
  return b ? PyLong_FromLong(b->x) : nullptr;
}
PyObject* block_get_y(PyObject* self, void*) {
  auto* b = owned_block(self);
  return b ? PyLong_FromLong(b->y) : nullptr;
}
PyObject* block_get_z(PyObject* self, void*) {
  auto* b = owned_block(self);
  return b ? PyLong_FromLong(b->z) : nullptr;
}
PyObject* block_get_state(PyObject* self, void*) {
  auto* b = owned_block(self);
  if (!b) return nullptr;
  // A new reference to the shared state object, the same one block_item_of gives for index 3.
  Py_INCREF(b->state);
  return b->state;
}

// The setters are null, so all four attributes are read-only.
PyGetSetDef block_getset[] = {
    {"x", block_get_x, nullptr, "The x coordinate.", nullptr},
    {"y", block_get_y, nullptr, "The y coordinate.", nullptr},
    {"z", block_get_z, nullptr, "The z coordinate.", nullptr},
    {"state", block_get_state, nullptr,
     "The block's PyBlockState (calling it, as in block.state(), gives the same object).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef block_methods[] = {
    {"position", block_position, METH_NOARGS,
     "position($self)\n--\n\nThe position as a new PyBlockPosition."},
    {nullptr, nullptr, 0, nullptr},
};

// tp_iter, sq_length and sq_item together support unpacking, len() and indexing. str and repr give
// the same text.
PyType_Slot block_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(block_dealloc)},
    {Py_tp_str, reinterpret_cast<void*>(text_slot<block_str>)},
    {Py_tp_repr, reinterpret_cast<void*>(text_slot<block_str>)},
    {Py_tp_iter, reinterpret_cast<void*>(block_iter)},
    {Py_sq_length, reinterpret_cast<void*>(block_length)},
    {Py_sq_item, reinterpret_cast<void*>(block_item)},
    {Py_tp_getset, block_getset},
    {Py_tp_methods, block_methods},
    {Py_tp_doc,
     const_cast<char*>(
         "One block: a position and its state.\n\n"
         "Unpacks as x, y, z, state = block; the same four are the attributes x, y, z and\n"
         "state. Bound to the thread that read it.")},
    {0, nullptr},
};

// Like PyBlockState, this type cannot be instantiated: blocks come only from make_block.
PyType_Spec block_spec = {
    "tessra.PyBlock", sizeof(PyBlockObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION, block_slots};

TypeCache block_cache;
PyObject* block_type() {
  return block_cache.get([] { return make_type(&block_spec); });
}

void block_iter_dealloc(PyObject* self) {
  // XDECREF, because an exhausted iterator already holds null.
  Py_XDECREF(as<PyBlockIterObject>(self)->block);
  free_object(self);
}

// Yields x, y, z and state for next 0 to 3, then ends. A null return with no exception set is the
// iternext end signal. Once exhausted, `next` stays at 4 and further calls keep ending.
PyObject* block_iter_next(PyObject* self) {
  auto* it = as<PyBlockIterObject>(self);
  if (it->next == 4) {
    // The end, with no exception to make; the block is let go now, so that a
    // spare iterator holds none.
    Py_CLEAR(it->block);
    return nullptr;
  }
  // The block's thread was checked in block_iter, when this iterator was handed out.
  return block_item_of(as<PyBlockObject>(it->block), it->next++);
}

PyType_Slot block_iter_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(block_iter_dealloc)},
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(block_iter_next)},
    {0, nullptr},
};

PyType_Spec block_iter_spec = {
    "tessra.PyBlockIterator", sizeof(PyBlockIterObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    block_iter_slots};

TypeCache block_iter_cache;
PyObject* block_iter_type() {
  return block_iter_cache.get([] { return make_type(&block_iter_spec); });
}

// ---------------------------------------------------------------------------
// PyBlockPosition

void position_dealloc(PyObject* self) { free_object(self); }

// Coordinates are methods here, as in p.x(), while PyBlock exposes attributes.
PyObject* position_x(PyObject* self, PyObject*) {
  return PyLong_FromLong(as<PyBlockPositionObject>(self)->x);
}
PyObject* position_y(PyObject* self, PyObject*) {
  return PyLong_FromLong(as<PyBlockPositionObject>(self)->y);
}
PyObject* position_z(PyObject* self, PyObject*) {
  return PyLong_FromLong(as<PyBlockPositionObject>(self)->z);
}

PyObject* position_str(PyObject* self) {
  auto* p = as<PyBlockPositionObject>(self);
  return text(position_text(p->x, p->y, p->z));
}

PyObject* position_type();

PyObject* position_richcompare(PyObject* a, PyObject* b, int op) {
  return compare_values<PyBlockPositionObject>(
      a, b, op, position_type(),
      [](const auto& p, const auto& q) { return p.x == q.x && p.y == q.y && p.z == q.z; });
}

/// Mixes 32-bit values into one well-spread hash.
std::uint64_t mix(std::initializer_list<std::uint32_t> values) {
  std::uint64_t h = 0x9E3779B97F4A7C15ull;
  for (const std::uint32_t v : values) {
    h ^= v;
    h *= 0xBF58476D1CE4E5B9ull;
    h ^= h >> 31;
  }
  return h;
}

Py_hash_t position_hash(PyObject* self) {
  auto* p = as<PyBlockPositionObject>(self);
  // The casts to uint32 keep the bits, so -1 becomes 0xFFFFFFFF. Equal positions give equal
  // hashes, which matches position_richcompare.
  return as_hash(mix({static_cast<std::uint32_t>(p->x), static_cast<std::uint32_t>(p->y),
                      static_cast<std::uint32_t>(p->z)}));
}

PyMethodDef position_methods[] = {
    {"x", position_x, METH_NOARGS, "x($self)\n--\n\nThe x coordinate."},
    {"y", position_y, METH_NOARGS, "y($self)\n--\n\nThe y coordinate."},
    {"z", position_z, METH_NOARGS, "z($self)\n--\n\nThe z coordinate."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot position_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(position_dealloc)},
    {Py_tp_str, reinterpret_cast<void*>(text_slot<position_str>)},
    {Py_tp_repr, reinterpret_cast<void*>(text_slot<position_str>)},
    {Py_tp_richcompare, reinterpret_cast<void*>(position_richcompare)},
    {Py_tp_hash, reinterpret_cast<void*>(position_hash)},
    {Py_tp_methods, position_methods},
    {Py_tp_doc, const_cast<char*>("A block position (x, y, z); compares and hashes by value.")},
    {0, nullptr},
};

// No Py_tp_new slot, so positions come only from new_py_position.
PyType_Spec position_spec = {
    "tessra.PyBlockPosition", sizeof(PyBlockPositionObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    position_slots};

TypeCache position_cache;
PyObject* position_type() {
  return position_cache.get([] { return make_type(&position_spec); });
}

PyObject* new_py_position(std::int32_t x, std::int32_t y, std::int32_t z) {
  PyObject* type = position_type();
  if (!type) return nullptr;
  auto* p = PyObject_New(PyBlockPositionObject, reinterpret_cast<PyTypeObject*>(type));
  if (!p) return nullptr;
  p->x = x;
  p->y = y;
  p->z = z;
  return reinterpret_cast<PyObject*>(p);
}

// ---------------------------------------------------------------------------
// PyBoundary

// Converts one constructor argument; errors name the argument, as Python's
// own argument errors do.
template <class T>
bool convert_argument(PyObject* value, const char* name, T& out) {
  // PyNumber_Index accepts int and any object with __index__, but not float. A TypeError from it
  // is replaced by one that names the argument; any other error passes through.
  PyRef index = PyRef::steal(PyNumber_Index(value));
  if (!index) {
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      PyErr_Format(PyExc_TypeError,
                   "argument '%s': '%.200s' object cannot be interpreted as an integer", name,
                   Py_TYPE(value)->tp_name);
    }
    return false;
  }
  int overflow = 0;
  // If the value doesn't fit a long long, overflow is set to -1 or +1 and v is -1 with no error
  // set.
  long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  // Only -1 together with a pending error is a real failure. -1 with overflow set falls through to
  // the range checks.
  if (v == -1 && PyErr_Occurred()) return false;
  if constexpr (std::is_signed_v<T>) {
    // For example, min_x=2**31 gives OverflowError naming min_x.
    if (overflow != 0 || v < INT32_MIN || v > INT32_MAX) {
      PyErr_Format(PyExc_OverflowError,
                   "argument '%s': value out of range for a signed 32-bit integer", name);
      return false;
    }
  } else {
    // Negative values, including those below long long's range, are reported before values that
    // are too large. For example, d_x=-1 gives "can't convert negative int to unsigned".
    if (overflow < 0 || (overflow == 0 && v < 0)) {
      PyErr_Format(PyExc_OverflowError, "argument '%s': can't convert negative int to unsigned",
                   name);
      return false;
    }
    // For example, d_y=2**32 is out of range for an unsigned 32-bit integer.
    if (overflow > 0 || v > static_cast<long long>(UINT32_MAX)) {
      PyErr_Format(PyExc_OverflowError,
                   "argument '%s': value out of range for an unsigned 32-bit integer", name);
      return false;
    }
  }
  out = static_cast<T>(v);
  return true;
}

PyObject* boundary_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"min_x", "min_y", "min_z", "d_x", "d_y", "d_z", nullptr};
  PyObject* values[6];
  // All six arguments are required, given by position or keyword. The text after ':' labels parser
  // errors with PyBoundary.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOOOO:PyBoundary", const_cast<char**>(keywords),
                                   &values[0], &values[1], &values[2], &values[3], &values[4],
                                   &values[5])) {
    return nullptr;
  }
  std::int32_t mins[3];
  std::uint32_t sizes[3];
  // The minimums are converted before the sizes, and the first argument that fails stops the call,
  // so no object is made.
  for (int i = 0; i < 3; ++i)
    if (!convert_argument(values[i], keywords[i], mins[i])) return nullptr;
  for (int i = 0; i < 3; ++i)
    if (!convert_argument(values[3 + i], keywords[3 + i], sizes[i])) return nullptr;
  auto* b = PyObject_New(PyBoundaryObject, type);
  if (!b) return nullptr;
  b->min_x = mins[0];
  b->min_y = mins[1];
  b->min_z = mins[2];
  b->d_x = sizes[0];
  b->d_y = sizes[1];
  b->d_z = sizes[2];
  return reinterpret_cast<PyObject*>(b);
}

void boundary_dealloc(PyObject* self) { free_object(self); }

PyBoundaryObject* bnd(PyObject* self) { return as<PyBoundaryObject>(self); }
PyObject* boundary_min_x(PyObject* self, PyObject*) { return PyLong_FromLong(bnd(self)->min_x); }
PyObject* boundary_min_y(PyObject* self, PyObject*) { return PyLong_FromLong(bnd(self)->min_y); }
PyObject* boundary_min_z(PyObject* self, PyObject*) { return PyLong_FromLong(bnd(self)->min_z); }
// PyLong_FromUnsignedLong keeps sizes above INT32_MAX positive.
PyObject* boundary_d_x(PyObject* self, PyObject*) {
  return PyLong_FromUnsignedLong(bnd(self)->d_x);
}
PyObject* boundary_d_y(PyObject* self, PyObject*) {
  return PyLong_FromUnsignedLong(bnd(self)->d_y);
}
PyObject* boundary_d_z(PyObject* self, PyObject*) {
  return PyLong_FromUnsignedLong(bnd(self)->d_z);
}

PyObject* boundary_min(PyObject* self, PyObject*) {
  auto* b = bnd(self);
  return new_py_position(b->min_x, b->min_y, b->min_z);
}

// min + d - 1 with 32-bit wrap-around, so a size of 0 gives min - 1.
std::int32_t last(std::int32_t min, std::uint32_t d) {
  // The sum is done in uint32. For example, min 10 and d 5 give 14, and min INT32_MAX and d 2 wrap
  // to INT32_MIN.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(min) + d - 1u);
}

PyObject* boundary_max(PyObject* self, PyObject*) {
  auto* b = bnd(self);
  return new_py_position(last(b->min_x, b->d_x), last(b->min_y, b->d_y), last(b->min_z, b->d_z));
}

PyObject* boundary_size(PyObject* self, PyObject*) {
  auto* b = bnd(self);
  // Format "k" takes unsigned long, hence the casts.
  return Py_BuildValue("(kkk)", static_cast<unsigned long>(b->d_x),
                       static_cast<unsigned long>(b->d_y), static_cast<unsigned long>(b->d_z));
}

// The capsule destructor frees the malloc'd buffer the array points to. The null name matches the
// one PyCapsule_New was given.
void free_numpy_buffer(PyObject* capsule) { std::free(PyCapsule_GetPointer(capsule, nullptr)); }

// Set by the stand-in SIGINT handler while NumPy is first imported.
bool sigint_deferred = false;

// Records a Ctrl-C instead of raising KeyboardInterrupt. A signal handler gets (signum, frame),
// hence METH_VARARGS.
PyObject* defer_sigint(PyObject*, PyObject*) {
  sigint_deferred = true;
  Py_RETURN_NONE;
}

// Static, because the function object made from it keeps a pointer to this def.
PyMethodDef defer_sigint_def = {"_defer_sigint", defer_sigint, METH_VARARGS, nullptr};

/// `_import_array` with a Ctrl-C held back until it is done: NumPy stopped
/// half way through its first import cannot be imported again in the
/// process. The interrupt then reaches SIGINT's own handler. Off the main
/// thread no handler runs during the import, so nothing is held back.
int import_numpy_whole() {
  PyRef signal_module = PyRef::steal(PyImport_ImportModule("signal"));
  if (!signal_module) return -1;
  PyRef stand_in = PyRef::steal(PyCFunction_New(&defer_sigint_def, nullptr));
  if (!stand_in) return -1;
  // Only a handler of Python's own can be called later (not SIG_DFL or
  // SIG_IGN), and only the main thread may set one.
  PyRef previous = PyRef::steal(PyObject_CallMethod(signal_module.get(), "getsignal", "i", SIGINT));
  // getsignal returns the current handler: a Python callable, SIG_DFL, SIG_IGN or None.
  if (!previous) return -1;
  if (PyCallable_Check(previous.get())) {
    PyRef replaced = PyRef::steal(
        PyObject_CallMethod(signal_module.get(), "signal", "iO", SIGINT, stand_in.get()));
    if (!replaced) {
      // signal.signal raises ValueError off the main thread. Then nothing was replaced, and
      // clearing `previous` skips the restore.
      if (!PyErr_ExceptionMatches(PyExc_ValueError)) return -1;
      PyErr_Clear();
      previous = PyRef();
    }
  } else {
    previous = PyRef();
  }
  // Reset just before the import, so only an interrupt during this import is replayed.
  sigint_deferred = false;
  // _import_array returns a negative value with an exception set on failure.
  const int imported = _import_array();
  if (previous) {
    // While the stash lives, an import error may be pending from _import_array, and the restoring
    // call runs alongside it. A failure to restore is cleared.
    ErrorStash stash;
    PyRef restored = PyRef::steal(
        PyObject_CallMethod(signal_module.get(), "signal", "iO", SIGINT, previous.get()));
    if (!restored) PyErr_Clear();
    // PyErr_SetInterrupt marks SIGINT as pending, so the restored handler runs at the next signal
    // check.
    if (sigint_deferred) PyErr_SetInterrupt();
  }
  return imported;
}

// NumPy is loaded at the first call only, so the module imports without it.
bool numpy_ready() {
  // A non-null PyArray_API means _import_array already succeeded in this process.
  if (PyArray_API) return true;
  if (import_numpy_whole() < 0) {
    // An interrupt or an exit comes out as itself.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return false;
    PyErr_Clear();
    raise_internal_failure("Failed to access NumPy array API capsule");
    return false;
  }
  // A Ctrl-C held back during the import is raised now.
  return PyErr_CheckSignals() == 0;
}

// Builds a 6-element float64 array over a malloc'd buffer. A capsule set as the array's base owns
// the buffer, so it is freed along with the array.
PyObject* boundary_to_numpy(PyObject* self, PyObject*) {
  if (!numpy_ready()) return nullptr;
  auto* b = bnd(self);
  auto* data = static_cast<double*>(std::malloc(6 * sizeof(double)));
  if (!data) return PyErr_NoMemory();
  // For example, min (1, -2, 3) with sizes (4, 5, 6) gives [1., -2., 3., 4., 5., 6.].
  data[0] = b->min_x;
  data[1] = b->min_y;
  data[2] = b->min_z;
  data[3] = b->d_x;
  data[4] = b->d_y;
  data[5] = b->d_z;
  npy_intp dims[1] = {6};
  npy_intp strides[1] = {sizeof(double)};
  // PyArray_NewFromDescr steals the descriptor reference. The array does not own `data`, hence the
  // capsule.
  PyRef array =
      PyRef::steal(PyArray_NewFromDescr(&PyArray_Type, PyArray_DescrFromType(NPY_FLOAT64), 1, dims,
                                        strides, data, NPY_ARRAY_WRITEABLE, nullptr));
  // The buffer is still owned here, so it is freed on failure.
  if (!array) {
    std::free(data);
    return nullptr;
  }
  PyObject* owner = PyCapsule_New(data, nullptr, free_numpy_buffer);
  if (!owner) {
    // The array is released before the buffer it points to is freed.
    array = PyRef();
    std::free(data);
    PyErr_Clear();
    raise_internal_failure("Failed to create slice container");
    return nullptr;
  }
  // Steals `owner` even when it fails, and then the capsule frees the buffer.
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.get()), owner) < 0)
    return nullptr;
  return array.release();
}

// For example, "Boundary(min=(0, -64, 0), size=(16, 384, 16))".
PyObject* boundary_str(PyObject* self) {
  auto* b = bnd(self);
  std::string s = "Boundary(min=";
  s += position_text(b->min_x, b->min_y, b->min_z);
  s += ", size=(";
  s += std::to_string(b->d_x);
  s += ", ";
  s += std::to_string(b->d_y);
  s += ", ";
  s += std::to_string(b->d_z);
  s += "))";
  return text(s);
}

PyObject* boundary_type();

PyObject* boundary_richcompare(PyObject* a, PyObject* b, int op) {
  return compare_values<PyBoundaryObject>(
      a, b, op, boundary_type(), [](const auto& p, const auto& q) {
        return p.min_x == q.min_x && p.min_y == q.min_y && p.min_z == q.min_z && p.d_x == q.d_x &&
               p.d_y == q.d_y && p.d_z == q.d_z;
      });
}

Py_hash_t boundary_hash(PyObject* self) {
  auto* b = bnd(self);
  // The same mix as positions, over six values, so equal boundaries hash equal, matching
  // boundary_richcompare.
  return as_hash(mix({static_cast<std::uint32_t>(b->min_x), static_cast<std::uint32_t>(b->min_y),
                      static_cast<std::uint32_t>(b->min_z), b->d_x, b->d_y, b->d_z}));
}

PyMethodDef boundary_methods[] = {
    {"min_x", boundary_min_x, METH_NOARGS, "min_x($self)\n--\n\nThe lowest x of the box."},
    {"min_y", boundary_min_y, METH_NOARGS, "min_y($self)\n--\n\nThe lowest y of the box."},
    {"min_z", boundary_min_z, METH_NOARGS, "min_z($self)\n--\n\nThe lowest z of the box."},
    {"d_x", boundary_d_x, METH_NOARGS, "d_x($self)\n--\n\nThe size along x."},
    {"d_y", boundary_d_y, METH_NOARGS, "d_y($self)\n--\n\nThe size along y."},
    {"d_z", boundary_d_z, METH_NOARGS, "d_z($self)\n--\n\nThe size along z."},
    {"min", boundary_min, METH_NOARGS, "min($self)\n--\n\nThe lowest corner as a PyBlockPosition."},
    {"max", boundary_max, METH_NOARGS,
     "max($self)\n--\n\nThe highest corner, min + size - 1 on each axis (32-bit wrap-around)."},
    {"size", boundary_size, METH_NOARGS,
     "size($self)\n--\n\nThe sizes as a tuple (d_x, d_y, d_z)."},
    {"to_numpy", boundary_to_numpy, METH_NOARGS,
     "to_numpy($self)\n--\n\nA new float64 array [min_x, min_y, min_z, d_x, d_y, d_z] (needs "
     "NumPy)."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot boundary_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(boundary_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(boundary_dealloc)},
    {Py_tp_str, reinterpret_cast<void*>(text_slot<boundary_str>)},
    {Py_tp_repr, reinterpret_cast<void*>(text_slot<boundary_str>)},
    {Py_tp_richcompare, reinterpret_cast<void*>(boundary_richcompare)},
    {Py_tp_hash, reinterpret_cast<void*>(boundary_hash)},
    {Py_tp_methods, boundary_methods},
    {Py_tp_doc,
     const_cast<char*>("PyBoundary(min_x, min_y, min_z, d_x, d_y, d_z)\n--\n\n"
                       "A box: its lowest corner (signed 32-bit) and its sizes (unsigned 32-bit).\n"
                       "Compares and hashes by value.")},
    {0, nullptr},
};

// Unlike the other types, this one allows instantiation through boundary_new; make_type keeps
// tp_new because a Py_tp_new slot is present.
PyType_Spec boundary_spec = {"tessra.PyBoundary", sizeof(PyBoundaryObject), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, boundary_slots};

TypeCache boundary_cache;
PyObject* boundary_type() {
  return boundary_cache.get([] { return make_type(&boundary_spec); });
}

}  // namespace

// ---------------------------------------------------------------------------
// The state cache and the objects readers hand out

PyObject* StateCache::get(const BlockState* state, unsigned long thread) {
  // Neighbouring blocks mostly share a state.
  if (state == last_state_) return last_object_;
  // On a hit, the object in the map is returned borrowed. `thread` is used only when a new object
  // is made.
  auto found = objects_.find(state);
  PyObject* object;
  if (found != objects_.end()) {
    object = found->second;
  } else {
    // The new object's only reference moves into the map.
    object = new_py_block_state(state, thread);
    if (!object) return nullptr;
    // If the insert throws, the new object is released and the exception rethrown, so the cache
    // never refers to it.
    try {
      objects_.emplace(state, object);
    } catch (...) {
      Py_DECREF(object);
      throw;
    }
  }
  // Remembering the last pair lets runs of one state skip the hash lookup. last_object_ is
  // borrowed from the map.
  last_state_ = state;
  last_object_ = object;
  return object;
}

void StateCache::clear() noexcept {
  // The last pair is reset first, so it never points at a released object.
  last_state_ = nullptr;
  last_object_ = nullptr;
  // The map is moved out before any decref. A moved-from map is only valid-but-unspecified, so
  // clear() makes it empty for certain.
  auto objects = std::move(objects_);
  objects_.clear();
  for (auto& [state, object] : objects) Py_DECREF(object);
}

void StateCache::abandon() noexcept {
  // The last pair is reset too, so get() never returns a forgotten object.
  last_state_ = nullptr;
  last_object_ = nullptr;
  // The objects belong to the other thread: leaked, like the reader itself.
  objects_.clear();
}

namespace {

PyObject* make_block(PyTypeObject* type, const Block& block, StateCache& states,
                     unsigned long thread) {
  // states.get returns a borrowed object, so the block takes its own reference below. If
  // PyObject_New fails, none is taken and the cache keeps its object.
  PyObject* state = states.get(block.state.get(), thread);
  if (!state) return nullptr;
  auto* b = PyObject_New(PyBlockObject, type);
  if (!b) return nullptr;
  Py_INCREF(state);
  b->state = state;
  b->thread = thread;
  b->x = block.position.x;
  b->y = block.position.y;
  b->z = block.position.z;
  return reinterpret_cast<PyObject*>(b);
}

}  // namespace

PyObject* new_py_block(const Block& block, StateCache& states, unsigned long thread) {
  PyObject* type = block_type();
  // The block type is made on first use; null is returned if that fails.
  if (!type) return nullptr;
  return make_block(reinterpret_cast<PyTypeObject*>(type), block, states, thread);
}

PyObject* blocks_to_list(const std::vector<Block>& blocks, StateCache& states) {
  PyObject* type = block_type();
  if (!type) return nullptr;
  auto* tp = reinterpret_cast<PyTypeObject*>(type);
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(blocks.size())));
  if (!list) return nullptr;
  // Every block gets the calling thread's id, and the type is fetched once for the whole loop.
  const unsigned long thread = current_thread();
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    PyObject* b = make_block(tp, blocks[i], states, thread);
    if (!b) return nullptr;  // the list releases the blocks made so far
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), b);
  }
  return list.release();
}

PyObject* new_py_boundary(const Boundary& boundary) {
  PyObject* type = boundary_type();
  if (!type) return nullptr;
  auto* b = PyObject_New(PyBoundaryObject, reinterpret_cast<PyTypeObject*>(type));
  if (!b) return nullptr;
  b->min_x = boundary.min_x;
  b->min_y = boundary.min_y;
  b->min_z = boundary.min_z;
  // The sizes are cast to uint32, as PyBoundary stores them.
  b->d_x = static_cast<std::uint32_t>(boundary.d_x);
  b->d_y = static_cast<std::uint32_t>(boundary.d_y);
  b->d_z = static_cast<std::uint32_t>(boundary.d_z);
  return reinterpret_cast<PyObject*>(b);
}

// The same first-use loading of NumPy that to_numpy triggers.
bool numpy_available() { return numpy_ready(); }

}  // namespace tessra::py
