// The process-wide state of module/ (what holds for all the module's state,
// and how the lists are checked: core/state.hpp).
//
//   g_interpreter_id (create_exec.cpp)
//       the interpreter that imported the module: create step
//   g_slots, g_module_def (create_exec.cpp)
//       the module's definition: constants
//   g_param_names (bind_args.cpp)
//       the functions' parameter names: exec step
//   g_codes (module_body.cpp)
//       the functions' code objects: exec step
//   FunctionType, function_getset, function_methods (function_object.cpp)
//       the type of the module's function objects: exec step (readied once)
//   g_integer_settings (settings.cpp)
//       the settings' names: constants
#pragma once
