// Global-name lookup (the module namespace, then the builtins module) and the
// process-wide state that the frame fills at import.
#include "core/compat.hpp"
#include "core/messages.hpp"
#include "core/state.hpp"

namespace core {

namespace state {
PyObject* module = nullptr;
PyObject* dict = nullptr;
PyObject* builtins = nullptr;
PyObject* functions[kFunctionCount] = {};
PyObject* imported_objects[static_cast<int>(Imported::Count)] = {};

void clear_module_state() noexcept {
  for (PyObject*& f : functions) clear_ref(f);
  for (PyObject*& o : imported_objects) clear_ref(o);
  dict = nullptr;
  clear_ref(module);
}
}  // namespace state

namespace {
PyObject* g_small_ints[2] = {};
}  // namespace

int state::make_small_ints() {
  for (int v = 0; v < 2; ++v) {
    if (g_small_ints[v] == nullptr && (g_small_ints[v] = PyLong_FromLong(v)) == nullptr) return -1;
  }
  return 0;
}

PyObject* small_int(int value) noexcept { return g_small_ints[value]; }

PyObject* module_dict() noexcept { return state::dict; }

PyObject* lookup_global(PyObject* name) {
  if (state::dict != nullptr) {
    PyObject* v = PyDict_GetItemWithError(state::dict, name);
    if (v != nullptr) return new_ref(v);
    if (PyErr_Occurred()) return nullptr;
  }
  if (state::builtins != nullptr) {
    PyObject* v = PyObject_GetAttr(state::builtins, name);
    if (v != nullptr) return v;
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
    PyErr_Clear();
  }
  PyErr_Format(PyExc_NameError, msg::kNameNotDefined, name);
  return nullptr;
}

PyObject* own_function(FuncId id) noexcept { return state::functions[static_cast<int>(id)]; }

PyObject* imported(Imported which) noexcept {
  return state::imported_objects[static_cast<int>(which)];
}

bool still_bound(PyObject* name, Imported which) noexcept {
  PyObject* kept = imported(which);
  PyObject* ns = state::dict;
  if (kept == nullptr || ns == nullptr || !dict_keys::str_keys_only(ns)) return false;
  return PyDict_GetItemWithError(ns, name) == kept;  // cannot fail: exact str keys only
}

}  // namespace core
