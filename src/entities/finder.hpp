// `<pattern global>.findall(text)`, written once for every function of the
// statements that calls it (check_entity, RegExp_Predict's statements): the
// global is looked up (and its method taken) before the argument is
// evaluated, as Python does. While the global is the standard pattern the
// import bound and the argument an exact str, the engine gives the same list
// without the call (findall_by_engine); otherwise the method is called
// (findall_by_call).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "core/globals.hpp"
#include "core/paths.hpp"
#include "entities/patterns.hpp"

namespace entities {

class Finder {
 public:
  // Looks the global up. 0, or -1 with an exception set.
  int bind(Pattern which);

  // `findall(text) != []` and its truth: 1, 0, or -1 with an exception set.
  int any(PyObject* text);

  // `findall(text)`. New reference, or nullptr with an exception set.
  PyObject* operator()(PyObject* text);

 private:
  core::Native findall_by_engine(PyObject* text, core::Ref& out);
  PyObject* findall_by_call(PyObject* text);

  core::Ref pattern_;
  core::Ref method_;
  bool standard_ = false;  // the global is the standard pattern the import bound
  Pattern which_ = Pattern::IpAddress;
};

// `value != []` followed by its truth: 1, 0, or -1 with an exception.
int not_empty(PyObject* value);

}  // namespace entities
