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
  Body body;
};

inline constexpr int kFunctionCount = static_cast<int>(FuncId::Count);

// In binding order.
extern const FunctionSpec kFunctions[kFunctionCount];

// Source text whose compilation gives each function its introspection code object
// (parameters and local names).
extern const char kCodeSource[];

}  // namespace frame
