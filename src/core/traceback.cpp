// Synthetic traceback entries: one per module function left with an exception, and
// "init utils_quenlark_v3_3" for a failed import.
#include <cstring>
#include <map>
#include <string>

#include "core/compat.hpp"
#include "core/state.hpp"

namespace core {

namespace {
inline constexpr const char kFileName[] = "<utils_quenlark_v3_3>";

// Code objects are made once per entry name and kept for the life of the
// process. The map is made on first use under the interpreter lock, by a plain
// pointer rather than a guarded static: nothing half made that a fork could
// catch (operator new may throw std::bad_alloc, caught in add_traceback).
std::map<std::string, PyCodeObject*>* g_code_cache = nullptr;

std::map<std::string, PyCodeObject*>& code_cache() {
  if (g_code_cache == nullptr) g_code_cache = new std::map<std::string, PyCodeObject*>();
  return *g_code_cache;
}
}  // namespace

void add_traceback(const char* funcname) {
  if (!PyErr_Occurred()) return;
  // Building the entry must not replace the exception being reported.
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyCodeObject* code = nullptr;
  try {
    auto& cache = code_cache();
    auto it = cache.find(funcname);
    if (it != cache.end()) {
      code = it->second;
    } else {
      code = PyCode_NewEmpty(kFileName, funcname, 1);
      if (code != nullptr) cache.emplace(funcname, code);
    }
  } catch (...) {
    // A degrading catch (core/cpp_exceptions.hpp lists them): no memory for
    // the entry, the exception is raised without it.
    code = nullptr;
  }
  PyObject* globals = state::dict;
  Ref empty_globals;
  if (globals == nullptr) {
    empty_globals = Ref::steal(PyDict_New());
    globals = empty_globals.get();
  }
  PyFrameObject* f = (code != nullptr && globals != nullptr) ? compat::new_frame(code, globals) : nullptr;
  PyErr_Clear();
  PyErr_Restore(type, value, tb);
  if (f != nullptr) {
    PyTraceBack_Here(f);
    core::drop_ref(f);
  }
}

}  // namespace core
