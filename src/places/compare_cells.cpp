// The comparison of a column's cells with the snapshot; see compare_cells.hpp.
#include "places/compare_cells.hpp"

#include <cstring>

namespace places::table::detail {
namespace {

bool equal_str(PyObject* a, PyObject* b) noexcept {
  Py_ssize_t n = PyUnicode_GET_LENGTH(a);
  if (n != PyUnicode_GET_LENGTH(b)) return false;
  int kind = PyUnicode_KIND(a);
  if (kind != PyUnicode_KIND(b)) return false;
  return std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b), static_cast<size_t>(n) * kind) == 0;
}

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

}  // namespace

Cmp compare_cells(PyObject* data, const Cells& cells) noexcept {
  return compare(data, cells.size(), cells.contiguous(),
                 [&cells](Py_ssize_t i) { return cells[i]; });
}

Cmp compare_list(PyObject* data, PyObject* list) noexcept {
  PyObject** items = PySequence_Fast_ITEMS(list);
  return compare(data, PyList_GET_SIZE(list), items, [items](Py_ssize_t i) { return items[i]; });
}

}  // namespace places::table::detail
