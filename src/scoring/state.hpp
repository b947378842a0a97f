// The process-wide state of scoring/ (what holds for all the module's state,
// and how the lists are checked: core/state.hpp).
//
//   kept (weights.cpp)
//       a cache: the last reading of the weights with the namespace stamp it
//       was made at, replaced whole, in one step, by the call that finds it
//       stale (runs no Python code meanwhile)
//   g_line_index (line_index.cpp)
//       a cache: the index of the last page of line records walked, the
//       records' addresses (compared only) and stamps (core/dict_watch.hpp),
//       a reference to each record's box, and the last record of each line
//       number; rebuilt by the call that finds the page differs, without
//       running Python code; the boxes given up when a record changes or ends
#pragma once
