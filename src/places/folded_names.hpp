// What a column's data derives from its cells, built at the first call that
// needs it for a table content: the folded set and lookup, or the sorted names.
#pragma once

#include "places/table.hpp"
#include "places/table_detail.hpp"

namespace places::table::detail {

// Column data with what the caller needs of it built where missing: the
// folded set and lookup (the membership tests, the lookup, the prediction)
// or, with kNames, the sorted names (the readers); each is built at the first
// call that needs it for a table content, and kept with the data. False:
// decline, no exception set.
bool complete(Slot slot, unsigned need, Ref& data);

}  // namespace places::table::detail
