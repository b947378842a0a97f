// The two walks over the line records (`lines_dict`), each finding element 1
// of the box of the last record of each entity's line (`corner1`, `corner2`;
// left as they are when no record has the line).
#pragma once

#include "core/ref.hpp"
#include "scoring/machine_int.hpp"

namespace scoring {

// An entity's "line" as the statements' walk compares it, with its machine
// value where it has one.
struct Line {
  PyObject* obj;  // held by the caller for the whole walk
  bool machine;
  i64 value;
  explicit Line(PyObject* o) : obj(o), machine(as_i64(o, value)) {}
};

// The statements' walk, for any `lines`: each record's two tests, each with
// its own `get`, and the corners as strong references. A lookup may run
// Python code that changes or frees anything: an exact list is walked by
// index against its length at each step, as its iterator does, holding the
// item while its steps run; a tuple cannot change; anything else goes through
// the iterator protocol. False with an exception set on failure.
bool walk(PyObject* lines, const Line& line1, const Line& line2, core::Ref& corner1, core::Ref& corner2);

// The native path's straight walk over the items of an exact list or tuple,
// for int lines: each item an exact dict with exact str keys only (so that no
// lookup runs Python code) and plain values, both tests with one read of
// "line_num" (nothing can change between the two). The corners found are
// borrowed. False: decline, with nothing observable done.
bool walk_native(PyObject* const* items, Py_ssize_t n, i64 line1, i64 line2, PyObject*& corner1,
                 PyObject*& corner2);

}  // namespace scoring
