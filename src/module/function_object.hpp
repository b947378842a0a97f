// The module's function objects: a small function type with vectorcall.
#pragma once

#include "module/function_table.hpp"
#include "core/ref.hpp"

namespace frame {

// Readies the type once. 0, or -1 with an exception set.
int ready_function_type();

// A new function object for `spec` with the given code object and globals.
PyObject* new_function(const FunctionSpec& spec, PyObject* code, PyObject* globals);

// The FunctionSpec of `obj` when it is one of the module's function objects, else nullptr.
const FunctionSpec* function_spec_of(PyObject* obj) noexcept;

// Runs the body of a module function with arguments already bound, adding its
// traceback entry when it fails. New reference, or nullptr with an exception set.
PyObject* invoke(const FunctionSpec& spec, PyObject* const* args);

}  // namespace frame
