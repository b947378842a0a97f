// The module's functions in binding order, with their parameters and bodies.
#pragma once

#include "core/function_ids.hpp"

namespace frame {

using core::FunctionSpec;

// In binding order.
extern const FunctionSpec kFunctions[core::kFunctionCount];


}  // namespace frame
