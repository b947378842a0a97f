// The module's functions in binding order, with their parameters and bodies.
#pragma once

#include <array>

#include "core/function_ids.hpp"

namespace frame {

struct FunctionSpec {
  core::FuncId id;
  const char* name;
  const char* traceback_name;  // "utils_quenlark_v3_3.<name>"
  int nparams;
  std::array<const char*, 4> params;
  const char* local_names;  // space-separated, for the code object
  core::Body body;
};

// In binding order.
extern const FunctionSpec kFunctions[core::kFunctionCount];


}  // namespace frame
