// find_il_for_ilce(ilce)
// The province cell of the first table row whose district has the same folded
// form as `ilce`, or "" when no row has.
//
// Native path when `ilce` is an exact str and the folding the module's own
// function: looked up among the folded district cells of the table
// (table.hpp).
#include "places/table.hpp"

namespace places {
namespace {

using core::Ref;

// Unpacks an iterable of exactly two items into a and b, as `a, b = v` does.
// 0, or -1 with an exception set.
int unpack2(PyObject* v, Ref& a, Ref& b) {
  constexpr Py_ssize_t kPair = 2;
  if ((PyTuple_CheckExact(v) && PyTuple_GET_SIZE(v) == kPair) ||
      (PyList_CheckExact(v) && PyList_GET_SIZE(v) == kPair)) {
    PyObject* const* items = PySequence_Fast_ITEMS(v);
    a = Ref::borrow(items[0]);
    b = Ref::borrow(items[1]);
    return 0;
  }
  Ref it = Ref::steal(PyObject_GetIter(v));
  if (!it) {
    if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(v)->tp_iter == nullptr &&
        !PySequence_Check(v)) {
      PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                   Py_TYPE(v)->tp_name);
    }
    return -1;
  }
  Ref* slots[kPair] = {&a, &b};
  for (int i = 0; i < kPair; ++i) {
    *slots[i] = Ref::steal(PyIter_Next(it.get()));
    if (!*slots[i]) {
      if (!PyErr_Occurred()) {
        PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
      }
      return -1;
    }
  }
  Ref extra = Ref::steal(PyIter_Next(it.get()));
  if (extra) {
    PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
    return -1;
  }
  return PyErr_Occurred() ? -1 : 0;
}

core::Native native(PyObject* ilce, Ref& out) {
  table::View view;
  // The folding is checked before the table is read (and with it that the
  // namespace's lookups run no code) and again after, as the rows' walk looks
  // it up after reading the table (which runs pandas, which may rebind it).
  if (!PyUnicode_CheckExact(ilce) ||
      !core::still_bound(s_normalize, core::FuncId::normalize_turkish_characters)) {
    return core::Native::Declined;
  }
  // The statements walk df.iterrows() and never index the frame: a column
  // read once is found again without pandas' Python code (quiet_read.cpp, the
  // quiet read); what a read of the columns raises is this call's exception.
  const core::Native read = table::refresh(table::kIl | table::kIlce | table::kIterrows, view);
  if (read != core::Native::Done) return read;
  if (!core::still_bound(s_normalize, core::FuncId::normalize_turkish_characters)) {
    return core::Native::Declined;
  }
  // The statements fold the name in the rows' walk, after reading the table
  // (and never, for a table without rows).
  if (PyList_GET_SIZE(view.il_cells.get()) == 0) {
    out = Ref::borrow(s_empty.get());
    return core::Native::Done;
  }
  if (core::ready(ilce) < 0) return core::Native::Error;
  Ref folded = Ref::steal(fold_native(ilce));
  if (!folded) return core::Native::Error;
  PyObject* il = table::province_of(view, folded.get());  // held by view
  if (il == nullptr && PyErr_Occurred()) return core::Native::Error;
  out = Ref::borrow(il != nullptr ? il : s_empty.get());
  return core::Native::Done;
}

// The rows of df in order, each district cell folded through the global
// folding and compared with the folded argument.
PyObject* faithful(PyObject* ilce) {
  Ref df = Ref::steal(core::lookup_global(s_df));
  if (!df) return nullptr;
  Ref rows = Ref::steal(PyObject_CallMethodNoArgs(df.get(), s_iterrows));
  if (!rows) return nullptr;
  Ref it = Ref::steal(PyObject_GetIter(rows.get()));
  if (!it) return nullptr;
  while (PyObject* raw = PyIter_Next(it.get())) {
    Ref pair = Ref::steal(raw);
    Ref ind, row;
    if (unpack2(pair.get(), ind, row) < 0) return nullptr;
    Ref cell = Ref::steal(PyObject_GetItem(row.get(), s_col_ilce));
    if (!cell) return nullptr;
    PyObject* cell_arg = cell.get();
    Ref row_text_normalized = Ref::steal(core::call_global(s_normalize, &cell_arg, 1));
    if (!row_text_normalized) return nullptr;
    PyObject* ilce_arg = ilce;
    Ref ilce_normalized = Ref::steal(core::call_global(s_normalize, &ilce_arg, 1));
    if (!ilce_normalized) return nullptr;
    Ref eq = Ref::steal(
        PyObject_RichCompare(row_text_normalized.get(), ilce_normalized.get(), Py_EQ));
    if (!eq) return nullptr;
    int truth = PyObject_IsTrue(eq.get());
    if (truth < 0) return nullptr;
    if (truth) return PyObject_GetItem(row.get(), s_col_il);
  }
  if (PyErr_Occurred()) return nullptr;
  return core::new_ref(s_empty.get());
}

}  // namespace

PyObject* find_il_for_ilce(PyObject* const* args) {
  Ref out;
  return core::answer(core::Path::find_il_for_ilce, native(args[0], out), out, [args] { return faithful(args[0]); });
}

}  // namespace places
