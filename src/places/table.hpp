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

// The folded data of the current table, held by the caller for one call (the
// references keep it alive whatever another call does meanwhile).
struct View {
  frame::Ref provinces;  // set: the folded entries of the province name list
  frame::Ref districts;  // set: the folded entries of the district name list
  frame::Ref lookup;     // dict: folded district cell -> number of its first row
  frame::Ref il_cells;   // list: the province cells, row by row
};

// Checks the current `df` against the snapshot for the columns in `need`,
// rebuilding the derived data when a cell changed, and fills `view` with what
// `need` covers (the lookup needs both columns). False: decline, no exception
// set (a failure while rebuilding, memory exhaustion only, also declines).
bool refresh(unsigned need, View& view);

// The province cell of the first row whose district folds to `folded`
// (borrowed from view.il_cells), or nullptr when no row does (with an
// exception set only on a failed lookup; check PyErr_Occurred).
PyObject* province_of(const View& view, PyObject* folded);

}  // namespace places::table
