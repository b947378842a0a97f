// What the entity functions keep from one call to the next, built once at
// import right after the five patterns are bound, so that no call builds or
// fills a shared object that a nested call could meet half made.
//
// The process-wide state of entities/ is listed in entities/state.hpp.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <new>

#include "core/host_hash.hpp"
#include "entities/pattern_names.hpp"
#include "scan/placement.hpp"

namespace entities {

// The constant slice of the clean-up. 0, or -1 with an exception set.
int prepare_replace_chars();
// The templates of the records (entities/records.cpp). 0, or -1 with an
// exception set.
int prepare_records();

// The engine of the five pattern texts (the native paths stay off if it
// cannot be built), then the two above. 0, or -1 with an exception set.
inline int prepare() {
  try {
    // the tables over token texts keyed by the secret of the module's tables
    scan::key_hashes(core::host_hash::g_secret.multiplier, core::host_hash::g_secret.offset);
    patterns::build_engine();
  } catch (const std::bad_alloc&) {
    // A degrading catch (core/cpp_exceptions.hpp lists them): no memory for
    // the engine, the faithful paths serve every call.
  }
  if (prepare_records() < 0 || prepare_replace_chars() < 0) return -1;
  return 0;
}

}  // namespace entities
