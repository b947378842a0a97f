// What every subsystem may ask of the module: the namespace, the global-name
// lookup, calls of other module functions, the objects the import bound (for
// the guards of the native paths), the integers 0 and 1, and traceback entries.
// The frame (module/) fills all of it at import; see core/state.hpp.
#pragma once

#include "core/function_ids.hpp"
#include "core/names.hpp"
#include "core/ref.hpp"

namespace core {

// The module namespace dict; borrowed, null before the exec step has run.
PyObject* module_dict() noexcept;

// Module namespace, then builtins, else NameError "name '%U' is not defined".
// A name found in the namespace by a lookup that ran no Python code is kept
// with the namespace's stamp (core/dict_watch.hpp), and found again from
// there while the stamp is unchanged (a few comparisons instead of the lookup).
// New reference, or nullptr with an exception set.
PyObject* lookup_global(PyObject* name);

// Hands the dict watcher the release of what the kept lookups hold
// (core/dict_watch.hpp: on_namespace_change). Run by the exec step, once the
// watcher is there.
void release_lookups_on_change() noexcept;

// The function object the import bound for `id`; borrowed, valid for the life of
// the process once the import succeeded.
PyObject* own_function(FuncId id) noexcept;

// Calls the global `name` with positional arguments. When the global is still the
// module's own function object, its body runs directly (with its traceback entry
// on failure); anything else is called through vectorcall (calls.cpp).
// New reference, or nullptr with an exception set.
PyObject* call_global(PyObject* name, PyObject* const* args, Py_ssize_t nargs);

// The same call of a function already looked up (for callers that must look the
// global up before they evaluate the arguments).
PyObject* call_function(PyObject* fn, PyObject* const* args, Py_ssize_t nargs);

// Runs the body of a module function with arguments already bound, adding its
// traceback entry when it fails: what its function object and the calls above
// do. New reference, or nullptr with an exception set.
PyObject* invoke(const FunctionSpec& spec, PyObject* const* args);

// Objects bound by the module body at import, kept for identity guards.
// Borrowed; null until the body statement that binds them has run. A pattern
// is kept only when it is the standard library's compiled pattern of its text
// (entities/standard_re.hpp); otherwise its entry stays null. The entries
// are core's state (core/state.hpp: imported_objects), the five patterns'
// slots named for the entities layer, whose pattern rows point at them
// (entities/patterns.hpp).
enum class Imported { Re, Pd, RE_IP_ADDRESS, RE_PORT_NUMBER, RE_DATE,
                      RE_TIME, RE_TIME_ZONE, Count };
PyObject* imported(Imported which) noexcept;

// True while the global `name` is still the object the import bound as
// `which` (and that object was kept), or still the module's own function
// `id`: the one guard of every native path that stands for a bound object. A
// lookup of an exact str in the namespace (or the binding kept by an earlier
// one, as lookup_global keeps it); runs no Python code where the namespace
// holds exact str keys only, and otherwise answers false without looking (a
// lookup could then run a key's __eq__, and the native paths, which look
// names up fewer times than the statements, would run it fewer times).
bool still_bound(PyObject* name, Imported which) noexcept;
bool still_bound(PyObject* name, FuncId id) noexcept;

// The same for `value`, the object a lookup of the statements just found
// under the global.
inline bool is_bound(PyObject* value, Imported which) noexcept {
  PyObject* kept = imported(which);
  return kept != nullptr && value == kept;
}
inline bool is_bound(PyObject* value, FuncId id) noexcept {
  PyObject* own = own_function(id);
  return own != nullptr && value == own;
}

// The integers 0 and 1, made once at import; borrowed.
PyObject* small_int(int value) noexcept;

// Adds the traceback entry "utils_quenlark_v3_3.<function>" (or any given name) to the
// exception that is set.
void add_traceback(const char* funcname);

}  // namespace core
