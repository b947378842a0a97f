// placeholder until clean-up and validation land
#include "module/frame.hpp"
namespace entities {
// Both functions leave their arguments unread and return null with NotImplementedError set, the C
// API's signal for a raised exception.
PyObject* replace_chars(PyObject* const*) { PyErr_SetString(PyExc_NotImplementedError, "replace_chars"); return nullptr; }
PyObject* check_entity(PyObject* const*) { PyErr_SetString(PyExc_NotImplementedError, "check_entity"); return nullptr; }
}
