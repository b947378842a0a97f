// The create and exec steps of the module's multi-phase initialisation.
#include <cstdio>
#include <cstdlib>

#include "module/bind_args.hpp"
#include "module/module_body.hpp"
#include "module/function_object.hpp"
#include "core/messages.hpp"
#include "core/compat.hpp"
#include "core/dict_watch.hpp"
#include "core/host_hash.hpp"
#include "core/state.hpp"

namespace frame {

using namespace core;

namespace {

int64_t g_interpreter_id = -1;

Name s_module_name("utils_quenlark_v3_3");

// Copies spec.<attr> to module.<target>; a missing attribute is skipped.
int copy_spec_attribute(PyObject* spec, PyObject* module, const char* attr, const char* target,
                        bool skip_none) {
  Ref value = Ref::steal(PyObject_GetAttrString(spec, attr));
  if (!value) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    return 0;
  }
  if (skip_none && value.get() == Py_None) return 0;
  return PyObject_SetAttrString(module, target, value.get());
}

// The leading "major.minor" of the running interpreter's version string.
void runtime_version(int* major, int* minor) {
  const char* v = Py_GetVersion();
  char* end = nullptr;
  *major = static_cast<int>(std::strtol(v, &end, 10));
  *minor = (end != nullptr && *end == '.') ? static_cast<int>(std::strtol(end + 1, nullptr, 10)) : 0;
}

PyObject* create(PyObject* spec, PyModuleDef*) {
  // One interpreter per process: the first import records its id.
  int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (g_interpreter_id == -1) {
    if (id == -1) return nullptr;
    g_interpreter_id = id;
  } else if (id != g_interpreter_id) {
    PyErr_SetString(PyExc_ImportError, msg::kInterpreterChange);
    return nullptr;
  }
  // After a successful import every later one gets the same module object.
  if (state::module != nullptr) return core::new_ref(state::module);
  // A new, empty module with the name, loader, origin, parent and search
  // locations that the import system's ModuleSpec gives.
  Ref name = Ref::steal(PyObject_GetAttrString(spec, "name"));
  if (!name) return nullptr;
  Ref module = Ref::steal(PyModule_NewObject(name.get()));
  if (!module) return nullptr;
  if (copy_spec_attribute(spec, module.get(), "loader", "__loader__", false) < 0 ||
      copy_spec_attribute(spec, module.get(), "origin", "__file__", false) < 0 ||
      copy_spec_attribute(spec, module.get(), "parent", "__package__", false) < 0 ||
      copy_spec_attribute(spec, module.get(), "submodule_search_locations", "__path__", true) < 0) {
    return nullptr;
  }
  return module.release();
}

int exec(PyObject* module) {
  // Run once per process: the same module again is a no-op, another one an error.
  if (state::module != nullptr) {
    if (state::module == module) return 0;
    PyErr_SetString(PyExc_RuntimeError, msg::kAlreadyImported);
    return -1;
  }
  bool entered_sys_modules = false;
  bool add_entry = false;
  // The module reference, its namespace and __builtins__.
  state::module = core::new_ref(module);
  state::dict = PyModule_GetDict(module);
  {
    Ref builtins = Ref::steal(PyImport_ImportModule("builtins"));
    if (!builtins) goto fail;
    core::replace_ref(state::builtins, builtins.release());
    if (PyObject_SetAttrString(module, "__builtins__", state::builtins) < 0) goto fail;
  }
  // A warning when the running interpreter is not the one this build is for.
  {
    int major = 0, minor = 0;
    runtime_version(&major, &minor);
    if (major != PY_MAJOR_VERSION || minor != PY_MINOR_VERSION) {
      char text[256];
      std::snprintf(text, sizeof text, msg::kVersionMismatch, PY_MAJOR_VERSION, PY_MINOR_VERSION,
                    state::kModuleName, "does not match", major, minor);
      if (PyErr_WarnEx(nullptr, text, 1) < 0) goto fail;
    }
  }
  // The constants every call uses, made before anything can fail with a
  // traceback entry, and the secret of the tables over host data.
  core::host_hash::seed_at_import();
  if (Name::intern_all() < 0 || intern_parameter_names() < 0 || state::make_small_ints() < 0 ||
      core::dict_keys::init() < 0 || core::dict_watch::init() < 0)
    goto fail;
  core::dict_watch::follow_namespace(state::dict);
  core::release_lookups_on_change();
  // From here on a failure carries the "init" traceback entry. The module is
  // entered in sys.modules under its own name where that key is free.
  add_entry = true;
  {
    PyObject* modules = PyImport_GetModuleDict();
    int has;
    if (PyDict_Check(modules)) {
      has = PyDict_Contains(modules, s_module_name);
    } else {
      Ref entry = Ref::steal(PyObject_GetItem(modules, s_module_name));
      has = entry ? 1 : (PyErr_ExceptionMatches(PyExc_KeyError) ? (PyErr_Clear(), 0) : -1);
    }
    if (has < 0) goto fail;
    if (!has) {
      if (PyObject_SetItem(modules, s_module_name, module) < 0) goto fail;
      entered_sys_modules = true;
    }
  }
  // The function type and the functions' code objects, then the body.
  if (ready_function_type() < 0 || build_code_objects() < 0) goto fail;
  if (run_module_body(state::dict) < 0) goto fail;
  return 0;

fail:
  if (add_entry) add_traceback("init utils_quenlark_v3_3");
  if (entered_sys_modules) {
    // No half-initialised module stays reachable under the module's own name.
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyObject* modules = PyImport_GetModuleDict();
    Ref current = Ref::steal(PyObject_GetItem(modules, s_module_name));
    if (current.get() == module) PyObject_DelItem(modules, s_module_name);
    PyErr_Clear();
    PyErr_Restore(type, value, tb);
  }
  state::clear_module_state();
  return -1;
}

PyModuleDef_Slot g_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(create)},
    {Py_mod_exec, reinterpret_cast<void*>(exec)},
    {0, nullptr},
};

}  // namespace

PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT,
    state::kModuleName,
    nullptr,  // no docstring
    0,        // no per-module state
    nullptr,  // no method table
    g_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace frame
