// The module's process-wide state. Each layer lists its own beside its code,
// in its state.hpp (this header for core/): every variable of its sources at
// namespace scope named g_..., every static or thread_local one inside a
// function, and the other objects at namespace scope that the import fills,
// each with its file, what it holds, who fills it and when.
// tests/test_source_rules.py checks each list against its layer's sources:
// nothing there unlisted, nothing listed gone.
//
// For all of it: everything is made during the import (the create and exec
// steps, with the interpreter lock held) and read by the calls, but for the
// caches, which hold plain values, addresses they only compare, and references
// of their own to what they read through (none keeps a borrowed pointer past
// the call that read it); no call builds a shared object lazily. A failed
// import drops what its body bound (clear_module_state) and keeps the
// constants; the next import builds nothing twice. The caches are replaced
// whole, in one step, by a call that runs no Python code meanwhile; those of
// each thread hold plain C++ values lent to one call at a time, and none has
// a lock or a guard that a fork could leave taken.
//
// The state of core/:
//
//   module, dict, builtins (globals.cpp)
//       the module, its namespace, the builtins: exec step, before the body
//       runs (declared below)
//   functions, function_specs (globals.cpp)
//       the eleven function objects and what the frame says of each: module
//       body
//   imported_objects (globals.cpp)
//       re, pandas and the five patterns as the body bound them (patterns only
//       when they are the standard library's): module body
//   g_small_ints (globals.cpp)
//       the integers 0 and 1: exec step
//   g_names (names.cpp)
//       the interned names (every core::Name of every layer, s_... and
//       keys::...): exec step, before the body
//   g_usable, g_str_lookups (compat.hpp)
//       the dict-keys mark: exec step (dict_keys::init)
//   holder_type (compat.hpp)
//       the class whose instances' attribute dicts give RegExp_Predict's
//       record templates their shared key table on 3.10: module body, with the
//       templates
//   g_secret, g_seeded (host_hash.hpp)
//       the secret of the tables over host data: exec step, once per process
//       (handed to the engine too: scan/state.hpp)
//   g_layout_known, g_watcher, g_clock, g_namespaces, g_records (dict_watch.cpp)
//       the dict watcher, the check of the layout it relies on, the
//       namespaces it follows and the stamps it hands out: exec step (the
//       module's namespace there, re's when the body binds re), the stamps
//       bumped by the watcher's callback under the interpreter lock
//   g_namespace_hooks, g_record_hooks (dict_watch.cpp)
//       the functions the watcher calls when a followed dict changes or ends,
//       so that the caches give up what they hold of it: added at import, the
//       page index's when it is built (plain function pointers)
//   uq_path_counts, uq_path_names (path_counts.cpp)
//       the counts of the native paths taken and their names: bumped by the
//       calls (plain integers, read only by the tests)
//   g_set_aside, g_refs_set_aside (globals.cpp)
//       the last references the caches gave up, set aside by a call and
//       dropped when the call into the module returns (ref.hpp)
//   g_code_cache (traceback.cpp)
//       traceback code objects: the first failure that needs each entry (an
//       error path, not a call's answer)
//   g_found (globals.cpp)
//       a cache: what global lookups in the namespace found, each with the
//       namespace's stamp (dict_watch.hpp), a slot per name hash, replaced by
//       a lookup that ran no Python code; strong references to the values,
//       used only while the stamp is unchanged
#pragma once

#include "core/globals.hpp"

namespace core::state {

inline constexpr const char kModuleName[] = "utils_quenlark_v3_3";

extern PyObject* module;     // strong; null until the exec step starts, and after it fails
extern PyObject* dict;       // borrowed from module
extern PyObject* builtins;   // strong, the builtins module
extern PyObject* functions[kFunctionCount];                           // strong, bound at import
extern const FunctionSpec* function_specs[kFunctionCount];            // the frame's, beside functions[]
extern PyObject* imported_objects[static_cast<int>(Imported::Count)];  // strong

// Makes the integers 0 and 1. 0, or -1 with an exception set.
int make_small_ints();

// Drops what a failed exec step bound; the constants stay.
void clear_module_state() noexcept;

}  // namespace core::state
