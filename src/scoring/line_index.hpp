// The native path's search of the line records: element 1 of the box of the
// last record of each of two int lines, found through an index of the last
// page walked (line_index.cpp) while the page is item for item the same and
// no record changed, else by the straight walk (walks.hpp).
#pragma once

#include "scoring/machine_int.hpp"

namespace scoring {

// The corners of lines `line1` and `line2` among the `n` items of an exact list
// or tuple, borrowed for this call (left as they are for a line no record
// has). False: decline, with nothing observable done (runs no Python code).
bool find_corners(PyObject* const* items, Py_ssize_t n, i64 line1, i64 line2, PyObject*& corner1,
                  PyObject*& corner2);

}  // namespace scoring
