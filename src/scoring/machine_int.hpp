// Machine arithmetic on exact ints, for both paths of the pair score: false
// when an operand is not an exact int that fits a machine word, or the exact
// result does not fit; the caller then declines (native path) or takes the
// interpreter's arithmetic (faithful path), which gives the same value for what
// fits. Inline: the native path runs a dozen of these per call.
#pragma once

#include "core/compat.hpp"
#include "platform/compiler.hpp"

#include <climits>

namespace scoring {

using i64 = long long;

inline bool as_i64(PyObject* o, i64& out) {
  if (!PyLong_CheckExact(o)) return false;
  if (core::compat::compact_int_value(o, out)) return true;
  int overflow = 0;
  out = PyLong_AsLongLongAndOverflow(o, &overflow);
  if (overflow != 0) return false;
  if (out == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return false;
  }
  return true;
}

// A machine int or an exact float, for a box corner.
inline bool as_double(PyObject* o, double& out) {
  i64 v;
  if (PyFloat_CheckExact(o)) {
    out = PyFloat_AS_DOUBLE(o);
    return true;
  }
  if (!as_i64(o, v)) return false;
  out = static_cast<double>(v);  // the nearest double, as the interpreter converts
  return true;
}

inline bool add_ok(i64 a, i64 b, i64& r) { return platform::add_fits(a, b, r); }
inline bool sub_ok(i64 a, i64 b, i64& r) { return platform::sub_fits(a, b, r); }
inline bool mul_ok(i64 a, i64 b, i64& r) { return platform::mul_fits(a, b, r); }

inline bool abs_diff_ok(i64 a, i64 b, i64& out) {
  i64 d;
  if (!sub_ok(a, b, d) || d == LLONG_MIN) return false;
  out = d < 0 ? -d : d;
  return true;
}

// base ** exp for exp >= 0, by squaring, as long as every step fits.
inline bool power_ok(i64 base, i64 exp, i64& out) {
  if (exp < 0) return false;  // a float, or ZeroDivisionError: the interpreter decides
  i64 result = 1;
  while (exp > 0) {
    if ((exp & 1) && !mul_ok(result, base, result)) return false;
    exp >>= 1;
    if (exp > 0 && !mul_ok(base, base, base)) return false;
  }
  out = result;
  return true;
}

}  // namespace scoring
