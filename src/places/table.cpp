// Snapshot of the province table's two name columns and the folded data
// derived from them; see table.hpp.
//
// Anything that runs Python code may change what is held borrowed: a pandas
// call (df[name], a column's values), the cyclic GC that an allocation of a
// container may start (with its callbacks and finalizers), or another thread
// that such code lets run. So the cells of a column are compared with the
// snapshot before anything else happens, and when they differ they are first
// copied into a list of this call's own and checked again there; the derived
// data is built from that copy only, and the snapshot that is read, compared
// or replaced is always taken afresh at that moment, never kept from before
// Python code ran.
#include "places/table.hpp"
#include "places/prepare.hpp"

#include "core/type_stamp.hpp"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

namespace places::table {
namespace {

using core::Ref;

// The pandas and numpy types the native reads accept, exactly (no
// subclasses): strong references loaded once at import (prepare) and never
// released, as the interpreter may have finalised before the process exits.
// dataframe is null when the load did not succeed: the native paths are then off.
struct Types {
  PyObject* dataframe = nullptr;
  PyObject* series = nullptr;
  // The classes as the import saw them, and the methods that the statements
  // call, as found on them then.
  core::type_stamp::TypeStamp dataframe_state, series_state;
  // pandas' own string arrays (StringArray, ArrowStringArray and their
  // NumPy-semantics variants, those this pandas has), as the import saw them:
  // the only arrays whose cells a column gives the native reads.
  static constexpr int kStringClasses = 4;
  core::type_stamp::TypeStamp string_states[kStringClasses];
  PyObject* tolist = nullptr;    // Series.tolist
  PyObject* iterrows = nullptr;  // DataFrame.iterrows
  // Whether both classes look attributes up as object does (their
  // __getattribute__ object's own) and hold the two methods as plain
  // functions, which an object's dict shadows.
  bool plain_lookup = false;
  PyObject* ndarray = nullptr;              // null without numpy: columns are read by tolist()
  PyObject* string_array = nullptr;         // pandas.arrays.StringArray, when pandas has it
  PyObject* string_array_module = nullptr;  // and its __module__, an exact str
  // The C-level (Cython) bases of pandas' frame manager and blocks and of its
  // arrays backed by an ndarray, which define the attributes the quiet read
  // takes (see Layout); null where this pandas has other ones: no quiet read.
  PyObject* manager_base = nullptr;  // pandas._libs.internals.BlockManager
  PyObject* block_base = nullptr;    // pandas._libs.internals.Block
  PyObject* ndarray_backed = nullptr;  // pandas._libs.arrays.NDArrayBacked
};
Types g_types;

// The data of one column, a tuple that is never changed once built:
//   cells:  list of the column's cells (exact str), in row order
//   folded: frozenset of fold(name) and fold(name.casefold()) for every cell
//   lookup: dict folded district cell -> number of its first row (the
//           district column), or None (the province column)
//   rows:   bytes, one Py_ssize_t per distinct name in ascending order of the
//           names: the number of the first row that holds it
//   casefolded: tuple of name.casefold() in that order
// folded and lookup are None until a call needed them for these cells, rows
// and casefolded until a reader of the name lists did (complete).
// The snapshot is a pair (province column data, district column data), each
// None until a call has read that column. It is replaced, never changed; the
// one in place when the process exits is never released, like the types.
enum Slot : Py_ssize_t { kIlSlot = 0, kIlceSlot = 1, kSlotCount = 2 };
enum Field : Py_ssize_t { kCells = 0, kFolded = 1, kLookup = 2, kRows = 3, kCasefolded = 4, kFieldCount = 5 };
PyObject* g_snapshot = nullptr;

PyTypeObject* as_type(PyObject* o) noexcept { return reinterpret_cast<PyTypeObject*>(o); }

// The current column data of `slot` (a new reference), or null.
Ref published(Slot slot) noexcept {
  if (g_snapshot == nullptr) return Ref();
  PyObject* data = PyTuple_GET_ITEM(g_snapshot, slot);
  return data == Py_None ? Ref() : Ref::borrow(data);
}

PyObject* field(PyObject* data, Field f) noexcept { return PyTuple_GET_ITEM(data, f); }

// Whether DataFrame and Series are as the import saw them (the string
// array is checked where its cells are read). No Python code runs.
bool pandas_unchanged() noexcept {
  Types& t = g_types;
  return core::type_stamp::holds(t.dataframe_state) && core::type_stamp::holds(t.series_state);
}

// Whether `type` is one of pandas' own string arrays, as the import saw it.
bool known_string_array(PyTypeObject* type) noexcept {
  for (core::type_stamp::TypeStamp& st : g_types.string_states) {
    if (st.type == reinterpret_cast<PyObject*>(type)) return core::type_stamp::holds(st);
  }
  return false;
}

// Whether `obj.<name>` is `method` bound to `obj`, as the statements' own
// lookup would find it. A failed lookup (only memory can fail it while the
// classes hold) declines too.
bool finds_own_method(PyObject* obj, PyObject* name, PyObject* method) noexcept {
  // The class's attribute is `method` (the class is as the import saw it,
  // with object's own attribute lookup): only the object's dict can shadow it.
  if (g_types.plain_lookup) {
    const int absent = core::compat::own_attribute_absent(obj, name);
    if (absent >= 0) return absent == 1;
  }
  Ref bound = Ref::steal(PyObject_GetAttr(obj, name));
  if (!bound) {
    PyErr_Clear();
    return false;
  }
  return PyMethod_Check(bound.get()) && PyMethod_GET_FUNCTION(bound.get()) == method &&
         PyMethod_GET_SELF(bound.get()) == obj;
}

// The cells of one column, borrowed from the array or list that holds them;
// valid until Python code runs.
class Cells {
 public:
  Cells() = default;
  Cells(const Cells&) = delete;
  Cells& operator=(const Cells&) = delete;
  ~Cells() { release(); }

  // df[name], then its object ndarray (read in place) or its tolist().
  // Done: the cells are read. Declined, no exception set: the column is
  // missing (pandas' KeyError, which the statements meet at their own read
  // if they read it), or not of the types read here. Error: the exception
  // that the Python code run here raised, the call's.
  core::Native read(PyObject* df, PyObject* name, bool tolist_called) {
    const Types& types = g_types;
    Ref col = Ref::steal(PyObject_GetItem(df, name));
    if (!col) return missing_column();
    if (Py_TYPE(col.get()) != as_type(types.series)) return core::Native::Declined;
    // The statements call the column's tolist: it must be pandas' own, with
    // nothing set on the column object itself under the name.
    if (tolist_called && !finds_own_method(col.get(), s_tolist, types.tolist)) return core::Native::Declined;
    if (types.ndarray) {
      Ref values = Ref::steal(PyObject_GetAttr(col.get(), s_values));
      if (!values) return core::Native::Error;
      core::Native got = read_object_array(values.get());
      if (got == core::Native::Done) source_ = Ref::borrow(values.get());
      if (got != core::Native::Declined) return got;
      // pandas' own string arrays with Python storage keep their str cells in
      // an object ndarray, the very objects that tolist() hands out.
      // Only pandas' own StringArray, whose class the import saw, is read
      // in place; a variant gives its cells through tolist() below.
      const int string_array = is_pandas_string_array(values.get());
      if (string_array < 0) return core::Native::Error;
      if (string_array && Py_TYPE(values.get()) == as_type(types.string_array) && known_string_array(Py_TYPE(values.get()))) {
        Ref inner = Ref::steal(PyObject_GetAttr(values.get(), s_inner_ndarray));
        if (!inner) return core::Native::Error;
        got = read_object_array(inner.get());
        if (got == core::Native::Done) {
          source_ = Ref::borrow(inner.get());
          owner_ = Ref::borrow(values.get());
        }
        if (got != core::Native::Declined) return got;
      }
    }
    // pandas' other string arrays: the column's own list. Its tolist runs the
    // array's, whose class must be as the import saw it, as the statements
    // reach the cells through it (or through the frame's values).
    Ref values = Ref::steal(PyObject_GetAttr(col.get(), s_values));
    if (!values) return core::Native::Error;
    if (!known_string_array(Py_TYPE(values.get()))) return core::Native::Declined;
    holder_ = Ref::steal(PyObject_CallMethodNoArgs(col.get(), s_tolist));
    if (!holder_) return core::Native::Error;
    if (!PyList_CheckExact(holder_.get())) return core::Native::Declined;
    point_at_list();
    return core::Native::Done;
  }

  // The cells of `array`, an object array that an earlier read() read in
  // place (Quiet). Runs no Python code.
  core::Native read_quiet(PyObject* array) { return read_object_array(array); }

  // After a read() that read an object array in place: that array, and the
  // string array that holds it (or null where the column's values are the
  // array itself). Null otherwise.
  PyObject* source() const noexcept { return source_.get(); }
  PyObject* owner() const noexcept { return owner_.get(); }

  Py_ssize_t size() const noexcept { return n_; }

  // The cells as one array of pointers when they are stored contiguously, else null.
  const void* contiguous() const noexcept {
    return stride_ == static_cast<Py_ssize_t>(sizeof(PyObject*)) ? base_ : nullptr;
  }
  // Borrowed; may be null for an uninitialised object array.
  PyObject* operator[](Py_ssize_t i) const noexcept {
    return *reinterpret_cast<PyObject* const*>(base_ + i * stride_);
  }

  // Copying the cells into a list of the caller's own takes two steps, so
  // that several columns are copied at one moment: reserve() allocates (which
  // may run Python code), fill() then reads the cells as they are at that
  // moment and runs none. A list that tolist() gave is already private and
  // is handed over as it is.
  Ref reserve() {
    if (holder_) return Ref();
    Ref list = Ref::steal(PyList_New(n_));
    if (!list) PyErr_Clear();
    return list;
  }
  // The cells in `list` (from reserve()), all exact str; else null (decline).
  Ref fill(Ref list) noexcept {
    if (holder_) {
      point_at_list();
      return exact_str_cells() ? std::move(holder_) : Ref();
    }
    if (!list || !exact_str_cells()) return Ref();
    for (Py_ssize_t i = 0; i < n_; ++i) PyList_SET_ITEM(list.get(), i, core::new_ref((*this)[i]));
    return list;
  }

  void release() noexcept {
    if (has_view_) {
      PyBuffer_Release(&view_);
      has_view_ = false;
    }
    holder_.reset();
    source_.reset();
    owner_.reset();
    n_ = 0;
  }

 private:
  // Reads the cells of a one-dimensional numpy object array in place.
  // Declined: not such an array (numpy's refusal to export it included).
  core::Native read_object_array(PyObject* arr) {
    if (Py_TYPE(arr) != as_type(g_types.ndarray)) return core::Native::Declined;
    if (PyObject_GetBuffer(arr, &view_, PyBUF_RECORDS_RO) != 0) {
      if (!PyErr_ExceptionMatches(PyExc_BufferError)) return core::Native::Error;
      PyErr_Clear();
      return core::Native::Declined;
    }
    has_view_ = true;
    if (view_.ndim == 1 && view_.format != nullptr && std::strcmp(view_.format, "O") == 0 &&
        view_.itemsize == static_cast<Py_ssize_t>(sizeof(PyObject*))) {
      base_ = static_cast<const char*>(view_.buf);
      stride_ = view_.strides != nullptr ? view_.strides[0] : view_.itemsize;
      n_ = view_.shape != nullptr ? view_.shape[0] : view_.len / view_.itemsize;
      return core::Native::Done;
    }
    release();
    return core::Native::Declined;
  }

  void point_at_list() noexcept {
    base_ = reinterpret_cast<const char*>(PySequence_Fast_ITEMS(holder_.get()));
    stride_ = sizeof(PyObject*);
    n_ = PyList_GET_SIZE(holder_.get());
  }

  bool exact_str_cells() const noexcept {
    for (Py_ssize_t i = 0; i < n_; ++i) {
      PyObject* c = (*this)[i];
      if (c == nullptr || !PyUnicode_CheckExact(c)) return false;
    }
    return true;
  }

  // 1 or 0, or -1 with an exception set.
  static int is_pandas_string_array(PyObject* values) {
    PyObject* base = g_types.string_array;
    if (base == nullptr) return 0;
    PyTypeObject* t = Py_TYPE(values);
    if (t == reinterpret_cast<PyTypeObject*>(base)) return 1;
    if (!PyType_IsSubtype(t, reinterpret_cast<PyTypeObject*>(base))) return 0;
    // pandas' own variants (the NumPy-semantics one) only, no subclass of a user's.
    Ref module = Ref::steal(PyObject_GetAttr(reinterpret_cast<PyObject*>(t), s_module_attr));
    if (!module) return -1;
    if (!PyUnicode_CheckExact(module.get())) return 0;
    int same = PyUnicode_Compare(module.get(), g_types.string_array_module);
    if (same == -1 && PyErr_Occurred()) return -1;
    return same == 0 ? 1 : 0;
  }

  // df[name] failed: pandas' own KeyError for a missing column declines
  // (only that exact type: a subclass is someone's code); any other
  // exception is the call's.
  static core::Native missing_column() noexcept {
    PyObject* type = PyErr_Occurred();
    if (type != PyExc_KeyError) return core::Native::Error;
    PyErr_Clear();
    return core::Native::Declined;
  }

  Py_buffer view_{};
  bool has_view_ = false;
  Ref holder_;
  Ref source_;
  Ref owner_;
  const char* base_ = nullptr;
  Py_ssize_t stride_ = 0;
  Py_ssize_t n_ = 0;
};

// The quiet read of a column. The district lookup's statements walk the
// frame's rows and never index the frame; reading a column by df[name] runs
// pandas' Python code (DataFrame.__getitem__ and what it calls) that they
// never run, with its own failures: on 3.10 a Python function run for the
// 1024th time allocates its inline caches and, when that allocation fails,
// ends in SystemError rather than MemoryError. So the lookup finds the cells
// of a column that an earlier read found in an object array of the frame's
// blocks again through pandas' own C-level attributes alone, running no
// Python code: the frame's manager (`_mgr`, from the frame's dict), its
// `blocks` and `axes`, and every block's `values` and `_mgr_locs`
// (placement), each compared by identity with what the read saw. While all
// are the same objects, the column is the same part of the same array:
// pandas makes a new block, placement, axis or manager to change which cells
// a column has, and a cell set in place is in the array itself, compared
// with the snapshot as always. Anything else reads the column by df[name].
//
// Per column, a tuple: (array read, the string array that holds it or None,
// df, manager, blocks, columns axis, rows axis, then block, values, placement
// for every block). Strong references: an object compared by identity cannot
// have been freed and its address reused meanwhile. Replaced whole (the
// last frame read is kept alive until then); the one in place when the
// process exits is never released, like the snapshot.
PyObject* g_quiet[kSlotCount] = {nullptr, nullptr};
constexpr Py_ssize_t kQuietHead = 2;

// obj.name through the C-level data descriptor (a getset or member
// descriptor) that `owner`, a pandas or numpy C type, defines, called
// directly: no Python code runs. A new reference, or null (no exception)
// where the type's attribute is anything else.
PyObject* c_attribute(PyObject* obj, PyObject* name, PyObject* owner) noexcept {
  if (owner == nullptr) return nullptr;
  PyObject* d = core::compat::type_lookup(Py_TYPE(obj), name);
  if (d == nullptr || (Py_TYPE(d) != &PyGetSetDescr_Type && Py_TYPE(d) != &PyMemberDescr_Type) ||
      reinterpret_cast<PyObject*>(PyDescr_TYPE(d)) != owner) {
    return nullptr;
  }
  PyObject* v = Py_TYPE(d)->tp_descr_get(d, obj, reinterpret_cast<PyObject*>(Py_TYPE(obj)));
  if (v == nullptr) PyErr_Clear();
  return v;
}

// Calls visit(object) for the objects of df's layout in the order of the
// quiet tuple (df onwards); false when one cannot be read as above or visit
// says stop. Runs no Python code.
template <class Visit>
bool walk_layout(PyObject* df, Visit&& visit) noexcept {
  const Types& t = g_types;
  if (t.manager_base == nullptr || t.block_base == nullptr) return false;
  // The frame's own attribute (in its dict), which nothing of its class
  // shadows; the generic lookup calls no __getattr__.
  if (core::compat::type_lookup(Py_TYPE(df), s_mgr) != nullptr) return false;
  Ref mgr = Ref::steal(PyObject_GenericGetAttr(df, s_mgr));
  if (!mgr) {
    PyErr_Clear();
    return false;
  }
  if (!visit(df) || !visit(mgr.get())) return false;
  Ref blocks = Ref::steal(c_attribute(mgr.get(), s_blocks, t.manager_base));
  Ref axes = Ref::steal(c_attribute(mgr.get(), s_axes, t.manager_base));
  constexpr Py_ssize_t kAxes = 2;
  if (!blocks || !axes || !PyTuple_CheckExact(blocks.get()) || !PyList_CheckExact(axes.get()) ||
      PyList_GET_SIZE(axes.get()) != kAxes) {
    return false;
  }
  if (!visit(blocks.get())) return false;
  for (Py_ssize_t i = 0; i < kAxes; ++i)
    if (!visit(PyList_GET_ITEM(axes.get(), i))) return false;
  for (Py_ssize_t b = 0; b < PyTuple_GET_SIZE(blocks.get()); ++b) {
    PyObject* block = PyTuple_GET_ITEM(blocks.get(), b);
    Ref values = Ref::steal(c_attribute(block, s_block_values, t.block_base));
    Ref locs = Ref::steal(c_attribute(block, s_mgr_locs, t.block_base));
    if (!values || !locs) return false;
    if (!visit(block) || !visit(values.get()) || !visit(locs.get())) return false;
  }
  return true;
}

// The array of column `slot` when the quiet tuple stands for df's layout as
// it is now (borrowed from the tuple), else null. Runs no Python code.
PyObject* quiet_array(Slot slot, PyObject* df) noexcept {
  PyObject* q = g_quiet[slot];
  if (q == nullptr) return nullptr;
  const Py_ssize_t n = PyTuple_GET_SIZE(q);
  Py_ssize_t i = kQuietHead;
  const bool same = walk_layout(df, [&](PyObject* o) { return i < n && PyTuple_GET_ITEM(q, i++) == o; });
  if (!same || i != n) return nullptr;
  PyObject* array = PyTuple_GET_ITEM(q, 0);
  PyObject* owner = PyTuple_GET_ITEM(q, 1);
  if (owner != Py_None) {
    // The string array may be given another ndarray (in place).
    if (!known_string_array(Py_TYPE(owner))) return nullptr;
    Ref inner = Ref::steal(c_attribute(owner, s_inner_ndarray, g_types.ndarray_backed));
    if (inner.get() != array) return nullptr;
  }
  return array;
}

// After df[name] read the column in place (`cells`): its layout kept for the
// quiet read, where the array read is the values of one of df's blocks (or
// the values' own string array holds it, or the array is a view of them or
// of the array they view).
// Runs no Python code until every object is held; a failure keeps nothing.
// The tuple it replaces goes to `retired`, for the caller to release when it
// is done (it may hold the last reference to an earlier frame, whose release
// may run Python code).
void remember_quiet(Slot slot, PyObject* df, const Cells& cells, Ref& retired) noexcept {
  PyObject* array = cells.source();
  if (array == nullptr) return;
  PyObject* owner = cells.owner();
  PyObject* held = owner != nullptr ? owner : array;
  Ref base;
  if (owner == nullptr) base = Ref::steal(c_attribute(array, s_base, g_types.ndarray));
  std::vector<Ref> layout;
  bool belongs = false;
  try {
    // The walk's objects: df, manager, blocks, two axes, then per block
    // block, values, placement.
    constexpr Py_ssize_t kFirstBlock = 5;
    Py_ssize_t k = 0;
    const bool read = walk_layout(df, [&](PyObject* o) {
      if (k >= kFirstBlock && (k - kFirstBlock) % 3 == 1 && !belongs) {
        // numpy gives a view the array that owns the memory as its base,
        // which is the values' own base where the values are a view too.
        if (o == held || (base && o == base.get())) {
          belongs = true;
        } else if (base) {
          Ref values_base = Ref::steal(c_attribute(o, s_base, g_types.ndarray));
          belongs = values_base && values_base.get() == base.get();
        }
      }
      ++k;
      layout.push_back(Ref::borrow(o));
      return true;
    });
    if (!read || !belongs) return;
  } catch (...) {
    // A degrading catch (core/cpp_exceptions.hpp lists them): no memory for
    // the layout's vector, nothing is noted and df[name] serves again.
    return;
  }
  const Py_ssize_t n = kQuietHead + static_cast<Py_ssize_t>(layout.size());
  Ref q = Ref::steal(PyTuple_New(n));
  if (!q) {
    PyErr_Clear();
    return;
  }
  PyTuple_SET_ITEM(q.get(), 0, core::new_ref(array));
  PyTuple_SET_ITEM(q.get(), 1, core::new_ref(owner != nullptr ? owner : Py_None));
  for (size_t i = 0; i < layout.size(); ++i)
    PyTuple_SET_ITEM(q.get(), kQuietHead + static_cast<Py_ssize_t>(i), layout[i].release());
  retired = Ref::steal(std::exchange(g_quiet[slot], q.release()));
}

bool equal_str(PyObject* a, PyObject* b) noexcept {
  Py_ssize_t n = PyUnicode_GET_LENGTH(a);
  if (n != PyUnicode_GET_LENGTH(b)) return false;
  int kind = PyUnicode_KIND(a);
  if (kind != PyUnicode_KIND(b)) return false;
  return std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b), static_cast<size_t>(n) * kind) == 0;
}

// Same: the very cells of the data. Adopt: other objects, equal in value.
// Changed: another length or another value. Decline: a cell that is not an exact str.
enum class Cmp { Same, Adopt, Changed, Decline };

// Compares n cells (at(i) for each) with the cells of column data `data`
// (may be null), readying each new cell (core::exact_str_item): runs no Python
// code, and allocates only where a cell made by the legacy API is readied.
template <class At>
Cmp compare(PyObject* data, Py_ssize_t n, const void* contiguous, At at) noexcept {
  PyObject* cached_list = data != nullptr ? field(data, kCells) : nullptr;
  bool sized = cached_list != nullptr && PyList_GET_SIZE(cached_list) == n;
  PyObject** cached = sized ? PySequence_Fast_ITEMS(cached_list) : nullptr;
  if (sized && n > 0 && contiguous != nullptr &&
      std::memcmp(contiguous, cached, static_cast<size_t>(n) * sizeof(PyObject*)) == 0)
    return Cmp::Same;
  bool identical = sized, equal = sized;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* c = at(i);
    // A cell that is the snapshot's own object is known to be an exact str
    // (the data holds it, so no other object can be at that address).
    if (sized && c == cached[i]) continue;
    if (c == nullptr || !core::exact_str_item(c)) return Cmp::Decline;
    identical = false;
    if (equal && !equal_str(c, cached[i])) equal = false;
  }
  return identical ? Cmp::Same : equal ? Cmp::Adopt : Cmp::Changed;
}

int add_folded(PyObject* set, PyObject* s, PyObject** folded_out = nullptr) {
  Ref f = Ref::steal(fold_native(s));
  if (!f) return -1;
  if (PySet_Add(set, f.get()) < 0) return -1;
  if (folded_out != nullptr) *folded_out = f.release();
  return 0;
}

// The folded set of `cells` (a column data's private list of exact str) and,
// for the district column, its lookup. False with an exception set.
bool build_folded(Slot slot, PyObject* cells, Ref& folded, Ref& lookup) {
  folded = Ref::steal(PyFrozenSet_New(nullptr));
  if (!folded) return false;
  if (slot == kIlceSlot) {
    lookup = Ref::steal(PyDict_New());
    if (!lookup) return false;
  }
  PyObject* prev = nullptr;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(cells); ++i) {
    PyObject* cell = PyList_GET_ITEM(cells, i);
    if (cell == prev) continue;  // repeats of a province sit side by side
    prev = cell;
    PyObject* raw = nullptr;
    if (add_folded(folded.get(), cell, &raw) < 0) return false;
    Ref key = Ref::steal(raw);
    if (lookup) {
      Ref row = Ref::steal(PyLong_FromSsize_t(i));
      // The first row of a district name wins.
      if (!row || PyDict_SetDefault(lookup.get(), key.get(), row.get()) == nullptr) return false;
    }
    Ref cf = Ref::steal(PyObject_CallMethodNoArgs(cell, s_casefold));
    if (!cf || add_folded(folded.get(), cf.get()) < 0) return false;
  }
  return true;
}

// Code-point order of two ready strs, as str's own comparison: -1, 0 or 1.
int code_point_order(PyObject* a, PyObject* b) noexcept {
  if (a == b) return 0;
  const Py_ssize_t la = PyUnicode_GET_LENGTH(a), lb = PyUnicode_GET_LENGTH(b);
  const Py_ssize_t n = la < lb ? la : lb;
  const int ka = PyUnicode_KIND(a), kb = PyUnicode_KIND(b);
  const void* da = PyUnicode_DATA(a);
  const void* db = PyUnicode_DATA(b);
  if (ka == PyUnicode_1BYTE_KIND && kb == PyUnicode_1BYTE_KIND) {
    const int c = std::memcmp(da, db, static_cast<size_t>(n));
    if (c != 0) return c < 0 ? -1 : 1;
  } else {
    for (Py_ssize_t i = 0; i < n; ++i) {
      const Py_UCS4 ca = PyUnicode_READ(ka, da, i), cb = PyUnicode_READ(kb, db, i);
      if (ca != cb) return ca < cb ? -1 : 1;
    }
  }
  return la < lb ? -1 : la > lb ? 1 : 0;
}

// What set(), sort() and the casefold() calls of the readers' statements make
// of `cells` (a column data's private list of exact str, ready): for every
// distinct name in ascending order, the number of the first row that holds
// it (set() keeps the first of equal items) in `rows`, and its casefold() in
// `casefolded`. The rows are sorted by name, then by row, so the first of
// each run of equal names is its first row; comparing ready exact strs runs
// no Python code. False with an exception set.
bool sorted_names(PyObject* cells, Ref& rows, Ref& casefolded) {
  const Py_ssize_t n = PyList_GET_SIZE(cells);
  PyObject** items = PySequence_Fast_ITEMS(cells);
  auto* order = static_cast<Py_ssize_t*>(PyMem_Malloc(static_cast<size_t>(n > 0 ? n : 1) * sizeof(Py_ssize_t)));
  if (order == nullptr) {
    PyErr_NoMemory();
    return false;
  }
  // A repeat of the row before is never a name's first row (the repeats of a
  // province sit side by side): only the first row of each run is sorted.
  Py_ssize_t runs = 0;
  for (Py_ssize_t i = 0; i < n; ++i)
    if (i == 0 || (items[i] != items[i - 1] && code_point_order(items[i], items[i - 1]) != 0)) order[runs++] = i;
  std::sort(order, order + runs, [items](Py_ssize_t x, Py_ssize_t y) {
    const int c = code_point_order(items[x], items[y]);
    return c != 0 ? c < 0 : x < y;
  });
  Py_ssize_t m = 0;
  for (Py_ssize_t i = 0; i < runs; ++i)
    if (m == 0 || code_point_order(items[order[m - 1]], items[order[i]]) != 0) order[m++] = order[i];
  rows = Ref::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(order),
                                              m * static_cast<Py_ssize_t>(sizeof(Py_ssize_t))));
  PyMem_Free(order);
  if (!rows) return false;
  casefolded = Ref::steal(PyTuple_New(m));
  if (!casefolded) return false;
  const auto* first = reinterpret_cast<const Py_ssize_t*>(PyBytes_AS_STRING(rows.get()));
  for (Py_ssize_t k = 0; k < m; ++k) {
    PyObject* cf = PyObject_CallMethodNoArgs(items[first[k]], s_casefold);
    if (cf == nullptr) return false;
    PyTuple_SET_ITEM(casefolded.get(), k, cf);
  }
  return true;
}

// Column data with what the caller needs of it built where missing: the
// folded set and lookup (the membership tests, the lookup, the prediction)
// or, with kNames, the sorted names (the readers); each is built at the first
// call that needs it for a table content, and kept with the data. False:
// decline, no exception set.
bool complete(Slot slot, unsigned need, Ref& data) {
  const bool names = (need & kNames) != 0;
  if (field(data.get(), names ? kRows : kFolded) != Py_None) return true;
  PyObject* cells = field(data.get(), kCells);
  // The province column has no lookup: None there, as before it is built.
  Ref folded = Ref::borrow(field(data.get(), kFolded));
  Ref lookup = field(data.get(), kLookup) == Py_None ? Ref() : Ref::borrow(field(data.get(), kLookup));
  Ref rows = Ref::borrow(field(data.get(), kRows)), casefolded = Ref::borrow(field(data.get(), kCasefolded));
  const bool built = names ? sorted_names(cells, rows, casefolded) : build_folded(slot, cells, folded, lookup);
  Ref done = built ? Ref::steal(PyTuple_Pack(kFieldCount, cells, folded.get(), lookup ? lookup.get() : Py_None,
                                             rows.get(), casefolded.get()))
                   : Ref();
  if (!done) {
    PyErr_Clear();
    return false;
  }
  data = std::move(done);
  return true;
}

Cmp compare_cells(PyObject* data, const Cells& cells) noexcept {
  return compare(data, cells.size(), cells.contiguous(),
                 [&cells](Py_ssize_t i) { return cells[i]; });
}

Cmp compare_list(PyObject* data, PyObject* list) noexcept {
  PyObject** items = PySequence_Fast_ITEMS(list);
  return compare(data, PyList_GET_SIZE(list), items, [items](Py_ssize_t i) { return items[i]; });
}

// The column data for the private list of cells `own`, given how it compared
// with the published data `base`. False: decline, no exception set.
bool settle(Cmp cmp, Ref base, Ref own, Ref& out) {
  switch (cmp) {
    case Cmp::Same:
      out = std::move(base);
      return true;
    case Cmp::Decline:
      return false;
    case Cmp::Adopt:
      // Equal names: the folded data stays, the cells are the current objects
      // (the lookup hands out the table's own cell).
      // Equal names row by row have the same first rows and the same casefold().
      out = Ref::steal(PyTuple_Pack(kFieldCount, own.get(), field(base.get(), kFolded),
                                    field(base.get(), kLookup), field(base.get(), kRows),
                                    field(base.get(), kCasefolded)));
      break;
    case Cmp::Changed:
      // New names: what the caller needs is built from them (complete).
      out = Ref::steal(PyTuple_Pack(kFieldCount, own.get(), Py_None, Py_None, Py_None, Py_None));
      break;
  }
  if (out) return true;
  PyErr_Clear();
  return false;
}

// Replaces the snapshot by one holding `il` and `ilce` where given (the
// current data of the other column otherwise). Failing to publish only
// loses the cache.
void publish(PyObject* il, PyObject* ilce) {
  auto unchanged = [il, ilce](PyObject* snap) {
    return snap != nullptr && (il == nullptr || PyTuple_GET_ITEM(snap, kIlSlot) == il) &&
           (ilce == nullptr || PyTuple_GET_ITEM(snap, kIlceSlot) == ilce);
  };
  if (unchanged(g_snapshot)) return;
  Ref fresh = Ref::steal(PyTuple_New(kSlotCount));
  if (!fresh) {
    PyErr_Clear();
    return;
  }
  // The allocation may have run Python code: the snapshot is read again.
  PyObject* cur = g_snapshot;
  PyObject* parts[kSlotCount] = {il, ilce};
  for (Py_ssize_t k = 0; k < kSlotCount; ++k) {
    PyObject* v = parts[k] != nullptr ? parts[k] : cur != nullptr ? PyTuple_GET_ITEM(cur, k) : Py_None;
    PyTuple_SET_ITEM(fresh.get(), k, core::new_ref(v));
  }
  // The old snapshot is released after the new one is in place; it holds
  // only lists, sets, dicts, str and int, whose release runs no Python code.
  core::replace_ref(g_snapshot, fresh.release());
}

}  // namespace

core::Native refresh(unsigned need, View& view) {
  using core::Native;
  if (g_types.dataframe == nullptr) return Native::Declined;
  Ref df = Ref::steal(core::lookup_global(s_df));
  if (!df) {
    // Unbound: the statements' own lookup raises the NameError. Anything
    // else came from code that the lookup ran.
    if (!PyErr_ExceptionMatches(PyExc_NameError)) return Native::Error;
    PyErr_Clear();
    return Native::Declined;
  }
  if (Py_TYPE(df.get()) != as_type(g_types.dataframe) || !pandas_unchanged()) return Native::Declined;
  // The frame's iterrows, which the district lookup's statements call.
  if ((need & kIterrows) != 0 && !finds_own_method(df.get(), s_iterrows, g_types.iterrows)) return Native::Declined;
  constexpr int kSlots = kSlotCount;
  const bool needed[kSlots] = {(need & kIl) != 0, (need & kIlce) != 0};
  PyObject* const names[kSlots] = {s_col_il, s_col_ilce};
  // Reading each column runs pandas; the cells that an object array holds
  // are read in place, later, all at one moment.
  Ref retired[kSlots];  // released after the cells (declared before them)
  Cells cells[kSlots];
  // The district lookup alone (see g_quiet): where the statements read the
  // columns through df[...] and their tolist() too, so does this call.
  const bool quiet = (need & kIterrows) != 0 && (need & kTolist) == 0;
  for (int k = 0; k < kSlots; ++k) {
    if (!needed[k]) continue;
    const Slot slot = static_cast<Slot>(k);
    PyObject* array = quiet ? quiet_array(slot, df.get()) : nullptr;
    Native got = array != nullptr ? cells[k].read_quiet(array) : Native::Declined;
    if (got == Native::Declined) {
      got = cells[k].read(df.get(), names[k], (need & kTolist) != 0);
      if (got == Native::Done && quiet) remember_quiet(slot, df.get(), cells[k], retired[k]);
    }
    if (got != Native::Done) return got;
  }
  // Reading ran pandas, which raised nothing but may have patched a class.
  if (!pandas_unchanged()) return Native::Declined;

  // Nothing here runs Python code until the cells are compared.
  Ref data[kSlots];
  Cmp cmp[kSlots] = {Cmp::Same, Cmp::Same};
  bool all_same = true;
  for (int k = 0; k < kSlots; ++k) {
    if (!needed[k]) continue;
    data[k] = published(static_cast<Slot>(k));
    cmp[k] = compare_cells(data[k].get(), cells[k]);
    if (cmp[k] == Cmp::Decline) return Native::Declined;
    all_same = all_same && cmp[k] == Cmp::Same;
  }
  if (!all_same) {
    // Private copies of every column read, taken at one moment after the
    // allocations (which may have run Python code that edited the cells),
    // then compared again with the snapshot as it is now.
    Ref own[kSlots];
    for (int k = 0; k < kSlots; ++k)
      if (needed[k]) own[k] = cells[k].reserve();
    for (int k = 0; k < kSlots; ++k) {
      if (!needed[k]) continue;
      own[k] = cells[k].fill(std::move(own[k]));
      if (!own[k]) return Native::Declined;
    }
    for (int k = 0; k < kSlots; ++k) {
      if (!needed[k]) continue;
      data[k] = published(static_cast<Slot>(k));
      cmp[k] = compare_list(data[k].get(), own[k].get());
    }
    for (Cells& c : cells) c.release();
    for (int k = 0; k < kSlots; ++k) {
      if (!needed[k]) continue;
      Ref base = std::move(data[k]);
      if (!settle(cmp[k], std::move(base), std::move(own[k]), data[k]))
        return Native::Declined;
    }
  }
  for (Cells& c : cells) c.release();
  for (int k = 0; k < kSlots; ++k)
    if (needed[k] && !complete(static_cast<Slot>(k), need, data[k])) return Native::Declined;
  Ref& il = data[kIlSlot];
  Ref& ilce = data[kIlceSlot];
  if (il && ilce &&
      PyList_GET_SIZE(field(il.get(), kCells)) != PyList_GET_SIZE(field(ilce.get(), kCells)))
    return Native::Declined;
  publish(il.get(), ilce.get());
  view.df = std::move(df);
  view.il_data = Ref::borrow(il.get());
  view.ilce_data = Ref::borrow(ilce.get());
  if (il && (need & kNames) == 0) {
    view.provinces = Ref::borrow(field(il.get(), kFolded));
    view.il_cells = Ref::borrow(field(il.get(), kCells));
  }
  if (ilce && (need & kNames) == 0) {
    view.districts = Ref::borrow(field(ilce.get(), kFolded));
    view.lookup = Ref::borrow(field(ilce.get(), kLookup));
  }
  return Native::Done;
}

core::Native name_list(const View& view, Need column, Ref& out) {
  Ref data = Ref::borrow(column == kIl ? view.il_data.get() : view.ilce_data.get());
  if (!data) return core::Native::Declined;
  if (field(data.get(), kRows) == Py_None) return core::Native::Declined;
  // A new list at every call, as the statements build one: the host may change it.
  PyObject* cells = field(data.get(), kCells);
  PyObject* casefolded = field(data.get(), kCasefolded);
  const Py_ssize_t m = PyTuple_GET_SIZE(casefolded);
  Ref list = Ref::steal(PyList_New(2 * m));
  if (!list) {
    PyErr_Clear();
    return core::Native::Declined;
  }
  // `data` holds the cells and their casefold() whatever the allocation ran.
  const auto* rows = reinterpret_cast<const Py_ssize_t*>(PyBytes_AS_STRING(field(data.get(), kRows)));
  PyObject** items = PySequence_Fast_ITEMS(list.get());
  for (Py_ssize_t k = 0; k < m; ++k) {
    items[2 * k] = core::new_ref(PyList_GET_ITEM(cells, rows[k]));
    items[2 * k + 1] = core::new_ref(PyTuple_GET_ITEM(casefolded, k));
  }
  out = std::move(list);
  return core::Native::Done;
}

PyObject* province_of(const View& view, PyObject* folded) {
  // Keys and the argument are exact str: the lookup runs no Python code.
  PyObject* row = PyDict_GetItemWithError(view.lookup.get(), folded);
  if (row == nullptr) return nullptr;
  Py_ssize_t i = PyLong_AsSsize_t(row);
  if (i < 0 || i >= PyList_GET_SIZE(view.il_cells.get())) return nullptr;
  return PyList_GET_ITEM(view.il_cells.get(), i);
}

}  // namespace places::table

namespace places {

void prepare() noexcept {
  using core::Ref;
  using table::g_types;
  if (g_types.dataframe != nullptr) return;
  PyObject* pd = core::imported(core::Imported::Pd);
  if (pd == nullptr) return;
  // Built aside and kept in one step, all or nothing of DataFrame and Series.
  Ref dataframe = Ref::steal(PyObject_GetAttr(pd, s_DataFrame));
  Ref series = Ref::steal(PyObject_GetAttr(pd, s_Series));
  if (!dataframe || !series || !PyType_Check(dataframe.get()) || !PyType_Check(series.get())) {
    PyErr_Clear();
    return;
  }
  // numpy is already imported by pandas; without it the columns are read
  // through tolist().
  Ref ndarray;
  Ref np = Ref::steal(PyImport_ImportModule("numpy"));
  if (np) ndarray = Ref::steal(PyObject_GetAttr(np.get(), s_ndarray));
  if (!ndarray || !PyType_Check(ndarray.get())) ndarray.reset();
  PyErr_Clear();
  Ref string_array, string_array_module;
  Ref arrays = Ref::steal(PyObject_GetAttr(pd, s_arrays));
  if (arrays) string_array = Ref::steal(PyObject_GetAttr(arrays.get(), s_StringArray));
  if (string_array && PyType_Check(string_array.get()))
    string_array_module = Ref::steal(PyObject_GetAttr(string_array.get(), s_module_attr));
  if (!string_array_module || !PyUnicode_CheckExact(string_array_module.get())) {
    string_array.reset();
    string_array_module.reset();
  }
  PyErr_Clear();
  // The classes' state and the methods that the statements call, as the
  // import sees them; without a stamp the native paths are off.
  Ref tolist = Ref::steal(PyObject_GetAttr(series.get(), s_tolist));
  Ref iterrows = Ref::steal(PyObject_GetAttr(dataframe.get(), s_iterrows));
  PyErr_Clear();
  auto drop_states = [] {
    core::type_stamp::clear(g_types.dataframe_state);
    core::type_stamp::clear(g_types.series_state);
    for (core::type_stamp::TypeStamp& st : g_types.string_states) core::type_stamp::clear(st);
  };
  if (!tolist || !iterrows || !core::type_stamp::take(g_types.dataframe_state, dataframe.get()) ||
      !core::type_stamp::take(g_types.series_state, series.get())) {
    drop_states();
    return;
  }
  // pandas' string arrays, where this pandas has them (already imported by it).
  {
    int k = 0;
    const char* const where[][2] = {{"pandas.arrays", "StringArray"},
                                    {"pandas.arrays", "ArrowStringArray"},
                                    {"pandas.core.arrays.string_", "StringArrayNumpySemantics"},
                                    {"pandas.core.arrays.string_arrow", "ArrowStringArrayNumpySemantics"}};
    for (const auto& w : where) {
      Ref mod = Ref::steal(PyImport_ImportModule(w[0]));
      Ref cls = mod ? Ref::steal(PyObject_GetAttrString(mod.get(), w[1])) : Ref();
      PyErr_Clear();
      if (!cls || !PyType_Check(cls.get()) || k == table::Types::kStringClasses) continue;
      if (!core::type_stamp::take(g_types.string_states[k], cls.get())) {
        drop_states();
        return;
      }
      ++k;
    }
  }
  // pandas' C-level manager, block and ndarray-backed array bases, for the
  // quiet read (all three or none).
  {
    const char* const where[][2] = {{"pandas._libs.internals", "BlockManager"},
                                    {"pandas._libs.internals", "Block"},
                                    {"pandas._libs.arrays", "NDArrayBacked"}};
    Ref found[3];
    bool all = true;
    for (int k = 0; k < 3; ++k) {
      Ref mod = Ref::steal(PyImport_ImportModule(where[k][0]));
      if (mod) found[k] = Ref::steal(PyObject_GetAttrString(mod.get(), where[k][1]));
      PyErr_Clear();
      all = all && found[k] && PyType_Check(found[k].get());
    }
    if (all) {
      g_types.manager_base = found[0].release();
      g_types.block_base = found[1].release();
      g_types.ndarray_backed = found[2].release();
    }
  }
  using core::compat::type_lookup;
  PyObject* generic = type_lookup(&PyBaseObject_Type, s_getattribute);
  g_types.plain_lookup = generic != nullptr && PyFunction_Check(tolist.get()) && PyFunction_Check(iterrows.get()) &&
                         type_lookup(reinterpret_cast<PyTypeObject*>(series.get()), s_getattribute) == generic &&
                         type_lookup(reinterpret_cast<PyTypeObject*>(dataframe.get()), s_getattribute) == generic;
  g_types.tolist = tolist.release();
  g_types.iterrows = iterrows.release();
  g_types.series = series.release();
  g_types.ndarray = ndarray.release();
  g_types.string_array = string_array.release();
  g_types.string_array_module = string_array_module.release();
  g_types.dataframe = dataframe.release();  // last: the mark that the types are loaded
}

}  // namespace places
