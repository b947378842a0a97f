// The few C API pieces whose spelling differs between CPython 3.10 and 3.13.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <frameobject.h>

namespace frame::compat {

// A new frame for `code` with `globals`, positioned on the code's first line, for a
// synthetic traceback entry. New reference, or nullptr with an exception set.
inline PyFrameObject* new_frame(PyCodeObject* code, PyObject* globals) {
  PyFrameObject* f = PyFrame_New(PyThreadState_Get(), code, globals, nullptr);
#if PY_VERSION_HEX < 0x030B0000
  if (f != nullptr) f->f_lineno = code->co_firstlineno;
#endif
  return f;
}

}  // namespace frame::compat
