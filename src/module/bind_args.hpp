// Argument binding shared by the module functions (vectorcall convention).
#pragma once

#include "module/function_table.hpp"

namespace frame {

enum class BindResult { Ok, ErrorWithEntry, ErrorNoEntry };

// Fills bound[0..spec.nparams) with borrowed references in parameter order.
BindResult bind_arguments(const FunctionSpec& spec, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames, PyObject** bound);

// The interned parameter names, made once by the exec step. 0, or -1 with an exception set.
int intern_parameter_names();

}  // namespace frame
