// The operations of the statements (operations.hpp).
#include "scoring/operations.hpp"

#include "core/globals.hpp"
#include "core/items.hpp"
#include "scoring/line_records.hpp"
#include "scoring/machine_int.hpp"

namespace scoring {

namespace {
// Each operation tries a shortcut for exact ints or containers and falls through to the general C
// API call when a check fails. A failed shortcut has changed only locals, so the general call
// starts from untouched operands. The walk in walks.cpp reads records through get, compare and
// corner_of.
core::Name s_get("get");
}  // namespace

using core::Ref;

PyObject* get(PyObject* item, PyObject* key) {
  if (PyDict_CheckExact(item)) {
    PyObject* v = PyDict_GetItemWithError(item, key);
    if (v != nullptr) return core::new_ref(v);
    // Null means a missing key or a failed hash or comparison; only the pending exception tells
    // them apart.
    if (PyErr_Occurred()) return nullptr;
    Py_RETURN_NONE;
  }
  return PyObject_CallMethodOneArg(item, s_get, key);
}

int compare(PyObject* a, PyObject* b, int op) {
  i64 x, y;
  if (as_i64(a, x) && as_i64(b, y)) return op == Py_EQ ? x == y : x < y;
  if (op == Py_EQ && a == Py_None && PyLong_CheckExact(b)) return 0;  // neither side knows the other
  Ref r = Ref::steal(PyObject_RichCompare(a, b, op));
  if (!r) return -1;
  // A rich comparison may return any object, and its truth test can itself fail with -1.
  return PyObject_IsTrue(r.get());
}

PyObject* corner_of(PyObject* item) {
  Ref bbox = Ref::steal(get(item, s_bbox));
  if (!bbox) return nullptr;
  PyObject* b = bbox.get();
  // The corner needs its own reference, since `bbox` may drop the last one to the box on return.
  if (PyList_CheckExact(b) && PyList_GET_SIZE(b) > 1) return core::new_ref(PyList_GET_ITEM(b, 1));
  if (PyTuple_CheckExact(b) && PyTuple_GET_SIZE(b) > 1) return core::new_ref(PyTuple_GET_ITEM(b, 1));
  return PyObject_GetItem(b, core::small_int(1));
}

PyObject* weighted_distance(PyObject* multiplier, PyObject* a, PyObject* b) {
  i64 m, x, y, d, r;
  // With 3, 4 and 10, d is 6 and r is 18; an overflowing difference or product goes to Python's
  // unbounded ints below.
  if (as_i64(multiplier, m) && as_i64(a, x) && as_i64(b, y) && abs_diff_ok(x, y, d) &&
      mul_ok(m, d, r)) {
    return PyLong_FromLongLong(r);
  }
  Ref diff = Ref::steal(PyNumber_Subtract(a, b));
  if (!diff) return nullptr;
  Ref dist = Ref::steal(PyNumber_Absolute(diff.get()));
  if (!dist) return nullptr;
  return PyNumber_Multiply(multiplier, dist.get());
}

PyObject* weighted_entity_distance(PyObject* multiplier_name, PyObject* ent1, PyObject* ent2,
                                   PyObject* key) {
  Ref mul = Ref::steal(core::lookup_global(multiplier_name));
  if (!mul) return nullptr;
  Ref a = Ref::steal(core::get_item(ent1, key));
  if (!a) return nullptr;
  Ref b = Ref::steal(core::get_item(ent2, key));
  if (!b) return nullptr;
  return weighted_distance(mul.get(), a.get(), b.get());
}

PyObject* power(PyObject* base, PyObject* exponent) {
  i64 b, e, r;
  // 2 ** 62 fits and returns here; 2 ** 63 or a negative exponent goes to PyNumber_Power.
  if (as_i64(base, b) && as_i64(exponent, e) && power_ok(b, e, r)) return PyLong_FromLongLong(r);
  return PyNumber_Power(base, exponent, Py_None);
}

PyObject* add(PyObject* a, PyObject* b) {
  i64 x, y, r;
  if (as_i64(a, x) && as_i64(b, y) && add_ok(x, y, r)) return PyLong_FromLongLong(r);
  return PyNumber_Add(a, b);
}

}  // namespace scoring
