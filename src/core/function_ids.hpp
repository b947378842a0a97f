// The eleven module functions by id, in binding order, the shape of a body, and
// what the frame says of each (FunctionSpec).
// A body gets its arguments already bound, in parameter order, as borrowed
// references, and returns a new reference or nullptr with an exception set. It
// adds no traceback entry of its own; the function object does that when the
// body fails.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>

namespace core {

enum class FuncId {
  replace_chars,
  check_entity,
  RegExp_Predict,
  calculate_score,
  find_il_for_ilce,
  read_iller_list,
  read_ilceler_list,
  normalize_turkish_characters,
  is_city_in_illerList,
  is_city_in_ilcelerList,
  predict_cities,
  Count
};

inline constexpr int kFunctionCount = static_cast<int>(FuncId::Count);

using Body = PyObject* (*)(PyObject* const* args);

// A module function as the frame defines it (module/function_table.cpp).
struct FunctionSpec {
  FuncId id;
  const char* name;
  const char* traceback_name;  // "utils_quenlark_v3_3.<name>"
  int nparams;
  std::array<const char*, 4> params;
  const char* local_names;  // space-separated, for the code object
  Body body;
};

}  // namespace core
