// The counts of core/path_counts.hpp.
#include "core/path_counts.hpp"

#include "core/compat.hpp"
#include "core/dict_watch.hpp"

extern "C" {
// Slots follow the order of core::Path, so automaton_scan is slot 10 here and in the names below.
uint64_t uq_path_counts[static_cast<int>(core::Path::Count)] = {};
// A missing name still compiles: later names shift down a slot and the tail fills with nulls,
// ending a reader's walk early.
const char* const uq_path_names[static_cast<int>(core::Path::Count) + 1] = {
    "replace_chars", "re_sub", "pattern_findall", "RegExp_Predict", "calculate_score",
    "normalize_turkish_characters", "membership", "name_list", "find_il_for_ilce", "predict_cities",
    "automaton_scan",
    "kept_global", "kept_weights", "kept_line_index", "kept_standard_sub", "kept_re_cache", nullptr};
const char* uq_dict_stamps(void) { return core::dict_watch::mechanism(); }
// Copied element by element, since an array cannot initialise another.
const int uq_build_facts[3] = {core::compat::kBuildFacts[0], core::compat::kBuildFacts[1],
                               core::compat::kBuildFacts[2]};
}
