// The weights of the pair score: the globals that choose a set
// (`multiplier_threshold`) and the four of each set, by name for the faithful
// path, and as machine ints for the native path, whose last reading is kept
// with the namespace's stamp (weights.cpp).
#pragma once

#include "core/names.hpp"
#include "scoring/machine_int.hpp"

namespace scoring {

inline core::Name s_multiplier_threshold{"multiplier_threshold"};

struct WeightNames {
  core::Name line_multiplier;
  core::Name line_exponent;
  core::Name bbox_multiplier;
  core::Name char_multiplier;
};
inline WeightNames s_set1{core::Name("line_score_multiplier_1"), core::Name("line_score_exponent_1"),
                          core::Name("bbox_score_multiplier_1"), core::Name("char_score_multiplier_1")};
inline WeightNames s_set2{core::Name("line_score_multiplier_2"), core::Name("line_score_exponent_2"),
                          core::Name("bbox_score_multiplier_2"), core::Name("char_score_multiplier_2")};

enum WeightSet { kSet1, kSet2, kSetCount };
enum Weight { kLineMultiplier, kLineExponent, kBboxMultiplier, kCharMultiplier, kWeightCount };

// The weights as machine ints, with whether each is an exact int of the
// namespace that fits.
struct Weights {
  i64 threshold;
  i64 values[kSetCount][kWeightCount];
  bool threshold_ok;
  bool ok[kSetCount][kWeightCount];
};

// The current weights of a namespace whose lookups run no Python code (exact
// str keys only), copied into `w`. Runs no Python code.
void current_weights(PyObject* ns, Weights& w);

}  // namespace scoring
