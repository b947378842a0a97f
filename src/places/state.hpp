// The process-wide state of places/ (what holds for all the module's state,
// and how the lists are checked: core/state.hpp).
//
//   g_types (table_types.cpp)
//       the pandas and numpy types the native reads of the table accept:
//       module body, after pandas is bound (prepare.hpp; left empty, and the
//       native paths off, when pandas lacks them)
//   g_snapshot (table.cpp)
//       a cache: the snapshot of the table's folded names, replaced whole, in
//       one step, by the call that finds the table changed
//   g_quiet (quiet_read.cpp)
//       a cache: where each column's cells were found in the frame's blocks,
//       replaced whole by the lookup that read the column by df[name], used
//       only while every object is the same
#pragma once
