// The quiet read of a column: the district lookup finds the cells of a column
// read once again through pandas' C-level attributes, running no Python code
// (quiet_read.cpp says how and when).
#pragma once

#include "places/cells.hpp"

namespace places::table::detail {

// The array of column `slot` when the quiet tuple stands for df's layout as
// it is now (borrowed from the tuple), else null. Runs no Python code.
PyObject* quiet_array(Slot slot, PyObject* df) noexcept;

// After df[name] read the column in place (`cells`): its layout kept for the
// quiet read, where the array read is the values of one of df's blocks (or
// the values' own string array holds it, or the array is a view of them or
// of the array they view).
// Runs no Python code until every object is held; a failure keeps nothing.
// The tuple it replaces goes to `retired`, for the caller to release when it
// is done (it may hold the last reference to an earlier frame, whose release
// may run Python code).
void remember_quiet(Slot slot, PyObject* df, const Cells& cells, Ref& retired) noexcept;

}  // namespace places::table::detail
