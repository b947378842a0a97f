// `mapping[key]` with the semantics of Python's subscript, read directly where
// the mapping is an exact dict.
#pragma once

#include "core/ref.hpp"

namespace core {

// `mapping[key]`. An exact dict is read directly; a missing key raises
// KeyError(key) as the dict's own subscript does.
// New reference, or nullptr with an exception set.
inline PyObject* get_item(PyObject* mapping, PyObject* key) {
  if (PyDict_CheckExact(mapping)) {
    PyObject* v = PyDict_GetItemWithError(mapping, key);
    if (v != nullptr) return new_ref(v);
    if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, key);
    return nullptr;
  }
  return PyObject_GetItem(mapping, key);
}

}  // namespace core
