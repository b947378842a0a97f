// How often each native path and each cache of one answered, for the test that
// checks that every one of them is taken for plain inputs on the interpreter it
// runs on (tests/test_native_paths.py): a path that silently stops running
// gives the right answers, only slower, and no other test would see it.
//
// The counts are plain integers bumped under the interpreter lock, one add per
// answer. They are not in the module's namespace: the test reads the exported
// symbols uq_path_counts and uq_path_names of the extension file through ctypes.
#pragma once

#include <cstdint>

#include "platform/compiler.hpp"

namespace core {

enum class Path : int {
  // Native paths, counted when they answer or fail with the statements' exception.
  replace_chars,
  re_sub,            // the re.sub of replace_chars' faithful path
  pattern_findall,   // a pattern global's findall by the engine (entities/finder.hpp)
  RegExp_Predict,
  calculate_score,
  normalize_turkish_characters,
  membership,        // is_city_in_illerList, is_city_in_ilcelerList
  name_list,         // read_iller_list, read_ilceler_list
  find_il_for_ilce,
  predict_cities,
  // The scan of the five patterns made by their automaton (scan/dfa.hpp), in
  // RegExp_Predict's native path and check_entity's re-extraction.
  automaton_scan,
  // Caches, counted when they answer.
  kept_global,       // a global lookup answered from what an earlier one found
  kept_weights,      // calculate_score's weights from the last reading
  kept_line_index,   // calculate_score's lines from the index of the last page
  kept_standard_sub, // re.sub found unchanged from the last full check
  kept_re_cache,     // one of re's caches found unchanged since its entries agreed
  Count
};

}  // namespace core

extern "C" {
UQ_EXPORT extern uint64_t uq_path_counts[static_cast<int>(core::Path::Count)];
// The names of the counts, in order, then a null entry.
UQ_EXPORT extern const char* const uq_path_names[static_cast<int>(core::Path::Count) + 1];
// How dict states are told apart in this process (core/dict_watch.hpp).
UQ_EXPORT const char* uq_dict_stamps(void);
// The interpreter's configuration as the module was compiled against it:
// pointer bytes, bits of an int digit, bytes of one (core::compat::kBuildFacts).
UQ_EXPORT extern const int uq_build_facts[3];
}

namespace core {

inline void count(Path p) noexcept { ++uq_path_counts[static_cast<int>(p)]; }

}  // namespace core
