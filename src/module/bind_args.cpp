// Binding of positional and keyword arguments to the parameters of a module
// function, with the messages and the order of checks that callers see.
#include "module/bind_args.hpp"

#include "core/messages.hpp"
#include "core/ref.hpp"
#include "core/text.hpp"

namespace frame {

using namespace core;

namespace {

PyObject* g_param_names[kFunctionCount][4] = {};

BindResult count_error(const FunctionSpec& spec, Py_ssize_t given) {
  PyErr_Format(PyExc_TypeError, msg::kTakesExactly, spec.name, "exactly",
               static_cast<Py_ssize_t>(spec.nparams), spec.nparams == 1 ? "" : "s", given);
  return BindResult::ErrorWithEntry;
}

// Index in kwnames of the keyword for `param`: identity first, then string equality.
// -1 when none matches; -2 with an exception set.
Py_ssize_t find_keyword(PyObject* kwnames, PyObject* param) {
  const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
  // keyword names are nearly always interned: try identity first
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    if (PyTuple_GET_ITEM(kwnames, k) == param) return k;
  }
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* kw = PyTuple_GET_ITEM(kwnames, k);
    if (!PyUnicode_Check(kw)) continue;
    if (core::ready(kw) < 0) return -2;
    if (PyUnicode_Compare(kw, param) == 0) return k;  // two ready strs: cannot fail
  }
  return -1;
}

// Index of the parameter that `kw` (a ready str) names, or -1.
int parameter_index(const FunctionSpec& spec, PyObject* const* params, PyObject* kw) {
  for (int i = 0; i < spec.nparams; ++i) {
    if (params[i] == kw) return i;
  }
  for (int i = 0; i < spec.nparams; ++i) {
    if (PyUnicode_Compare(kw, params[i]) == 0) return i;  // two ready strs: cannot fail
  }
  return -1;
}

}  // namespace

int intern_parameter_names() {
  for (int f = 0; f < kFunctionCount; ++f) {
    for (int i = 0; i < kFunctions[f].nparams; ++i) {
      if (g_param_names[f][i] != nullptr) continue;
      PyObject* s = PyUnicode_InternFromString(kFunctions[f].params[i]);
      if (s == nullptr) return -1;
      g_param_names[f][i] = s;
    }
  }
  return 0;
}

BindResult bind_arguments(const FunctionSpec& spec, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames, PyObject** bound) {
  const Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
  const Py_ssize_t n = spec.nparams;

  if (n == 0) {
    if (nkw > 0) {
      PyErr_Format(PyExc_TypeError, msg::kTakesNoKeywords, spec.name);
      return BindResult::ErrorNoEntry;
    }
    if (nargs != 0) {
      PyErr_Format(PyExc_TypeError, msg::kTakesNoArguments, spec.name, nargs);
      return BindResult::ErrorNoEntry;
    }
    return BindResult::Ok;
  }

  if (nkw == 0) {
    if (nargs != n) return count_error(spec, nargs);
    for (Py_ssize_t i = 0; i < n; ++i) bound[i] = args[i];
    return BindResult::Ok;
  }

  if (nargs > n) return count_error(spec, nargs);
  PyObject* const* params = g_param_names[static_cast<int>(spec.id)];
  for (Py_ssize_t i = 0; i < nargs; ++i) bound[i] = args[i];
  Py_ssize_t used = 0;
  for (Py_ssize_t i = nargs; i < n; ++i) {
    Py_ssize_t k = find_keyword(kwnames, params[i]);
    if (k == -2) return BindResult::ErrorWithEntry;
    if (k < 0) return count_error(spec, i);
    bound[i] = args[nargs + k];
    ++used;
  }
  if (used < nkw) {
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      PyObject* kw = PyTuple_GET_ITEM(kwnames, k);
      if (!PyUnicode_Check(kw)) {
        PyErr_Format(PyExc_TypeError, msg::kKeywordsMustBeStrings, spec.name);
        return BindResult::ErrorWithEntry;
      }
      if (core::ready(kw) < 0) return BindResult::ErrorWithEntry;
      int index = parameter_index(spec, params, kw);
      if (index >= nargs) continue;  // filled by keyword: accepted again
      if (index >= 0) {
        PyErr_Format(PyExc_TypeError, msg::kMultipleValues, spec.name, kw);
      } else {
        PyErr_Format(PyExc_TypeError, msg::kUnexpectedKeyword, spec.name, kw);
      }
      return BindResult::ErrorWithEntry;
    }
  }
  return BindResult::Ok;
}

}  // namespace frame
