// The module's function objects: a small function type with vectorcall.
#pragma once

#include "module/function_table.hpp"
#include "core/ref.hpp"

namespace frame {

// Readies the type once. 0, or -1 with an exception set.
int ready_function_type();

// A new function object for `spec` with the given code object and globals.
PyObject* new_function(const FunctionSpec& spec, PyObject* code, PyObject* globals);


}  // namespace frame
