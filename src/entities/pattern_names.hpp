// The interned module-global name and label of each pattern row
// (entities/patterns.hpp), for the body that binds the patterns and the
// functions that look them up or label records with them.
#pragma once

#include "core/names.hpp"
#include "entities/patterns.hpp"

namespace entities::patterns {

struct RowNames {
  core::Name global;
  core::Name label;
};

// By pattern; interned with every other name in the exec step.
extern RowNames g_row_names[matcher::kPatternCount];

inline const RowNames& names(matcher::Pattern p) noexcept { return g_row_names[static_cast<int>(p)]; }

}  // namespace entities::patterns
