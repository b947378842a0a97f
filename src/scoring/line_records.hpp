// What the pair score reads of a line record: its "line_num", and element 1
// of its "bbox" (the box's top corner).
#pragma once

#include "core/names.hpp"
#include "platform/compiler.hpp"

namespace scoring {

inline core::Name s_line_num{"line_num"};
inline core::Name s_bbox{"bbox"};

// `bbox[1]` for an exact list or tuple that has it, borrowed; else nullptr
// (the faithful path's `[1]` then raises or computes it).
UQ_ALWAYS_INLINE PyObject* second_of(PyObject* bbox) {
  if (PyList_CheckExact(bbox)) return PyList_GET_SIZE(bbox) > 1 ? PyList_GET_ITEM(bbox, 1) : nullptr;
  if (PyTuple_CheckExact(bbox)) return PyTuple_GET_SIZE(bbox) > 1 ? PyTuple_GET_ITEM(bbox, 1) : nullptr;
  return nullptr;
}

}  // namespace scoring
