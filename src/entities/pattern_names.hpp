// The interned module-global name and label of each pattern row
// (entities/patterns.hpp), for the body that binds the patterns and the
// functions that look them up or label records with them.
#pragma once

#include "core/globals.hpp"
#include "core/names.hpp"
#include "entities/patterns.hpp"

namespace entities::patterns {

struct RowNames {
  core::Name global;
  core::Name label;
};

// By pattern; interned with every other name in the exec step.
extern RowNames g_row_names[kPatternCount];

inline const RowNames& names(Pattern p) noexcept { return g_row_names[static_cast<int>(p)]; }

// The guards of the native paths that stand the engine in for a pattern
// global: the engine took the five texts, and the global is still (or
// `value`, which a lookup of the statements just found under it, is) the
// standard compiled pattern the import bound (core::still_bound,
// core::is_bound).
inline bool still_standard(Pattern p) noexcept {
  return scan::compiled() && core::still_bound(names(p).global, row(p).slot);
}
inline bool is_standard(Pattern p, PyObject* value) noexcept {
  return scan::compiled() && core::is_bound(value, row(p).slot);
}

}  // namespace entities::patterns
