// The module body: the statements that fill the namespace at import.
#pragma once

#include "core/ref.hpp"

namespace frame {

// Runs the whole body on the module namespace. 0, or -1 with an exception set.
int run_module_body(PyObject* dict);

// The settings and province-table statements. 0, or -1 with an exception set.
int run_settings_statements(PyObject* dict);

// The functions' code objects (signatures and local names). 0, or -1 with an exception set.
int build_code_objects();

// Binds `value` under `name` in the namespace. 0, or -1 with an exception set.
int bind(PyObject* dict, PyObject* name, PyObject* value);

}  // namespace frame
