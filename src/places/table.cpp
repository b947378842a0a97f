// Snapshot of the reference table's two name columns and the folded data
// derived from them; see table.hpp.
#include "places/table.hpp"

#include <cstring>

namespace places::table {
namespace {

using frame::Ref;

// The pandas and numpy types the fast paths accept, exactly (no subclasses).
struct Types {
  Ref dataframe, series, ndarray;
  Ref string_array, string_array_module;  // pandas.arrays.StringArray and its module name
  bool loaded = false;
};

struct Column {
  Ref cells;               // list: the cells of the table the sets were built from
  Ref folded;              // set: fold(name), fold(name.casefold()) for every cell
  bool valid = false;
  unsigned long generation = 0;
};

// District lookup: folded district cell -> row number of its first row.
struct Lookup {
  Ref rows;
  unsigned long il_generation = 0, ilce_generation = 0;
  bool valid = false;
};

// Process-wide and never destroyed: its references must not be released
// after the interpreter has finalised.
struct State {
  Types types;
  Column il, ilce;
  Lookup lookup;
};
State& state() {
  static State* s = new State;
  return *s;
}


bool load_types() {
  Types& types = state().types;
  if (types.loaded) return types.dataframe && types.series;
  PyObject* pd = frame::imported(frame::Imported::Pd);
  if (pd == nullptr) return false;
  types.loaded = true;
  types.dataframe = Ref::steal(PyObject_GetAttr(pd, s_DataFrame));
  types.series = Ref::steal(PyObject_GetAttr(pd, s_Series));
  if (!types.dataframe || !types.series || !PyType_Check(types.dataframe.get()) ||
      !PyType_Check(types.series.get())) {
    PyErr_Clear();
    types.dataframe.reset();
    types.series.reset();
    return false;
  }
  // numpy is already imported by pandas; without it the columns are read
  // through tolist().
  Ref np = Ref::steal(PyImport_ImportModule("numpy"));
  if (np) types.ndarray = Ref::steal(PyObject_GetAttr(np.get(), s_ndarray));
  if (!types.ndarray || !PyType_Check(types.ndarray.get())) types.ndarray.reset();
  PyErr_Clear();
  Ref arrays = Ref::steal(PyObject_GetAttr(pd, s_arrays));
  if (arrays) types.string_array = Ref::steal(PyObject_GetAttr(arrays.get(), s_StringArray));
  if (types.string_array && PyType_Check(types.string_array.get()))
    types.string_array_module =
        Ref::steal(PyObject_GetAttr(types.string_array.get(), s_module_attr));
  if (!types.string_array_module || !PyUnicode_Check(types.string_array_module.get())) {
    types.string_array.reset();
    types.string_array_module.reset();
  }
  PyErr_Clear();
  return true;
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
  // False: decline, no exception set.
  bool read(PyObject* df, PyObject* name) {
    Ref col = Ref::steal(PyObject_GetItem(df, name));
    if (!col) return decline();
    if (Py_TYPE(col.get()) != reinterpret_cast<PyTypeObject*>(state().types.series.get())) return false;
    if (state().types.ndarray) {
      Ref values = Ref::steal(PyObject_GetAttr(col.get(), s_values));
      if (!values) PyErr_Clear();
      if (values && read_object_array(values.get())) return true;
      // pandas' own string arrays with Python storage keep their str cells in
      // an object ndarray, the very objects that tolist() hands out.
      if (values && is_pandas_string_array(values.get())) {
        Ref inner = Ref::steal(PyObject_GetAttr(values.get(), s_inner_ndarray));
        if (!inner) PyErr_Clear();
        if (inner && read_object_array(inner.get())) return true;
      }
    }
    // Extension arrays (pandas' string dtypes among them): the column's own list.
    holder_ = Ref::steal(PyObject_CallMethodNoArgs(col.get(), s_tolist));
    if (!holder_) return decline();
    if (!PyList_CheckExact(holder_.get())) return false;
    base_ = reinterpret_cast<const char*>(PySequence_Fast_ITEMS(holder_.get()));
    stride_ = sizeof(PyObject*);
    n_ = PyList_GET_SIZE(holder_.get());
    return true;
  }

  Py_ssize_t size() const noexcept { return n_; }

 private:
  // Reads the cells of a one-dimensional numpy object array in place.
  bool read_object_array(PyObject* arr) {
    if (Py_TYPE(arr) != reinterpret_cast<PyTypeObject*>(state().types.ndarray.get())) return false;
    if (PyObject_GetBuffer(arr, &view_, PyBUF_RECORDS_RO) != 0) return decline();
    has_view_ = true;
    if (view_.ndim == 1 && view_.format != nullptr && std::strcmp(view_.format, "O") == 0 &&
        view_.itemsize == static_cast<Py_ssize_t>(sizeof(PyObject*))) {
      base_ = static_cast<const char*>(view_.buf);
      stride_ = view_.strides != nullptr ? view_.strides[0] : view_.itemsize;
      n_ = view_.shape != nullptr ? view_.shape[0] : view_.len / view_.itemsize;
      return true;
    }
    release();
    return false;
  }

  static bool is_pandas_string_array(PyObject* values) {
    PyObject* base = state().types.string_array.get();
    if (base == nullptr) return false;
    PyTypeObject* t = Py_TYPE(values);
    if (t == reinterpret_cast<PyTypeObject*>(base)) return true;
    if (!PyType_IsSubtype(t, reinterpret_cast<PyTypeObject*>(base))) return false;
    // pandas' own variants (the NumPy-semantics one) only, no subclass of a user's.
    Ref module = Ref::steal(PyObject_GetAttr(reinterpret_cast<PyObject*>(t), s_module_attr));
    if (!module) return decline();
    int same = PyObject_RichCompareBool(module.get(), state().types.string_array_module.get(), Py_EQ);
    if (same < 0) return decline();
    return same == 1;
  }

 public:
  // The cells as one array of pointers when they are stored contiguously, else null.
  const void* contiguous() const noexcept {
    return stride_ == static_cast<Py_ssize_t>(sizeof(PyObject*)) ? base_ : nullptr;
  }
  // Borrowed; may be null for an uninitialised object array.
  PyObject* operator[](Py_ssize_t i) const noexcept {
    return *reinterpret_cast<PyObject* const*>(base_ + i * stride_);
  }

  void release() noexcept {
    if (has_view_) {
      PyBuffer_Release(&view_);
      has_view_ = false;
    }
    holder_.reset();
    n_ = 0;
  }

 private:
  static bool decline() noexcept {
    PyErr_Clear();
    return false;
  }

  Py_buffer view_{};
  bool has_view_ = false;
  Ref holder_;
  const char* base_ = nullptr;
  Py_ssize_t stride_ = 0;
  Py_ssize_t n_ = 0;
};

bool equal_str(PyObject* a, PyObject* b) noexcept {
  Py_ssize_t n = PyUnicode_GET_LENGTH(a);
  if (n != PyUnicode_GET_LENGTH(b)) return false;
  int kind = PyUnicode_KIND(a);
  if (kind != PyUnicode_KIND(b)) return false;
  return std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b), static_cast<size_t>(n) * kind) == 0;
}

enum class Cmp { Same, Changed, Decline };

// Compares the current cells with the snapshot, adopting the current objects
// of cells equal in value. Allocates no Python object.
Cmp compare(Column& col, const Cells& cells) noexcept {
  Py_ssize_t n = cells.size();
  bool same = col.valid && PyList_GET_SIZE(col.cells.get()) == n;
  PyObject** cached = same ? PySequence_Fast_ITEMS(col.cells.get()) : nullptr;
  if (same && n > 0 && cells.contiguous() != nullptr &&
      std::memcmp(cells.contiguous(), cached, static_cast<size_t>(n) * sizeof(PyObject*)) == 0)
    return Cmp::Same;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* c = cells[i];
    // A cell that is still the snapshot's object is known to be an exact str;
    // only other cells are looked at (the usual case touches no cell object).
    if (same && c == cached[i]) continue;
    if (c == nullptr || !PyUnicode_CheckExact(c)) return Cmp::Decline;
    if (!same) continue;
    if (equal_str(c, cached[i])) {
      PyList_SetItem(col.cells.get(), i, Py_NewRef(c));
    } else {
      same = false;
    }
  }
  return same ? Cmp::Same : Cmp::Changed;
}

int add_folded(PyObject* set, PyObject* s) {
  Ref f = Ref::steal(fold_exact(s));
  if (!f) return -1;
  return PySet_Add(set, f.get());
}

// Rebuilds the snapshot from cells that compare() found all exact str.
bool rebuild(Column& col, Cells& cells) {
  // The cells are taken into a list of our own before any Python object is
  // made, so that nothing run meanwhile can change what they are.
  Py_ssize_t n = cells.size();
  Ref fresh = Ref::steal(PyList_New(n));
  if (!fresh) return false;
  for (Py_ssize_t i = 0; i < n; ++i) PyList_SET_ITEM(fresh.get(), i, Py_NewRef(cells[i]));
  cells.release();

  col.valid = false;
  Ref set = Ref::steal(PySet_New(nullptr));
  if (!set) return false;
  PyObject* prev = nullptr;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* cell = PyList_GET_ITEM(fresh.get(), i);
    if (cell == prev) continue;  // repeats of a province sit side by side
    prev = cell;
    if (add_folded(set.get(), cell) < 0) return false;
    Ref cf = Ref::steal(PyObject_CallMethodNoArgs(cell, s_casefold));
    if (!cf || add_folded(set.get(), cf.get()) < 0) return false;
  }
  col.cells = std::move(fresh);
  col.folded = std::move(set);
  col.valid = true;
  ++col.generation;
  return true;
}

bool check(PyObject* df, PyObject* name, Column& col) {
  Cells cells;
  if (!cells.read(df, name)) return false;
  switch (compare(col, cells)) {
    case Cmp::Same: return true;
    case Cmp::Decline: return false;
    case Cmp::Changed: break;
  }
  if (rebuild(col, cells)) return true;
  PyErr_Clear();
  return false;
}

bool build_lookup() {
  State& st = state();
  Column& il = st.il;
  Column& ilce = st.ilce;
  Lookup& lk = st.lookup;
  if (lk.valid && lk.il_generation == il.generation && lk.ilce_generation == ilce.generation)
    return true;
  lk.valid = false;
  Py_ssize_t n = PyList_GET_SIZE(ilce.cells.get());
  if (PyList_GET_SIZE(il.cells.get()) != n) return false;
  Ref districts = Ref::borrow(ilce.cells.get());
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return false;
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref key = Ref::steal(fold_exact(PyList_GET_ITEM(districts.get(), i)));
    if (!key) return false;
    if (PyDict_Contains(dict.get(), key.get())) continue;  // the first row wins
    Ref row = Ref::steal(PyLong_FromSsize_t(i));
    if (!row || PyDict_SetItem(dict.get(), key.get(), row.get()) < 0) return false;
  }
  lk.rows = std::move(dict);
  lk.il_generation = il.generation;
  lk.ilce_generation = ilce.generation;
  lk.valid = true;
  return true;
}

}  // namespace

bool refresh(unsigned need, View& view) {
  if (!load_types()) return false;
  Ref df = Ref::steal(frame::lookup_global(s_df));
  if (!df) {
    PyErr_Clear();
    return false;
  }
  State& st = state();
  if (Py_TYPE(df.get()) != reinterpret_cast<PyTypeObject*>(st.types.dataframe.get())) return false;
  if ((need & kIl) && !check(df.get(), s_col_il, st.il)) return false;
  if ((need & kIlce) && !check(df.get(), s_col_ilce, st.ilce)) return false;
  if ((need & kIl) && (need & kIlce) && !build_lookup()) {
    PyErr_Clear();
    return false;
  }
  if (need & kIl) {
    view.provinces = Ref::borrow(st.il.folded.get());
    view.il_cells = Ref::borrow(st.il.cells.get());
  }
  if (need & kIlce) view.districts = Ref::borrow(st.ilce.folded.get());
  if ((need & kIl) && (need & kIlce)) view.lookup = Ref::borrow(st.lookup.rows.get());
  return true;
}

PyObject* province_of(const View& view, PyObject* folded) {
  PyObject* row = PyDict_GetItemWithError(view.lookup.get(), folded);
  if (row == nullptr) return nullptr;
  Py_ssize_t i = PyLong_AsSsize_t(row);
  if (i < 0 || i >= PyList_GET_SIZE(view.il_cells.get())) return nullptr;
  return PyList_GET_ITEM(view.il_cells.get(), i);
}

}  // namespace places::table
