// calculate_score(ent1, ent2, lines_dict, len_ip_addresses)
// Layout distance of two entity records on the recognised page: weighted line,
// line-box and character distances, with the weight set chosen by the host's
// count against the threshold.
#include "module/frame.hpp"

#if PY_VERSION_HEX < 0x030B0000
#include <longintrepr.h>  // the digits of an int, for the inline read of small values
#endif

#include <cmath>
#include <climits>
#include <cstdint>

namespace scoring {
namespace {

using frame::Name;
using frame::Ref;

Name s_line("line");
Name s_start("start");
Name s_get("get");
Name s_line_num("line_num");
Name s_bbox("bbox");
Name s_multiplier_threshold("multiplier_threshold");

struct WeightNames {
  Name line_multiplier;
  Name line_exponent;
  Name bbox_multiplier;
  Name char_multiplier;
};
WeightNames s_set1{Name("line_score_multiplier_1"), Name("line_score_exponent_1"),
                   Name("bbox_score_multiplier_1"), Name("char_score_multiplier_1")};
WeightNames s_set2{Name("line_score_multiplier_2"), Name("line_score_exponent_2"),
                   Name("bbox_score_multiplier_2"), Name("char_score_multiplier_2")};

enum class Fast { Done, Declined, Error };

// ---------------------------------------------------------------------------
// Native path: exact dicts, exact ints that fit a machine word, boxes of exact
// ints or floats, exact int weights. Every step before the result is free of
// side effects, so declining at any point and starting the Python-level steps
// from the beginning gives the same outcome.

using i64 = long long;

// Checked machine arithmetic: false when the exact result does not fit.
bool add_ok(i64 a, i64 b, i64& r) {
#if defined(__GNUC__) || defined(__clang__)
  return !__builtin_add_overflow(a, b, &r);
#else
  if ((b > 0 && a > LLONG_MAX - b) || (b < 0 && a < LLONG_MIN - b)) return false;
  r = a + b;
  return true;
#endif
}

bool sub_ok(i64 a, i64 b, i64& r) {
#if defined(__GNUC__) || defined(__clang__)
  return !__builtin_sub_overflow(a, b, &r);
#else
  if ((b < 0 && a > LLONG_MAX + b) || (b > 0 && a < LLONG_MIN + b)) return false;
  r = a - b;
  return true;
#endif
}

bool mul_ok(i64 a, i64 b, i64& r) {
#if defined(__GNUC__) || defined(__clang__)
  return !__builtin_mul_overflow(a, b, &r);
#else
  if (a > 0) {
    if (b > 0 ? a > LLONG_MAX / b : b < LLONG_MIN / a) return false;
  } else if (a < 0) {
    if (b > 0 ? a < LLONG_MIN / b : b < LLONG_MAX / a) return false;
  }
  r = a * b;
  return true;
#endif
}

// The value of an int held in a single digit, read inline; false for a larger one.
inline bool compact_value(PyObject* o, i64& out) {
#if PY_VERSION_HEX >= 0x030C0000
  if (!PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(o))) return false;
  out = static_cast<i64>(PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(o)));
  return true;
#else
  const Py_ssize_t size = Py_SIZE(o);
  if (size > 1 || size < -1) return false;
  out = static_cast<i64>(size) * static_cast<i64>(reinterpret_cast<PyLongObject*>(o)->ob_digit[0]);
  return true;
#endif
}

// An exact int that fits; false for anything else (declines).
bool as_i64(PyObject* o, i64& out) {
  if (!PyLong_CheckExact(o)) return false;
  if (compact_value(o, out)) return true;
  int overflow = 0;
  out = PyLong_AsLongLongAndOverflow(o, &overflow);
  if (overflow != 0) return false;
  if (out == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return false;
  }
  return true;
}

// A box coordinate or the starting 0: an exact int that fits, or an exact float.
struct Number {
  bool is_float = false;
  i64 i = 0;
  double d = 0.0;
};

bool as_number(PyObject* o, Number& out) {
  if (PyFloat_CheckExact(o)) {
    out.is_float = true;
    out.d = PyFloat_AS_DOUBLE(o);
    return true;
  }
  out.is_float = false;
  return as_i64(o, out.i);
}

// `value` of an exact dict's key in an exact dict, as `get` gives it: borrowed,
// or nullptr for a missing key (None) with no exception; false on failure.
bool dict_get(PyObject* d, PyObject* key, PyObject*& value) {
  value = PyDict_GetItemWithError(d, key);
  if (value == nullptr && PyErr_Occurred()) return false;
  return true;
}

// The value of a line record's "line_num" as `get` gives it, for the tests
// `== line_1` and `== line_2` against two machine ints.
enum class LineNum { None, Value, OutOfRange, Other };

inline LineNum line_num_value(PyObject* line_num, i64& v) {
  if (line_num == nullptr || line_num == Py_None) return LineNum::None;  // None equals no int
  if (!PyLong_CheckExact(line_num)) return LineNum::Other;
  if (compact_value(line_num, v)) return LineNum::Value;
  int overflow = 0;
  v = PyLong_AsLongLongAndOverflow(line_num, &overflow);
  if (overflow != 0) return LineNum::OutOfRange;  // unequal to both machine-int lines
  if (v == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return LineNum::Other;
  }
  return LineNum::Value;
}

// `item.get("bbox")[1]` for an exact list or tuple of at least two elements.
bool corner_of(PyObject* item, Number& out) {
  PyObject* bbox = nullptr;
  if (!dict_get(item, s_bbox, bbox) || bbox == nullptr) return false;
  PyObject* corner;
  if (PyList_CheckExact(bbox)) {
    if (PyList_GET_SIZE(bbox) < 2) return false;
    corner = PyList_GET_ITEM(bbox, 1);
  } else if (PyTuple_CheckExact(bbox)) {
    if (PyTuple_GET_SIZE(bbox) < 2) return false;
    corner = PyTuple_GET_ITEM(bbox, 1);
  } else {
    return false;
  }
  return as_number(corner, out);
}

// An exact int weight of the module namespace that fits a machine word.
bool weight_now(PyObject* name, i64& out) {
  PyObject* dict = frame::module_dict();
  if (dict == nullptr) return false;
  PyObject* v = PyDict_GetItemWithError(dict, name);
  if (v == nullptr) {
    PyErr_Clear();
    return false;
  }
  return as_i64(v, out);
}

// The nine weights as machine ints, each with whether it is usable here (an
// exact int of the namespace that fits). Where the namespace dict carries a
// version tag, the values are kept while the tag is unchanged: any rebinding,
// addition or deletion in the namespace changes it.
struct Weights {
  i64 threshold;
  i64 values[2][4];  // [set 1, set 2][line mul, line exp, bbox mul, char mul]
  bool threshold_ok;
  bool ok[2][4];
};

const WeightNames* const kSets[2] = {&s_set1, &s_set2};

void read_weights(Weights& w) {
  w.threshold_ok = weight_now(s_multiplier_threshold, w.threshold);
  for (int k = 0; k < 2; ++k) {
    const WeightNames& n = *kSets[k];
    PyObject* names[4] = {n.line_multiplier, n.line_exponent, n.bbox_multiplier, n.char_multiplier};
    for (int j = 0; j < 4; ++j) w.ok[k][j] = weight_now(names[j], w.values[k][j]);
  }
}

const Weights& current_weights() {
  static Weights w;
#if PY_VERSION_HEX < 0x030C0000
  static PyObject* cached_dict = nullptr;
  static uint64_t cached_tag = 0;
  PyObject* dict = frame::module_dict();
  if (dict != nullptr) {
    const uint64_t tag = reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
    if (dict == cached_dict && tag == cached_tag) return w;
    read_weights(w);
    cached_dict = dict;
    cached_tag = tag;
    return w;
  }
#endif
  read_weights(w);
  return w;
}

bool abs_diff(i64 a, i64 b, i64& out) {
  i64 d;
  if (!sub_ok(a, b, d)) return false;
  if (d < 0) {
    if (d == LLONG_MIN) return false;
    d = -d;
  }
  out = d;
  return true;
}

// base ** exp for exp >= 0, by squaring, as long as every step fits.
bool power(i64 base, i64 exp, i64& out) {
  i64 result = 1;
  while (exp > 0) {
    if (exp & 1) {
      if (!mul_ok(result, base, result)) return false;
    }
    exp >>= 1;
    if (exp > 0 && !mul_ok(base, base, base)) return false;
  }
  out = result;
  return true;
}

Fast try_exact(PyObject* const* argv, Ref& out) {
  PyObject* ent1 = argv[0];
  PyObject* ent2 = argv[1];
  PyObject* lines = argv[2];
  if (!PyDict_CheckExact(ent1) || !PyDict_CheckExact(ent2)) return Fast::Declined;
  PyObject *o_line1, *o_line2, *o_start1, *o_start2;
  if (!dict_get(ent1, s_line, o_line1) || !dict_get(ent2, s_line, o_line2) ||
      !dict_get(ent1, s_start, o_start1) || !dict_get(ent2, s_start, o_start2)) {
    PyErr_Clear();
    return Fast::Declined;
  }
  if (!o_line1 || !o_line2 || !o_start1 || !o_start2) return Fast::Declined;
  i64 line1, line2, start1, start2;
  if (!as_i64(o_line1, line1) || !as_i64(o_line2, line2) || !as_i64(o_start1, start1) ||
      !as_i64(o_start2, start2)) {
    return Fast::Declined;
  }

  Py_ssize_t n;
  PyObject** items;
  if (PyList_CheckExact(lines)) {
    n = PyList_GET_SIZE(lines);
    items = reinterpret_cast<PyListObject*>(lines)->ob_item;
  } else if (PyTuple_CheckExact(lines)) {
    n = PyTuple_GET_SIZE(lines);
    items = reinterpret_cast<PyTupleObject*>(lines)->ob_item;
  } else {
    return Fast::Declined;
  }

  // Nothing below runs Python code: exact str keys looked up in exact dicts.
  Number corner1, corner2;  // both start as the int 0
  for (Py_ssize_t k = 0; k < n; ++k) {
    PyObject* item = items[k];
    if (!PyDict_CheckExact(item)) return Fast::Declined;
    PyObject* line_num = nullptr;
    if (!dict_get(item, s_line_num, line_num)) {
      PyErr_Clear();
      return Fast::Declined;
    }
    i64 v = 0;
    const LineNum kind = line_num_value(line_num, v);
    if (kind == LineNum::Other) return Fast::Declined;
    if (kind != LineNum::Value) continue;
    if (v == line1 && !corner_of(item, corner1)) return Fast::Declined;
    if (v == line2 && !corner_of(item, corner2)) return Fast::Declined;
  }

  i64 count;
  if (!as_i64(argv[3], count)) return Fast::Declined;
  const Weights& w = current_weights();
  if (!w.threshold_ok) return Fast::Declined;
  const int k = count < w.threshold ? 1 : 0;
  if (!w.ok[k][0] || !w.ok[k][1] || !w.ok[k][2] || !w.ok[k][3]) return Fast::Declined;
  const i64 line_mul = w.values[k][0], line_exp = w.values[k][1];
  const i64 bbox_mul = w.values[k][2], char_mul = w.values[k][3];
  // A negative exponent gives a float (or ZeroDivisionError): Python's arithmetic decides.
  if (line_exp < 0) return Fast::Declined;

  i64 line_dist, weighted, line_score, char_dist, char_score, partial;
  if (!abs_diff(line1, line2, line_dist) || !mul_ok(line_mul, line_dist, weighted) ||
      !power(weighted, line_exp, line_score) || !abs_diff(start1, start2, char_dist) ||
      !mul_ok(char_mul, char_dist, char_score) || !add_ok(line_score, char_score, partial)) {
    return Fast::Declined;
  }

  if (!corner1.is_float && !corner2.is_float) {
    i64 bbox_dist, bbox_score, score;
    if (!abs_diff(corner1.i, corner2.i, bbox_dist) || !mul_ok(bbox_mul, bbox_dist, bbox_score) ||
        !add_ok(partial, bbox_score, score)) {
      return Fast::Declined;
    }
    out = Ref::steal(PyLong_FromLongLong(score));
  } else {
    // int with float: the int is converted to the nearest double, as Python does.
    const double c1 = corner1.is_float ? corner1.d : static_cast<double>(corner1.i);
    const double c2 = corner2.is_float ? corner2.d : static_cast<double>(corner2.i);
    const double bbox_score = static_cast<double>(bbox_mul) * std::fabs(c1 - c2);
    out = Ref::steal(PyFloat_FromDouble(static_cast<double>(partial) + bbox_score));
  }
  return out ? Fast::Done : Fast::Error;
}

// ---------------------------------------------------------------------------
// The Python-level steps in order, through the generic API.

// `item.get(key)`. New reference, or nullptr with an exception set.
PyObject* item_get(PyObject* item, PyObject* key) {
  return PyObject_CallMethodOneArg(item, s_get, key);
}

// `item.get(key) == value` and its truth: 1, 0, or -1 with an exception.
int item_get_equals(PyObject* item, PyObject* key, PyObject* value) {
  Ref got = Ref::steal(item_get(item, key));
  if (!got) return -1;
  Ref eq = Ref::steal(PyObject_RichCompare(got.get(), value, Py_EQ));
  if (!eq) return -1;
  return PyObject_IsTrue(eq.get());
}

// `item.get("bbox")[1]`. New reference, or nullptr with an exception set.
PyObject* item_corner(PyObject* item) {
  Ref bbox = Ref::steal(item_get(item, s_bbox));
  if (!bbox) return nullptr;
  return PyObject_GetItem(bbox.get(), frame::small_int(1));
}

// `multiplier * abs(a - b)`, with the multiplier looked up first.
PyObject* weighted_distance(PyObject* multiplier_name, PyObject* a, PyObject* b) {
  Ref mul = Ref::steal(frame::lookup_global(multiplier_name));
  if (!mul) return nullptr;
  Ref diff = Ref::steal(PyNumber_Subtract(a, b));
  if (!diff) return nullptr;
  Ref dist = Ref::steal(PyNumber_Absolute(diff.get()));
  if (!dist) return nullptr;
  return PyNumber_Multiply(mul.get(), dist.get());
}

// `multiplier * abs(ent1[key] - ent2[key])`, in Python's order of evaluation.
PyObject* weighted_entity_distance(PyObject* multiplier_name, PyObject* ent1, PyObject* ent2,
                                   PyObject* key) {
  Ref mul = Ref::steal(frame::lookup_global(multiplier_name));
  if (!mul) return nullptr;
  Ref a = Ref::steal(PyObject_GetItem(ent1, key));
  if (!a) return nullptr;
  Ref b = Ref::steal(PyObject_GetItem(ent2, key));
  if (!b) return nullptr;
  Ref diff = Ref::steal(PyNumber_Subtract(a.get(), b.get()));
  if (!diff) return nullptr;
  Ref dist = Ref::steal(PyNumber_Absolute(diff.get()));
  if (!dist) return nullptr;
  return PyNumber_Multiply(mul.get(), dist.get());
}

PyObject* generic(PyObject* const* argv) {
  PyObject* ent1 = argv[0];
  PyObject* ent2 = argv[1];
  PyObject* lines = argv[2];
  PyObject* count = argv[3];

  Ref line1 = Ref::steal(PyObject_GetItem(ent1, s_line));
  if (!line1) return nullptr;
  Ref line2 = Ref::steal(PyObject_GetItem(ent2, s_line));
  if (!line2) return nullptr;
  Ref corner1 = Ref::borrow(frame::small_int(0));
  Ref corner2 = Ref::borrow(frame::small_int(0));

  Ref it = Ref::steal(PyObject_GetIter(lines));
  if (!it) return nullptr;
  while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
    int m = item_get_equals(item.get(), s_line_num, line1.get());
    if (m < 0) return nullptr;
    if (m) {
      corner1 = Ref::steal(item_corner(item.get()));
      if (!corner1) return nullptr;
    }
    m = item_get_equals(item.get(), s_line_num, line2.get());
    if (m < 0) return nullptr;
    if (m) {
      corner2 = Ref::steal(item_corner(item.get()));
      if (!corner2) return nullptr;
    }
  }
  if (PyErr_Occurred()) return nullptr;

  Ref threshold = Ref::steal(frame::lookup_global(s_multiplier_threshold));
  if (!threshold) return nullptr;
  Ref lt = Ref::steal(PyObject_RichCompare(count, threshold.get(), Py_LT));
  if (!lt) return nullptr;
  const int use_set2 = PyObject_IsTrue(lt.get());
  if (use_set2 < 0) return nullptr;
  const WeightNames& set = use_set2 ? s_set2 : s_set1;

  Ref weighted_line = Ref::steal(weighted_entity_distance(set.line_multiplier, ent1, ent2, s_line));
  if (!weighted_line) return nullptr;
  Ref exponent = Ref::steal(frame::lookup_global(set.line_exponent));
  if (!exponent) return nullptr;
  Ref line_score = Ref::steal(PyNumber_Power(weighted_line.get(), exponent.get(), Py_None));
  if (!line_score) return nullptr;
  Ref bbox_score = Ref::steal(weighted_distance(set.bbox_multiplier, corner1.get(), corner2.get()));
  if (!bbox_score) return nullptr;
  Ref char_score = Ref::steal(weighted_entity_distance(set.char_multiplier, ent1, ent2, s_start));
  if (!char_score) return nullptr;

  Ref partial = Ref::steal(PyNumber_Add(line_score.get(), char_score.get()));
  if (!partial) return nullptr;
  return PyNumber_Add(partial.get(), bbox_score.get());
}

}  // namespace

PyObject* calculate_score(PyObject* const* argv) {
  Ref out;
  switch (try_exact(argv, out)) {
    case Fast::Done:
      return out.release();
    case Fast::Error:
      return nullptr;
    case Fast::Declined:
      break;
  }
  return generic(argv);
}

}  // namespace scoring
