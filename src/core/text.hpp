// The code points of an exact str at the width the str stores them.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace core {

// Calls f(data, length) with `data` a `const Py_UCS1*`, `const Py_UCS2*` or
// `const Py_UCS4*` as `s` (a ready exact str) stores its code points, and
// returns what f returns.
template <class F>
decltype(auto) visit_kind(PyObject* s, F&& f) {
  const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  const void* data = PyUnicode_DATA(s);
  switch (PyUnicode_KIND(s)) {
    case PyUnicode_1BYTE_KIND:
      return f(static_cast<const Py_UCS1*>(data), n);
    case PyUnicode_2BYTE_KIND:
      return f(static_cast<const Py_UCS2*>(data), n);
    default:
      return f(static_cast<const Py_UCS4*>(data), n);
  }
}

}  // namespace core
