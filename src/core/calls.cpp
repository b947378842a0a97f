// Calls of module functions from the bodies: the module's own function objects
// run their bodies directly, anything else through vectorcall.
#include "core/cpp_exceptions.hpp"
#include "core/globals.hpp"
#include "core/state.hpp"

namespace core {

PyObject* invoke(const FunctionSpec& spec, PyObject* const* args) {
  if (Py_EnterRecursiveCall(" while calling a Python object")) {
    add_traceback(spec.traceback_name);
    return nullptr;
  }
  PyObject* result = nullptr;
  // A C++ exception out of a body leaves result null with its exception set.
  run_catching([&] { result = spec.body(args); });
  Py_LeaveRecursiveCall();
#ifdef UQ_DEBUG_ASSERTS
  if ((result == nullptr) != (PyErr_Occurred() != nullptr)) {
    Py_FatalError(result == nullptr ? "module function returned NULL without an exception"
                                    : "module function returned a result with an exception set");
  }
#endif
  if (result == nullptr) add_traceback(spec.traceback_name);
  return result;
}

PyObject* call_global(PyObject* name, PyObject* const* args, Py_ssize_t nargs) {
  Ref fn = Ref::steal(lookup_global(name));
  if (!fn) return nullptr;
  return call_function(fn.get(), args, nargs);
}

PyObject* call_function(PyObject* fn, PyObject* const* args, Py_ssize_t nargs) {
  for (int i = 0; i < kFunctionCount; ++i) {
    if (fn != state::functions[i]) continue;
    const FunctionSpec* spec = state::function_specs[i];
    if (spec != nullptr && spec->nparams == nargs) return invoke(*spec, args);
    break;
  }
  return PyObject_Vectorcall(fn, args, static_cast<size_t>(nargs), nullptr);
}

}  // namespace core
