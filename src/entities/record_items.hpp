// Reading entity records: item access and label comparison with the Python
// semantics, read directly where the objects are the exact built-in types.
#pragma once

#include <cstring>

#include "core/globals.hpp"

namespace entities {

// The keys of the entity records.
namespace keys {
inline core::Name label("label");
inline core::Name text("text");
inline core::Name score("score");
inline core::Name line("line");
inline core::Name start("start");
inline core::Name end("end");
}  // namespace keys

// `mapping[key]` for a str key. An exact dict is read directly; a missing key
// raises KeyError(key) as the dict's own subscript does.
// New reference, or nullptr with an exception set.
inline PyObject* get_item(PyObject* mapping, PyObject* key) {
  if (PyDict_CheckExact(mapping)) {
    PyObject* v = PyDict_GetItemWithError(mapping, key);
    if (v != nullptr) return core::new_ref(v);
    if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, key);
    return nullptr;
  }
  return PyObject_GetItem(mapping, key);
}

// Whether an exact str holds its code points in the compact form, so that
// reading them allocates nothing (always so from 3.12 on).
inline bool is_ready(PyObject* s) noexcept {
#if PY_VERSION_HEX < 0x030C0000
  return PyUnicode_IS_READY(s);
#else
  (void)s;
  return true;
#endif
}

// Python's `value == name` followed by its truth: 1, 0, or -1 with an exception.
// `name` is one of the interned constants.
inline int equals(PyObject* value, PyObject* name) {
  if (value == name) {
    if (PyUnicode_CheckExact(value)) return 1;
  } else if (PyUnicode_CheckExact(value)) {
    // two exact strs are equal exactly when their code points are
    if (PyUnicode_READY(value) < 0) return -1;
    return PyUnicode_GET_LENGTH(value) == PyUnicode_GET_LENGTH(name) &&
           PyUnicode_KIND(value) == PyUnicode_KIND(name) &&
           memcmp(PyUnicode_DATA(value), PyUnicode_DATA(name),
                  static_cast<size_t>(PyUnicode_GET_LENGTH(name)) * PyUnicode_KIND(name)) == 0;
  }
  core::Ref r = core::Ref::steal(PyObject_RichCompare(value, name, Py_EQ));
  if (!r) return -1;
  return PyObject_IsTrue(r.get());
}

}  // namespace entities
