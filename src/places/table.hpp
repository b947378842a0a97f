// Folded names of the province table, kept between calls while the table's
// cells stay what they were.
//
// The statements of the name lists, the membership tests, the district lookup
// and the city prediction rebuild (and fold) the table's name lists on every
// call. Their native paths, while `df` is a plain pandas DataFrame whose
// columns hold exact str cells, take the same answers from folded sets (and
// the readers from sorted names) built once per table content. Every use
// compares the current cells with the snapshot (identity first, then value),
// so an edited or new table is seen by the very next call; anything unusual
// (other types, a missing column, a cell that is not an exact str) declines,
// and an exception that pandas raised while the table was read is the call's
// (refresh).
//
// One call, one table: a call reads every column it needs from the one `df`
// it looked up, compares each with the snapshot (or builds its data aside
// from a private copy of the cells), and answers only from data it has
// compared with that `df`. The snapshot is then replaced as a whole, by one
// reference, so a nested call or another thread that refreshes it meanwhile
// changes nothing that this call holds.
#pragma once

#include "places/common.hpp"

namespace places::table {

// Which columns a native path needs, and which pandas methods its statements
// call on what they read: `tolist` of each column read (the name lists), or
// `iterrows` of the frame (the district lookup); and what is wanted of the
// columns: their folded data, or with kNames their sorted names (the readers).
enum Need : unsigned { kIl = 1, kIlce = 2, kTolist = 4, kIterrows = 8, kNames = 16 };

// The folded data of the `df` that one call read, held by the caller for the
// call (strong references: whatever another call publishes meanwhile, these
// stay what they are).
struct View {
  core::Ref df;         // the DataFrame the data was read from
  core::Ref provinces;  // frozenset: the folded entries of the province name list
  core::Ref districts;  // frozenset: the folded entries of the district name list
  core::Ref lookup;     // dict: folded district cell -> number of its first row
  core::Ref il_cells;   // list: the province cells, row by row
  core::Ref il_data;    // the column data these were taken from (table_detail.hpp)
  core::Ref ilce_data;
};

// Declines before anything runs unless pandas' DataFrame and Series (and,
// where a column's cells are read, pandas' own string array that holds them)
// are in the state the import saw (core/type_stamp.hpp: a few compares), so that every pandas method the
// statements would call, and the ones read here (the frame's __getitem__, a
// column's _values), are pandas' own; and, for the methods in `need`, unless
// the frame or column finds that very method under its name (nothing of the
// object's own shadows it). Then reads the columns in `need` of the current
// `df`, compares them with the
// snapshot (rebuilding the derived data aside when a cell changed, then
// publishing it) and fills `view` with what `need` covers (Done).
//
// Reading the table runs pandas. An exception raised there is the call's
// (Error, the exception set), as the statements raise it at their own read:
// it is never dropped for the faithful path to read the table again. The one
// failure that declines is pandas' own KeyError for a missing column (the
// statements decide whether and where they meet it). Otherwise Declined, no
// exception set, only where the code run raised nothing: a `df` that is not
// a plain DataFrame (or unbound), a column or cell of an unusual type, and
// the module's own allocations failing while it rebuilds (memory exhaustion).
// A native path may also decline after this answered Done (a global that
// the statements call was rebound meanwhile); the faithful path then reads
// the table once more. That is kept on purpose: reading a column changes
// nothing that a call answers, and only what pandas itself runs while
// reading (a column label's __eq__, say) runs a second time.
core::Native refresh(unsigned need, View& view);

// The name list that read_iller_list (column kIl) or read_ilceler_list
// (kIlce) builds from the column that refresh() read into `view`: for every
// distinct cell in ascending order, the cell (the object of the first row
// that holds that name, as set() keeps the first of equal items) then its
// casefold(). The order and the casefold() results are kept with the column
// data, so a table whose cells compare as they were costs one new list; the
// entries that stand for cells are the very objects the column holds now.
// Done with `out` a new list of the caller's own; Declined, no exception
// set, when the column was not read or the module's allocations failed.
core::Native name_list(const View& view, Need column, core::Ref& out);

// The province cell of the first row whose district folds to `folded`
// (borrowed from view.il_cells), or nullptr when no row does (with an
// exception set only on a failed lookup; check PyErr_Occurred).
PyObject* province_of(const View& view, PyObject* folded);

}  // namespace places::table
