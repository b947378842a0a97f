// The module's process-wide state: what it is, who fills it, when. Every
// variable of process-wide state (one at namespace scope named g_..., or a
// static or thread_local one inside a function) is named here;
// tests/test_source_rules.py checks that none goes unlisted.
//
// Everything here is made during the import (the create and exec steps, with
// the interpreter lock held) and read by the calls, but for the caches at the
// end, which hold plain values, addresses they only compare, and references of
// their own to what they read through (none keeps a borrowed pointer past the
// call that read it); no call builds a shared object lazily. A failed import drops what its body bound
// (clear_module_state) and keeps the constants; the next import builds
// nothing twice.
//
//   in core/
//     module, dict, builtins       the module, its namespace, the builtins:
//                                  exec step, before the body runs (this header)
//     functions[], function_specs[]
//                                  the eleven function objects and what the
//                                  frame says of each: module body
//     imported_objects[]           re, pandas and the five patterns as the body
//                                  bound them (patterns only when they are the
//                                  standard library's): module body
//     g_small_ints                 the integers 0 and 1: exec step (globals.cpp)
//     g_names                      interned names (every Name, s_... and
//                                  keys::...): exec step, before the body
//                                  (names.cpp)
//     g_usable, g_str_lookups      the dict-keys mark: exec step (compat.hpp,
//                                  dict_keys::init)
//     holder_type                  the class whose instances' attribute dicts
//                                  give RegExp_Predict's record templates their
//                                  shared key table on 3.10: module body, with
//                                  the templates (compat.hpp)
//     g_secret, g_seeded           the secret of the tables over host data:
//                                  exec step, once per process (host_hash.hpp;
//                                  handed to the engine too, scan/ below)
//     g_layout_known, g_watcher,   the dict watcher, the check of the layout it
//     g_clock, g_namespaces,       relies on, the namespaces it follows and the
//     g_records                    stamps it hands out: exec step (dict_watch.cpp;
//                                  the module's namespace there, re's when the
//                                  body binds re), the stamps bumped by the
//                                  watcher's callback under the interpreter lock
//     g_namespace_hooks,           the functions the watcher calls when a
//     g_record_hooks               followed dict changes or ends, so that the
//                                  caches give up what they hold of it: added
//                                  at import, the page index's when it is
//                                  built (plain function pointers; dict_watch.cpp)
//     uq_path_counts,              the counts of the native paths taken and their
//     uq_path_names                names: bumped by the calls (path_counts.hpp;
//                                  plain integers, read only by the tests)
//     g_set_aside,                 the last references the caches gave up, set
//     g_refs_set_aside             aside by a call and dropped when the call into
//                                  the module returns (globals.cpp, ref.hpp)
//     g_code_cache                 traceback code objects: the first failure
//                                  that needs each entry (traceback.cpp; an
//                                  error path, not a call's answer)
//   in module/
//     g_interpreter_id             create step (create_exec.cpp; g_slots and
//                                  g_module_def are the module's definition)
//     g_param_names, g_codes       parameter names and code objects, and the
//                                  function type: exec step (bind_args.cpp,
//                                  module_body.cpp, function_object.cpp)
//     g_integer_settings           the settings' names: constants (settings.cpp)
//   in entities/
//     g_row_names                  the pattern rows' global names and labels:
//                                  interned names, as above (pattern_names.cpp)
//     g_engine                     the text engine of the five pattern texts
//                                  (scan::Engine: programs, automaton, class
//                                  tables): module body, right after the
//                                  patterns are bound, once a process; null and
//                                  the native paths off where it cannot be
//                                  built; read only after; nothing of it is
//                                  left for a scan to fill, so no fork can
//                                  catch it half built (pattern_names.cpp)
//     g_recorded, g_unchanged,     the standard re's sub, compile and compile
//     g_reads                      hook, the two clean-up classes compiled
//                                  past re's cache, and what re.sub's code
//                                  reads besides (names, builtins, the stamps
//                                  of its classes): module body, once re is
//                                  bound (standard_re.cpp)
//     g_six_key_templates,         the templates of the records: of
//     g_extracted_templates        check_entity and replace_chars, and of
//                                  RegExp_Predict by pattern: module body, with
//                                  the patterns (entities/records.cpp)
//     g_tail                       the clean-up's slice: module body, right
//                                  after the patterns are bound
//                                  (entities/prepare.hpp)
//   in scan/, keyed by entities/prepare.hpp, as above
//     g_hash_key, g_hash_keyed     the secret the placement's tables are keyed
//                                  by, handed over by entities/prepare.hpp
//                                  (hash_table.hpp)
//   in places/
//     g_types                      the pandas and numpy types the native reads
//                                  of the table accept: module body, after
//                                  pandas is bound (places/prepare.hpp; left
//                                  empty, and the native paths off, when pandas
//                                  lacks them)
//   caches, filled by the calls
//     g_found                      what global lookups in the namespace found,
//                                  each with the namespace's stamp
//                                  (core/globals.cpp, dict_watch.hpp): a slot per name hash,
//                                  replaced by a lookup that ran no Python
//                                  code; strong references to the values, used
//                                  only while the stamp is unchanged
//     g_cache_seen,                what the calls found of re's caches, with
//     g_cache_bindings             their stamps: replaced by a call that read
//                                  them without running Python code; the
//                                  bindings hold the caches
//                                  (entities/standard_re.cpp)
//     g_snapshot                   the snapshot of the table's folded names:
//                                  replaced whole, in one step, by the call that
//                                  finds the table changed (places/table.cpp)
//     g_quiet                      where each column's cells were found in the
//                                  frame's blocks: replaced whole by the lookup
//                                  that read the column by df[name], used only
//                                  while every object is the same (places/table.cpp)
//     kept                         the last reading of the weights with the
//                                  namespace stamp it was made at: replaced
//                                  whole, in one step, by the call that finds it
//                                  stale (scoring/calculate_score.cpp; runs no
//                                  Python code meanwhile)
//     g_line_index                 the index of the last page of line records
//                                  walked: the records' addresses and stamps
//                                  (dict_watch.hpp) and the last record of
//                                  each line number (the boxes are looked up
//                                  again at each call); rebuilt by the
//                                  call that finds the page differs, without
//                                  running Python code; holds no reference
//                                  (scoring/calculate_score.cpp)
//     mine                         each thread's token buffers, plain C++
//                                  values lent to one call at a time
//                                  (entities/token_scan.cpp)
//     scratch, occurrences         each thread's placement buffers and tables,
//                                  plain C++ values used by one placement at a
//                                  time (placement runs no Python code), those
//                                  of more than 1 MB given back at its end
//                                  (scan/place_split.cpp, scan/placement.cpp:
//                                  found once a placement, thread_scratch)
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
