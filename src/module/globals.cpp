// Global-name lookup: the module namespace, then the builtins module.
#include "messages.hpp"
#include "state.hpp"

namespace frame {

namespace state {
// Holds the module's shared object pointers and resolves names against them. lookup_global tries
// the module dictionary first, then builtins, and raises NameError when both miss; its result is a
// new reference. The small accessors instead lend borrowed pointers, which callers must not
// release.
PyObject* module = nullptr;
PyObject* dict = nullptr;
PyObject* builtins = nullptr;
PyObject* functions[static_cast<int>(FuncId::Count)] = {};
PyObject* imported_objects[static_cast<int>(Imported::Count)] = {};

void clear_module_state() noexcept {
  for (PyObject*& f : functions) Py_CLEAR(f);
  for (PyObject*& o : imported_objects) Py_CLEAR(o);
  // Borrowed from module, so it is only nulled, before module's own reference goes.
  dict = nullptr;
  Py_CLEAR(module);
}
}  // namespace state

namespace {
PyObject* g_small_ints[2] = {};
}  // namespace

int state::make_small_ints() {
  for (int v = 0; v < 2; ++v) {
    // Entries that already exist are kept, so a repeated call neither leaks nor replaces them.
    if (g_small_ints[v] == nullptr && (g_small_ints[v] = PyLong_FromLong(v)) == nullptr) return -1;
  }
  return 0;
}

// value must be 0 or 1, after make_small_ints has succeeded.
PyObject* small_int(int value) noexcept { return g_small_ints[value]; }

PyObject* module_dict() noexcept { return state::dict; }

PyObject* lookup_global(PyObject* name) {
  if (state::dict != nullptr) {
    PyObject* v = PyDict_GetItemWithError(state::dict, name);
    if (v != nullptr) return Py_NewRef(v);
    if (PyErr_Occurred()) return nullptr;
  }
  if (state::builtins != nullptr) {
    PyObject* v = PyObject_GetAttr(state::builtins, name);
    if (v != nullptr) return v;
    // Only AttributeError counts as a miss; other exceptions reach the caller.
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

}  // namespace frame
