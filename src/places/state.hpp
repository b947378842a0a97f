// The process-wide state of places/ (what holds for all the module's state,
// and how the lists are checked: core/state.hpp).
//
//   g_types (table.cpp)
//       the pandas and numpy types the native reads of the table accept:
//       module body, after pandas is bound (prepare.hpp; left empty, and the
//       native paths off, when pandas lacks them)
//   g_snapshot (table.cpp)
//       a cache: the snapshot of the table's folded names, replaced whole, in
//       one step, by the call that finds the table changed
#pragma once
