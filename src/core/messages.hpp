// Message formats of the module's own errors.
#pragma once

namespace core::msg {

// The arguments must follow the conversions in order and type, both counts as Py_ssize_t: "f",
// "exactly", 2, "s", 3 gives "f() takes exactly 2 positional arguments (3 given)"; an empty suffix
// gives the singular.
inline constexpr const char kTakesExactly[] =
    "%.200s() takes %.8s %zd positional argument%.1s (%zd given)";
inline constexpr const char kKeywordsMustBeStrings[] = "%.200s() keywords must be strings";
// %U consumes a Python str object, not a C string, so the keyword is passed as a PyObject*.
inline constexpr const char kMultipleValues[] = "%s() got multiple values for keyword argument '%U'";
inline constexpr const char kUnexpectedKeyword[] = "%s() got an unexpected keyword argument '%U'";
inline constexpr const char kTakesNoKeywords[] = "%.200s() takes no keyword arguments";
inline constexpr const char kTakesNoArguments[] = "%.200s() takes no arguments (%zd given)";
inline constexpr const char kNameNotDefined[] = "name '%U' is not defined";
inline constexpr const char kInterpreterChange[] =
    "Interpreter change detected - this module can only be loaded into one interpreter per process.";
// Spells out the same name as core::state::kModuleName, so a rename must change both.
inline constexpr const char kAlreadyImported[] =
    "Module 'utils_quenlark_v3_3' has already been imported. Re-initialisation is not supported.";
inline constexpr const char kVersionMismatch[] =
    "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d";
// %S applies str() to its object, so unlike %U it also accepts a non-str name.
inline constexpr const char kCannotImportName[] = "cannot import name %S";

}  // namespace core::msg
