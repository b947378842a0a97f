// The code points of an exact str, and the one check that lets a native path
// read them.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cassert>

#include "core/compat.hpp"
#include "core/paths.hpp"

namespace core {

// Every native path reads a str's code points only after one of these: on
// 3.10 and 3.11 a str made by the legacy API is an exact str whose length
// reads 0 and whose code points are not there until it is readied (whatever
// the interpreter does with it readies it first; so must the module). A str
// used as a dict or set key has been hashed, which readied it. Readying runs
// no Python code and changes nothing a caller can see, but allocates: it can
// fail with MemoryError.

// Readies the str `s` (any str, subclasses included): 0, or -1 with
// MemoryError set.
inline int ready(PyObject* s) noexcept { return compat::unicode_ready(s); }

// For a str the call reads whole (an argument, a record's text): Done when `o`
// is an exact str, now ready; Declined when it is not an exact str; Error, with
// the MemoryError that readying raised, which is the call's exception (the
// statements ready it too before they read a character of it).
inline Native exact_str(PyObject* o) noexcept {
  if (!PyUnicode_CheckExact(o)) return Native::Declined;
  return ready(o) < 0 ? Native::Error : Native::Done;
}

// For a str among the items of a host's container, which the statements may
// never reach (a label list's `in` stops at the first equal item, a table's
// walk at the first matching row): whether `o` is an exact str, now ready. A
// failure to ready it is left to the statements, which raise it only if they
// read that item: false, with no exception set.
inline bool exact_str_item(PyObject* o) noexcept {
  if (!PyUnicode_CheckExact(o)) return false;
  if (ready(o) == 0) return true;
  PyErr_Clear();
  return false;
}

// Calls f(data, length) with `data` a `const Py_UCS1*`, `const Py_UCS2*` or
// `const Py_UCS4*` as `s` stores its code points, and returns what f returns.
// `s` is an exact str that exact_str or exact_str_item accepted, or one the
// module made.
template <class F>
decltype(auto) visit_kind(PyObject* s, F&& f) {
  assert(compat::unicode_is_ready(s));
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
