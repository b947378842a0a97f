// The weights of the pair score as the native path reads them (weights.hpp).
#include "scoring/weights.hpp"

#include "core/dict_watch.hpp"
#include "core/path_counts.hpp"

#include <cstdint>

namespace scoring {
namespace {

const WeightNames* const kSets[kSetCount] = {&s_set1, &s_set2};

// Reads the weights from a namespace whose lookups run no Python code.
void read_weights(PyObject* ns, Weights& w) {
  auto read = [ns](PyObject* name, i64& v) {
    PyObject* o = PyDict_GetItemWithError(ns, name);  // cannot fail: exact str keys only
    return o != nullptr && as_i64(o, v);
  };
  w.threshold_ok = read(s_multiplier_threshold, w.threshold);
  for (int k = 0; k < kSetCount; ++k) {
    const WeightNames& n = *kSets[k];
    PyObject* names[kWeightCount] = {n.line_multiplier, n.line_exponent, n.bbox_multiplier,
                                     n.char_multiplier};
    for (int j = 0; j < kWeightCount; ++j) w.ok[k][j] = read(names[j], w.values[k][j]);
  }
}

}  // namespace

// Where the namespace has a stamp (any rebinding, addition or deletion gives
// it a new, never reused value; core/dict_watch.hpp) the last reading is kept
// with the stamp it was made at. The whole of this runs no Python code and
// gives up the interpreter lock nowhere, so the kept reading is replaced in one
// step, never seen half made.
void current_weights(PyObject* ns, Weights& w) {
  struct Kept {
    PyObject* ns = nullptr;
    uint64_t tag = 0;
    Weights weights{};
  };
  static Kept kept;
  const uint64_t tag = core::dict_watch::namespace_stamp(ns);
  if (tag == 0) {
    read_weights(ns, w);
    return;
  }
  if (kept.ns != ns || kept.tag != tag) {
    Kept fresh;
    fresh.ns = ns;
    fresh.tag = tag;
    read_weights(ns, fresh.weights);
    kept = fresh;
  } else {
    core::count(core::Path::kept_weights);
  }
  w = kept.weights;
}

}  // namespace scoring
