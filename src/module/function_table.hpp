// The module's functions in binding order, with their parameters and bodies.
#pragma once

#include <array>

#include "functions.hpp"

namespace frame {

struct FunctionSpec {
  FuncId id;
  const char* name;
  const char* traceback_name;  // "utils_quenlark_v3_3.<name>"
  int nparams;
  std::array<const char*, 4> params;
  const char* local_names;  // space-separated, for the code object
  Body body;
};

inline constexpr int kFunctionCount = static_cast<int>(FuncId::Count);

// In binding order.
extern const FunctionSpec kFunctions[kFunctionCount];


}  // namespace frame
