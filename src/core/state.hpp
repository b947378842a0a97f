// The module's process-wide state: what it is, who fills it, when.
//
// Everything here is made during the import (the create and exec steps, with
// the interpreter lock held) and read by the calls; no call builds any of it
// lazily. A failed import drops what its body bound (clear_module_state) and
// keeps the constants; the next import builds nothing twice.
//
//   in core/ (this header)
//     module, dict, builtins       the module, its namespace, the builtins:
//                                  exec step, before the body runs
//     functions[]                  the eleven function objects: module body
//     imported_objects[]           re, pandas and the five patterns as the body
//                                  bound them (patterns only when they are the
//                                  standard library's): module body
//     small ints 0 and 1           exec step (globals.cpp)
//     interned names (Name)        exec step, before the body (names.cpp)
//     the dict-keys mark           exec step (compat.hpp, dict_keys::init)
//   in module/
//     interpreter id               create step (create_exec.cpp)
//     parameter names, code objects, the function type
//                                  exec step (bind_args.cpp, body.cpp,
//                                  function_object.cpp)
//     traceback code objects       the first failure that needs each entry
//                                  (traceback.cpp; an error path, not a call's
//                                  answer)
//   in entities/
//     the pattern rows' global names and labels (pattern_names.cpp): interned
//     names, as above
//     the standard re's sub and compile hook: module body, once re is bound
//     (standard_re.cpp)
//     the record templates of RegExp_Predict, the clean-up's slice: module
//     body, right after the patterns are bound (entities/prepare.hpp)
//     each thread's token buffers (token_scan.cpp: thread_local, plain C++
//     values, lent to one call at a time)
//   in scan/
//     the five programs and their start classes (matcher.cpp,
//     backtrack.cpp), the five patterns' automaton (dfa.cpp, built from the
//     programs): compiled by entities/prepare.hpp, as above
//     caches of plain C++ values, no Python objects, filled by the calls: the
//     word-character answers above U+00FF (program.hpp: atomic slots, each
//     only ever set to the one answer), each thread's backtracking stack
//     (backtrack.cpp: thread_local, grown as needed), the class of every
//     character below U+10000 (dfa.cpp: filled once, by the first scan of a
//     str wider than one byte)
//   in places/
//     the pandas and numpy types the native reads of the table accept: module
//     body, after pandas is bound (places/prepare.hpp; left empty, and the
//     native paths off, when pandas lacks them); the snapshot of the table's
//     folded names: replaced whole, in one step, by the call that finds the
//     table changed (places/table.cpp)
//   in core/, filled by the calls
//     what global lookups in the namespace found, each with the namespace's
//     version tag (globals.cpp): a slot per name hash, replaced whole by a
//     lookup that ran no Python code; borrowed values, used only while the tag
//     is unchanged (the namespace then still holds them)
//   in scoring/
//     the last reading of the weights with the namespace version it was made
//     at: replaced whole, in one step, by the call that finds it stale
//     (calculate_score.cpp; runs no Python code meanwhile)
//     the index of the last page of line records walked: the records'
//     addresses and version tags, their boxes (borrowed) and the last record
//     of each line number; rebuilt by the call that finds the page differs,
//     without running Python code; holds no reference (calculate_score.cpp)
#pragma once

#include "core/globals.hpp"

namespace core::state {

inline constexpr const char kModuleName[] = "utils_quenlark_v3_3";

extern PyObject* module;     // strong; null until the exec step starts, and after it fails
extern PyObject* dict;       // borrowed from module
extern PyObject* builtins;   // strong, the builtins module
extern PyObject* functions[kFunctionCount];                           // strong, bound at import
extern PyObject* imported_objects[static_cast<int>(Imported::Count)];  // strong

// Makes the integers 0 and 1. 0, or -1 with an exception set.
int make_small_ints();

// Drops what a failed exec step bound; the constants stay.
void clear_module_state() noexcept;

}  // namespace core::state
