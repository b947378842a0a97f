// Running pure C++ work without the interpreter lock.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <exception>
#include <new>
#include <utility>

namespace core {

// Runs `work` (C++ only: no Python object may be touched) with the interpreter
// lock released, so that other threads run meanwhile. A C++ exception that
// leaves `work` is brought back once the lock is held again: MemoryError for
// an allocation failure, RuntimeError otherwise. 0, or -1 with an exception set.
template <class F>
int run_without_gil(F&& work) {
  enum class Failure { None, Memory, Other } failure = Failure::None;
  Py_BEGIN_ALLOW_THREADS
  try {
    std::forward<F>(work)();
  } catch (const std::bad_alloc&) {
    failure = Failure::Memory;
  } catch (...) {
    failure = Failure::Other;
  }
  Py_END_ALLOW_THREADS
  switch (failure) {
    case Failure::None:
      return 0;
    case Failure::Memory:
      PyErr_NoMemory();
      return -1;
    case Failure::Other:
      PyErr_SetString(PyExc_RuntimeError, "internal error in native code");
      return -1;
  }
  return 0;
}

}  // namespace core
