// The two walks over the line records (walks.hpp).
#include "scoring/walks.hpp"

#include "core/compat.hpp"
#include "scoring/line_records.hpp"
#include "scoring/operations.hpp"

namespace scoring {

using core::Ref;

namespace {

// `item.get("line_num") == line`, with its own `get`, as each of the two tests does.
int line_num_equals(PyObject* item, const Line& line) {
  Ref got = Ref::steal(get(item, s_line_num));
  if (!got) return -1;
  i64 v;
  if (line.machine && as_i64(got.get(), v)) return v == line.value;
  return compare(got.get(), line.obj, Py_EQ);
}

// One line record of the statements' walk: both tests, each with its own
// `get`. The item is held by the caller.
bool visit(PyObject* item, const Line& line1, const Line& line2, Ref& corner1, Ref& corner2) {
  int m = line_num_equals(item, line1);
  if (m < 0) return false;
  if (m) {
    corner1 = Ref::steal(corner_of(item));
    if (!corner1) return false;
  }
  m = line_num_equals(item, line2);
  if (m < 0) return false;
  if (m) {
    corner2 = Ref::steal(corner_of(item));
    if (!corner2) return false;
  }
  return true;
}

// One line record of the native walk. False: decline.
UQ_ALWAYS_INLINE bool visit_native(PyObject* item, i64 line1, i64 line2, PyObject*& corner1,
                                   PyObject*& corner2) {
  if (!PyDict_CheckExact(item) || !core::dict_keys::str_keys_only(item)) return false;
  PyObject* line_num = PyDict_GetItemWithError(item, s_line_num);  // cannot fail here
  if (line_num == nullptr) return !PyErr_Occurred();  // None equals neither int line
  i64 v;
  if (!as_i64(line_num, v)) return false;
  const bool hit1 = v == line1;
  const bool hit2 = v == line2;
  if (!hit1 && !hit2) return true;
  PyObject* bbox = PyDict_GetItemWithError(item, s_bbox);
  PyObject* corner = bbox != nullptr ? second_of(bbox) : nullptr;
  if (corner == nullptr) return false;  // the faithful path raises what `[1]` raises
  if (hit1) corner1 = corner;
  if (hit2) corner2 = corner;
  return true;
}

}  // namespace

bool walk(PyObject* lines, const Line& line1, const Line& line2, Ref& corner1, Ref& corner2) {
  if (PyList_CheckExact(lines)) {
    for (Py_ssize_t k = 0; k < PyList_GET_SIZE(lines); ++k) {
      Ref item = Ref::borrow(PyList_GET_ITEM(lines, k));
      if (!visit(item.get(), line1, line2, corner1, corner2)) return false;
    }
    return true;
  }
  if (PyTuple_CheckExact(lines)) {
    for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(lines); ++k) {
      if (!visit(PyTuple_GET_ITEM(lines, k), line1, line2, corner1, corner2)) return false;
    }
    return true;
  }
  Ref it = Ref::steal(PyObject_GetIter(lines));
  if (!it) return false;
  while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
    if (!visit(item.get(), line1, line2, corner1, corner2)) return false;
  }
  return !PyErr_Occurred();
}

bool walk_native(PyObject* const* items, Py_ssize_t n, i64 line1, i64 line2, PyObject*& corner1,
                 PyObject*& corner2) {
  for (Py_ssize_t k = 0; k < n; ++k) {
    if (!visit_native(items[k], line1, line2, corner1, corner2)) return false;
  }
  return true;
}

}  // namespace scoring
