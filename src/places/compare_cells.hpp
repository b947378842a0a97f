// The comparison of a column's cells with its data in the snapshot.
#pragma once

#include "places/cells.hpp"

namespace places::table::detail {

// Same: the very cells of the data. Adopt: other objects, equal in value.
// Changed: another length or another value. Decline: a cell that is not an exact str.
enum class Cmp { Same, Adopt, Changed, Decline };

// Compares the cells with those of column data `data` (may be null), readying
// each new cell (core::exact_str_item): runs no Python code, and allocates
// only where a cell made by the legacy API is readied.
Cmp compare_cells(PyObject* data, const Cells& cells) noexcept;
// The same for the cells of `list`, a list of the caller's own.
Cmp compare_list(PyObject* data, PyObject* list) noexcept;

}  // namespace places::table::detail
