// The one boundary between C++ exceptions and Python's: native work that may
// throw (an allocation of a vector, of the engine's tables) runs inside it,
// with the interpreter lock held or released, and what leaves it becomes the
// call's exception.
//
// Besides it, C++ exceptions are caught only by degrading catches, where the
// memory that ran out was for something the module can do without (a faster
// form, a fuller report): the catch sets no exception, and the work goes on
// without it. Each says so where it stands; these are all of them
// (tests/test_source_rules.py checks that no other file catches):
//   scoring/line_index.cpp  no memory for the index of a page: the page is walked
//   entities/prepare.hpp    no memory for the engine at import: there is no
//                           engine, the native paths stay off, the faithful
//                           paths serve
//   places/quiet_read.cpp   no memory to note where a column's cells lie in the
//                           frame's blocks: the next lookup reads the column by
//                           df[name] again
//   core/globals.cpp        no room to set a last reference aside: it is kept
//   core/traceback.cpp      no memory for a traceback entry's code object: the
//                           exception is raised without that entry
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <exception>
#include <new>
#include <utility>

namespace core {

// Sets the exception that `thrown` stands for, with the lock held: MemoryError
// for an allocation failure, SystemError for anything else (an internal error
// of the module); nothing where an exception is already set (the work set it,
// then gave up).
inline void set_error_from(std::exception_ptr thrown) noexcept {
  if (PyErr_Occurred()) return;
  try {
    std::rethrow_exception(thrown);
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "internal error in utils_quenlark_v3_3");
  }
}

// Runs `work` with the lock held. 0, or -1 with an exception set.
template <class F>
int run_catching(F&& work) noexcept {
  try {
    std::forward<F>(work)();
    return 0;
  } catch (...) {
    set_error_from(std::current_exception());
    return -1;
  }
}

// Runs `work` (C++ only: no Python object may be touched) with the interpreter
// lock released, so that other threads run meanwhile; what it throws is set
// once the lock is held again. 0, or -1 with an exception set.
template <class F>
int run_without_gil(F&& work) noexcept {
  std::exception_ptr thrown;
  Py_BEGIN_ALLOW_THREADS
  try {
    std::forward<F>(work)();
  } catch (...) {
    thrown = std::current_exception();
  }
  Py_END_ALLOW_THREADS
  if (!thrown) return 0;
  set_error_from(thrown);
  return -1;
}

}  // namespace core
