// calculate_score(ent1, ent2, lines_dict, len_ip_addresses)
// Layout distance of two entity records on the recognised page: weighted line,
// line-box and character distances, with the weight set chosen by the host's
// count against the threshold.
//
// Native path when the records, the line records (an exact list or tuple of
// exact dicts) and the namespace hold exact str keys only (so that no lookup
// runs Python code), the values read are exact ints (box corners also floats)
// and the arithmetic fits a machine word (machine_int.hpp). The two line
// records are found through the index of the last page walked
// (line_index.hpp), the weights from their last reading (weights.hpp).
#include "core/compat.hpp"
#include "core/globals.hpp"
#include "core/items.hpp"
#include "core/paths.hpp"
#include "scoring/line_index.hpp"
#include "scoring/machine_int.hpp"
#include "scoring/operations.hpp"
#include "scoring/walks.hpp"
#include "scoring/weights.hpp"

#include <cmath>

namespace scoring {
namespace {

using core::Name;
using core::Ref;

Name s_line("line");
Name s_start("start");

core::Native native(PyObject* const* argv, Ref& out);
PyObject* faithful(PyObject* const* argv);

}  // namespace

PyObject* calculate_score(PyObject* const* argv) {
  Ref out;
  return core::answer(core::Path::calculate_score, native(argv, out), out, [&] { return faithful(argv); });
}

namespace {

core::Native native(PyObject* const* argv, Ref& out) {
  PyObject* ent1 = argv[0];
  PyObject* ent2 = argv[1];
  PyObject* lines = argv[2];
  PyObject* ns = core::module_dict();
  if (ns == nullptr || !PyDict_CheckExact(ent1) || !PyDict_CheckExact(ent2) ||
      !core::dict_keys::str_keys_only(ent1) || !core::dict_keys::str_keys_only(ent2) ||
      !core::dict_keys::str_keys_only(ns)) {
    return core::Native::Declined;
  }
  // Every read below is borrowed: no Python code runs before the result is made.
  PyObject* o_line1 = PyDict_GetItemWithError(ent1, s_line);  // cannot fail: exact str keys only
  PyObject* o_line2 = PyDict_GetItemWithError(ent2, s_line);
  i64 line1, line2;
  if (o_line1 == nullptr || o_line2 == nullptr || !as_i64(o_line1, line1) ||
      !as_i64(o_line2, line2)) {
    return core::Native::Declined;
  }

  PyObject* corner1 = core::small_int(0);
  PyObject* corner2 = core::small_int(0);
  Py_ssize_t n;
  PyObject* const* items;
  if (PyList_CheckExact(lines)) {
    n = PyList_GET_SIZE(lines);
    items = reinterpret_cast<PyListObject*>(lines)->ob_item;
  } else if (PyTuple_CheckExact(lines)) {
    n = PyTuple_GET_SIZE(lines);
    items = reinterpret_cast<PyTupleObject*>(lines)->ob_item;
  } else {
    return core::Native::Declined;
  }
  Weights w;
  current_weights(ns, w);
  i64 count;
  if (!w.threshold_ok || !as_i64(argv[3], count)) return core::Native::Declined;
  const int set = count < w.threshold ? kSet2 : kSet1;
  for (bool ok : w.ok[set]) {
    if (!ok) return core::Native::Declined;
  }
  const i64* weight = w.values[set];
  PyObject* o_start1 = PyDict_GetItemWithError(ent1, s_start);
  PyObject* o_start2 = PyDict_GetItemWithError(ent2, s_start);
  i64 start1, start2;
  if (o_start1 == nullptr || o_start2 == nullptr || !as_i64(o_start1, start1) ||
      !as_i64(o_start2, start2)) {
    return core::Native::Declined;
  }
  i64 line_dist, weighted, line_score, char_dist, char_score, partial;
  if (!abs_diff_ok(line1, line2, line_dist) ||
      !mul_ok(weight[kLineMultiplier], line_dist, weighted) ||
      !power_ok(weighted, weight[kLineExponent], line_score) ||
      !abs_diff_ok(start1, start2, char_dist) ||
      !mul_ok(weight[kCharMultiplier], char_dist, char_score) ||
      !add_ok(line_score, char_score, partial)) {
    return core::Native::Declined;
  }
  // The records last: a score that declines on its other parts reads none of them.
  if (!find_corners(items, n, line1, line2, corner1, corner2)) return core::Native::Declined;
  i64 a, b;
  if (as_i64(corner1, a) && as_i64(corner2, b)) {
    i64 bbox_dist, bbox_score, score;
    if (!abs_diff_ok(a, b, bbox_dist) || !mul_ok(weight[kBboxMultiplier], bbox_dist, bbox_score) ||
        !add_ok(partial, bbox_score, score)) {
      return core::Native::Declined;
    }
    out = Ref::steal(PyLong_FromLongLong(score));
  } else {
    double d1, d2;
    if (!as_double(corner1, d1) || !as_double(corner2, d2)) return core::Native::Declined;
    const double bbox_score = static_cast<double>(weight[kBboxMultiplier]) * std::fabs(d1 - d2);
    out = Ref::steal(PyFloat_FromDouble(static_cast<double>(partial) + bbox_score));
  }
  return out ? core::Native::Done : core::Native::Error;
}

PyObject* faithful(PyObject* const* argv) {
  // The arguments are borrowed from the caller, which keeps them alive for the
  // call. A lookup may run Python code (a key with a colliding hash and an
  // `__eq__` of its own) that changes or frees anything: every value kept is a
  // strong reference.
  PyObject* ent1 = argv[0];
  PyObject* ent2 = argv[1];
  PyObject* lines = argv[2];
  PyObject* count = argv[3];

  Ref line1 = Ref::steal(core::get_item(ent1, s_line));
  if (!line1) return nullptr;
  Ref line2 = Ref::steal(core::get_item(ent2, s_line));
  if (!line2) return nullptr;
  Ref corner1 = Ref::borrow(core::small_int(0));
  Ref corner2 = Ref::borrow(core::small_int(0));
  if (!walk(lines, Line(line1.get()), Line(line2.get()), corner1, corner2)) return nullptr;

  Ref threshold = Ref::steal(core::lookup_global(s_multiplier_threshold));
  if (!threshold) return nullptr;
  const int use_set2 = compare(count, threshold.get(), Py_LT);
  if (use_set2 < 0) return nullptr;
  const WeightNames& set = use_set2 ? s_set2 : s_set1;

  // "line" and "start" are read again here, after the walk, as the statements do.
  Ref weighted_line = Ref::steal(weighted_entity_distance(set.line_multiplier, ent1, ent2, s_line));
  if (!weighted_line) return nullptr;
  Ref exponent = Ref::steal(core::lookup_global(set.line_exponent));
  if (!exponent) return nullptr;
  Ref line_score = Ref::steal(power(weighted_line.get(), exponent.get()));
  if (!line_score) return nullptr;
  Ref bbox_mul = Ref::steal(core::lookup_global(set.bbox_multiplier));
  if (!bbox_mul) return nullptr;
  Ref bbox_score = Ref::steal(weighted_distance(bbox_mul.get(), corner1.get(), corner2.get()));
  if (!bbox_score) return nullptr;
  Ref char_score = Ref::steal(weighted_entity_distance(set.char_multiplier, ent1, ent2, s_start));
  if (!char_score) return nullptr;

  Ref partial = Ref::steal(add(line_score.get(), char_score.get()));
  if (!partial) return nullptr;
  return add(partial.get(), bbox_score.get());
}

}  // namespace
}  // namespace scoring
