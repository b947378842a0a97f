// The folded set and lookup, and the sorted names, of a column's data; see
// folded_names.hpp.
#include "places/folded_names.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace places::table::detail {
namespace {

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

}  // namespace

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

}  // namespace places::table::detail
