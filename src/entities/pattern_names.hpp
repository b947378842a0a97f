// The interned module-global name and label of each pattern row
// (entities/patterns.hpp), for the body that binds the patterns and the
// functions that look them up or label records with them.
#pragma once

#include "core/globals.hpp"
#include "core/names.hpp"
#include "entities/patterns.hpp"
#include "scan/matcher.hpp"

namespace entities::patterns {

struct RowNames {
  core::Name global;
  core::Name label;
};

// By pattern; interned with every other name in the exec step.
extern RowNames g_row_names[kPatternCount];

inline const RowNames& names(Pattern p) noexcept { return g_row_names[static_cast<int>(p)]; }

// The engine of the five texts, pattern i being kRows[i]'s, built once at
// import (build_engine, from entities::prepare) and read only after; null
// where it could not be built: then no native path stands it in for a
// pattern, and the patterns' own findall serves every call.
extern std::unique_ptr<const scan::Engine> g_engine;
inline const scan::Engine& engine() noexcept { return *g_engine; }
// Builds g_engine unless it is built; leaves it null where a text does not
// compile, the automaton declines them or a text's groups are not its row's.
// May throw std::bad_alloc.
void build_engine();

// The guards of the native paths that stand the engine in for a pattern
// global: the engine was built, and the global is still (or `value`, which a
// lookup of the statements just found under it, is) the standard compiled
// pattern the import bound (core::still_bound, core::is_bound).
inline bool still_standard(Pattern p) noexcept {
  return g_engine != nullptr && core::still_bound(names(p).global, row(p).slot);
}
inline bool is_standard(Pattern p, PyObject* value) noexcept {
  return g_engine != nullptr && core::is_bound(value, row(p).slot);
}

}  // namespace entities::patterns
