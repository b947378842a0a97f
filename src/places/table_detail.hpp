// What the parts of the table snapshot share (table.cpp, table_types.cpp,
// cells.hpp, quiet_read.cpp, compare_cells.cpp, folded_names.cpp): the layout
// of a column's data and two small helpers. Only those parts include it: the
// native paths (lists.cpp, lookup.cpp, predict_cities.cpp) see table.hpp.
#pragma once

#include "places/common.hpp"

namespace places::table::detail {

using core::Ref;

// The data of one column, a tuple that is never changed once built:
//   cells:  list of the column's cells (exact str), in row order
//   folded: frozenset of fold(name) and fold(name.casefold()) for every cell
//   lookup: dict folded district cell -> number of its first row (the
//           district column), or None (the province column)
//   rows:   bytes, one Py_ssize_t per distinct name in ascending order of the
//           names: the number of the first row that holds it
//   casefolded: tuple of name.casefold() in that order
// folded and lookup are None until a call needed them for these cells, rows
// and casefolded until a reader of the name lists did (complete).
// The snapshot is a pair (province column data, district column data), each
// None until a call has read that column. It is replaced, never changed; the
// one in place when the process exits is never released, like the types.
enum Slot : Py_ssize_t { kIlSlot = 0, kIlceSlot = 1, kSlotCount = 2 };
enum Field : Py_ssize_t { kCells = 0, kFolded = 1, kLookup = 2, kRows = 3, kCasefolded = 4, kFieldCount = 5 };

inline PyTypeObject* as_type(PyObject* o) noexcept { return reinterpret_cast<PyTypeObject*>(o); }

inline PyObject* field(PyObject* data, Field f) noexcept { return PyTuple_GET_ITEM(data, f); }

}  // namespace places::table::detail
