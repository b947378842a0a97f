// placeholder until the pair score lands
#include "module/frame.hpp"
namespace scoring {
PyObject* calculate_score(PyObject* const*) { PyErr_SetString(PyExc_NotImplementedError, "calculate_score"); return nullptr; }
}
