// The process-wide state of entities/ (what holds for all the module's state,
// and how the lists are checked: core/state.hpp).
//
//   g_row_names (pattern_names.cpp)
//       the pattern rows' global names and labels: interned names, as every
//       core::Name (core/state.hpp: g_names)
//   g_engine (pattern_names.cpp)
//       the text engine of the five pattern texts (scan::Engine: programs,
//       automaton, class tables): module body, right after the patterns are
//       bound, once a process; null, and the native paths off, where it
//       cannot be built; read only after, and nothing of it is left for a
//       scan to fill, so no fork can catch it half built
//   g_recorded, g_unchanged, g_reads (standard_re.cpp)
//       the standard re's sub, compile and compile hook, the two clean-up
//       classes compiled past re's cache, and what re.sub's code reads besides
//       (names, builtins, the stamps of its classes): module body, once re is
//       bound
//   g_six_key_templates, g_extracted_templates (records.cpp)
//       the templates of the records: of check_entity and replace_chars, and
//       of RegExp_Predict by pattern: module body, with the patterns
//   g_tail (replace_chars.cpp)
//       the clean-up's slice 1:, as above
//   g_cache_seen, g_cache_bindings (standard_re.cpp)
//       a cache: what the calls found of re's caches, with their stamps,
//       replaced by a call that read them without running Python code; the
//       bindings hold the caches
//   mine (token_scan.cpp)
//       each thread's token buffers, plain C++ values lent to one call at a
//       time
//
// The five pattern globals' kept objects are core's (core/globals.hpp:
// Imported, filled by the module body); the engine is a value of scan's kind
// that this layer owns (g_engine above).
#pragma once
