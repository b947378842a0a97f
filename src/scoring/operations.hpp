// The operations of the statements, for the faithful path: each does what
// the statement's operation does for any operands, and takes the direct route
// for exact ones (machine_int.hpp), where that runs no Python code and gives
// what the generic operation gives. Each returns a new reference (or the truth
// as 1/0), and nullptr (or -1) with an exception set on failure.
#pragma once

#include "core/ref.hpp"

namespace scoring {

// `item.get(key)`: an exact dict's own `get` is its lookup, None when missing.
PyObject* get(PyObject* item, PyObject* key);

// The truth of `a <op> b`, for op Py_EQ or Py_LT.
int compare(PyObject* a, PyObject* b, int op);

// `item.get("bbox")[1]`.
PyObject* corner_of(PyObject* item);

// `multiplier * abs(a - b)`.
PyObject* weighted_distance(PyObject* multiplier, PyObject* a, PyObject* b);

// `multiplier * abs(ent1[key] - ent2[key])`, the global `multiplier_name`
// looked up first.
PyObject* weighted_entity_distance(PyObject* multiplier_name, PyObject* ent1, PyObject* ent2,
                                   PyObject* key);

// `base ** exponent`.
PyObject* power(PyObject* base, PyObject* exponent);

// `a + b`.
PyObject* add(PyObject* a, PyObject* b);

}  // namespace scoring
