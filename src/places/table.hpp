// Folded names of the reference table, kept between calls while the table's
// cells stay what they were.
//
// The membership tests, the district lookup and the city prediction rebuild
// and fold the table's name lists on every call. When the module's own
// functions are still bound under their names and `df` is a plain pandas
// DataFrame whose columns hold exact str cells, the same answers come from
// folded sets built once per table content. Every use compares the current
// cells with the snapshot (identity first, then value), so an edited or new
// table is seen by the very next call; anything unusual (other types, a
// missing column, a cell that is not an exact str, any error on the way)
// declines, and the caller takes the step-by-step path, which then raises
// whatever the steps raise.
#pragma once

#include "places/common.hpp"

namespace places::table {

// Which columns a fast path needs.
enum Need : unsigned { kIl = 1, kIlce = 2 };

// Checks the current `df` against the snapshot for the columns in `need`,
// rebuilding the derived sets when a cell changed. True: the accessors below
// are valid until the next Python code runs. False: decline, no exception set.
// (A failure while rebuilding, memory exhaustion only, also declines.)
bool refresh(unsigned need);

// Set of the folded entries of the province name list (borrowed).
PyObject* province_set() noexcept;
// Set of the folded entries of the district name list (borrowed).
PyObject* district_set() noexcept;
// The province cell of the first row whose district folds to `folded`
// (borrowed), or nullptr when no row does. Needs refresh(kIl | kIlce).
// nullptr with an exception set only on memory exhaustion (check PyErr_Occurred).
PyObject* province_of(PyObject* folded);

}  // namespace places::table
