// Process-wide state of the module frame, shared by the frame's own files.
#pragma once

#include "frame.hpp"

namespace frame::state {

inline constexpr const char kModuleName[] = "utils_quenlark_v3_3";

extern PyObject* module;     // strong; null until the exec step starts, and after it fails
extern PyObject* dict;       // borrowed from module
extern PyObject* builtins;   // strong, the builtins module
extern PyObject* functions[static_cast<int>(FuncId::Count)];  // strong, bound at import
extern PyObject* imported_objects[static_cast<int>(Imported::Count)];  // strong

// Makes the integers 0 and 1. 0, or -1 with an exception set.
int make_small_ints();

// Drops what a failed exec step bound; the constants stay.
void clear_module_state() noexcept;

}  // namespace frame::state
