// The cells of one column of the table, read in place from the array that
// holds them or from the column's tolist(); see table.cpp for when they are
// read and how they are compared.
#pragma once

#include "places/table_types.hpp"

#include <cstring>
#include <utility>

namespace places::table::detail {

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
  // place (the quiet read, quiet_read.hpp). Runs no Python code.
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

}  // namespace places::table::detail
