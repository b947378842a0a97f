// The one exported symbol.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace frame {
extern PyModuleDef g_module_def;
}

PyMODINIT_FUNC PyInit_utils_quenlark_v3_3(void) {
  // Multi-phase initialisation: only the definition is returned here, and the interpreter then
  // runs its create and exec slots.
  return PyModuleDef_Init(&frame::g_module_def);
}
