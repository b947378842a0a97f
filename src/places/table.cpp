// Snapshot of the province table's two name columns and the folded data
// derived from them; see table.hpp.
//
// Anything that runs Python code may change what is held borrowed: a pandas
// call (df[name], a column's values), the cyclic GC that an allocation of a
// container may start (with its callbacks and finalizers), or another thread
// that such code lets run. So the cells of a column are compared with the
// snapshot before anything else happens, and when they differ they are first
// copied into a list of this call's own and checked again there; the derived
// data is built from that copy only, and the snapshot that is read, compared
// or replaced is always taken afresh at that moment, never kept from before
// Python code ran.
//
// The parts: the types the reads accept (table_types.hpp), the cells of a
// column (cells.hpp), the quiet read (quiet_read.hpp), the comparison with
// the snapshot (compare_cells.hpp) and the derived data (folded_names.hpp).
#include "places/table.hpp"

#include "places/cells.hpp"
#include "places/compare_cells.hpp"
#include "places/folded_names.hpp"
#include "places/quiet_read.hpp"
#include "places/table_types.hpp"

#include <utility>

namespace places::table {

using namespace detail;

namespace {

// The snapshot (table_detail.hpp: a pair of column data).
PyObject* g_snapshot = nullptr;

// The current column data of `slot` (a new reference), or null.
Ref published(Slot slot) noexcept {
  if (g_snapshot == nullptr) return Ref();
  PyObject* data = PyTuple_GET_ITEM(g_snapshot, slot);
  return data == Py_None ? Ref() : Ref::borrow(data);
}

// The column data for the private list of cells `own`, given how it compared
// with the published data `base`. False: decline, no exception set.
bool settle(Cmp cmp, Ref base, Ref own, Ref& out) {
  switch (cmp) {
    case Cmp::Same:
      out = std::move(base);
      return true;
    case Cmp::Decline:
      return false;
    case Cmp::Adopt:
      // Equal names: the folded data stays, the cells are the current objects
      // (the lookup hands out the table's own cell).
      // Equal names row by row have the same first rows and the same casefold().
      out = Ref::steal(PyTuple_Pack(kFieldCount, own.get(), field(base.get(), kFolded),
                                    field(base.get(), kLookup), field(base.get(), kRows),
                                    field(base.get(), kCasefolded)));
      break;
    case Cmp::Changed:
      // New names: what the caller needs is built from them (complete).
      out = Ref::steal(PyTuple_Pack(kFieldCount, own.get(), Py_None, Py_None, Py_None, Py_None));
      break;
  }
  if (out) return true;
  PyErr_Clear();
  return false;
}

// Replaces the snapshot by one holding `il` and `ilce` where given (the
// current data of the other column otherwise). Failing to publish only
// loses the cache.
void publish(PyObject* il, PyObject* ilce) {
  auto unchanged = [il, ilce](PyObject* snap) {
    return snap != nullptr && (il == nullptr || PyTuple_GET_ITEM(snap, kIlSlot) == il) &&
           (ilce == nullptr || PyTuple_GET_ITEM(snap, kIlceSlot) == ilce);
  };
  if (unchanged(g_snapshot)) return;
  Ref fresh = Ref::steal(PyTuple_New(kSlotCount));
  if (!fresh) {
    PyErr_Clear();
    return;
  }
  // The allocation may have run Python code: the snapshot is read again.
  PyObject* cur = g_snapshot;
  PyObject* parts[kSlotCount] = {il, ilce};
  for (Py_ssize_t k = 0; k < kSlotCount; ++k) {
    PyObject* v = parts[k] != nullptr ? parts[k] : cur != nullptr ? PyTuple_GET_ITEM(cur, k) : Py_None;
    PyTuple_SET_ITEM(fresh.get(), k, core::new_ref(v));
  }
  // The old snapshot is released after the new one is in place; it holds
  // only lists, sets, dicts, str and int, whose release runs no Python code.
  core::replace_ref(g_snapshot, fresh.release());
}

}  // namespace

core::Native refresh(unsigned need, View& view) {
  using core::Native;
  if (g_types.dataframe == nullptr) return Native::Declined;
  Ref df = Ref::steal(core::lookup_global(s_df));
  if (!df) {
    // Unbound: the statements' own lookup raises the NameError. Anything
    // else came from code that the lookup ran.
    if (!PyErr_ExceptionMatches(PyExc_NameError)) return Native::Error;
    PyErr_Clear();
    return Native::Declined;
  }
  if (Py_TYPE(df.get()) != as_type(g_types.dataframe) || !pandas_unchanged()) return Native::Declined;
  // The frame's iterrows, which the district lookup's statements call.
  if ((need & kIterrows) != 0 && !finds_own_method(df.get(), s_iterrows, g_types.iterrows)) return Native::Declined;
  constexpr int kSlots = kSlotCount;
  const bool needed[kSlots] = {(need & kIl) != 0, (need & kIlce) != 0};
  PyObject* const names[kSlots] = {s_col_il, s_col_ilce};
  // Reading each column runs pandas; the cells that an object array holds
  // are read in place, later, all at one moment.
  Ref retired[kSlots];  // released after the cells (declared before them)
  Cells cells[kSlots];
  // The district lookup alone (g_quiet, quiet_read.cpp): where the statements
  // read the columns through df[...] and their tolist() too, so does this call.
  const bool quiet = (need & kIterrows) != 0 && (need & kTolist) == 0;
  for (int k = 0; k < kSlots; ++k) {
    if (!needed[k]) continue;
    const Slot slot = static_cast<Slot>(k);
    PyObject* array = quiet ? quiet_array(slot, df.get()) : nullptr;
    Native got = array != nullptr ? cells[k].read_quiet(array) : Native::Declined;
    if (got == Native::Declined) {
      got = cells[k].read(df.get(), names[k], (need & kTolist) != 0);
      if (got == Native::Done && quiet) remember_quiet(slot, df.get(), cells[k], retired[k]);
    }
    if (got != Native::Done) return got;
  }
  // Reading ran pandas, which raised nothing but may have patched a class.
  if (!pandas_unchanged()) return Native::Declined;

  // Nothing here runs Python code until the cells are compared.
  Ref data[kSlots];
  Cmp cmp[kSlots] = {Cmp::Same, Cmp::Same};
  bool all_same = true;
  for (int k = 0; k < kSlots; ++k) {
    if (!needed[k]) continue;
    data[k] = published(static_cast<Slot>(k));
    cmp[k] = compare_cells(data[k].get(), cells[k]);
    if (cmp[k] == Cmp::Decline) return Native::Declined;
    all_same = all_same && cmp[k] == Cmp::Same;
  }
  if (!all_same) {
    // Private copies of every column read, taken at one moment after the
    // allocations (which may have run Python code that edited the cells),
    // then compared again with the snapshot as it is now.
    Ref own[kSlots];
    for (int k = 0; k < kSlots; ++k)
      if (needed[k]) own[k] = cells[k].reserve();
    for (int k = 0; k < kSlots; ++k) {
      if (!needed[k]) continue;
      own[k] = cells[k].fill(std::move(own[k]));
      if (!own[k]) return Native::Declined;
    }
    for (int k = 0; k < kSlots; ++k) {
      if (!needed[k]) continue;
      data[k] = published(static_cast<Slot>(k));
      cmp[k] = compare_list(data[k].get(), own[k].get());
    }
    for (Cells& c : cells) c.release();
    for (int k = 0; k < kSlots; ++k) {
      if (!needed[k]) continue;
      Ref base = std::move(data[k]);
      if (!settle(cmp[k], std::move(base), std::move(own[k]), data[k]))
        return Native::Declined;
    }
  }
  for (Cells& c : cells) c.release();
  for (int k = 0; k < kSlots; ++k)
    if (needed[k] && !complete(static_cast<Slot>(k), need, data[k])) return Native::Declined;
  Ref& il = data[kIlSlot];
  Ref& ilce = data[kIlceSlot];
  if (il && ilce &&
      PyList_GET_SIZE(field(il.get(), kCells)) != PyList_GET_SIZE(field(ilce.get(), kCells)))
    return Native::Declined;
  publish(il.get(), ilce.get());
  view.df = std::move(df);
  view.il_data = Ref::borrow(il.get());
  view.ilce_data = Ref::borrow(ilce.get());
  if (il && (need & kNames) == 0) {
    view.provinces = Ref::borrow(field(il.get(), kFolded));
    view.il_cells = Ref::borrow(field(il.get(), kCells));
  }
  if (ilce && (need & kNames) == 0) {
    view.districts = Ref::borrow(field(ilce.get(), kFolded));
    view.lookup = Ref::borrow(field(ilce.get(), kLookup));
  }
  return Native::Done;
}

core::Native name_list(const View& view, Need column, Ref& out) {
  Ref data = Ref::borrow(column == kIl ? view.il_data.get() : view.ilce_data.get());
  if (!data) return core::Native::Declined;
  if (field(data.get(), kRows) == Py_None) return core::Native::Declined;
  // A new list at every call, as the statements build one: the host may change it.
  PyObject* cells = field(data.get(), kCells);
  PyObject* casefolded = field(data.get(), kCasefolded);
  const Py_ssize_t m = PyTuple_GET_SIZE(casefolded);
  Ref list = Ref::steal(PyList_New(2 * m));
  if (!list) {
    PyErr_Clear();
    return core::Native::Declined;
  }
  // `data` holds the cells and their casefold() whatever the allocation ran.
  const auto* rows = reinterpret_cast<const Py_ssize_t*>(PyBytes_AS_STRING(field(data.get(), kRows)));
  PyObject** items = PySequence_Fast_ITEMS(list.get());
  for (Py_ssize_t k = 0; k < m; ++k) {
    items[2 * k] = core::new_ref(PyList_GET_ITEM(cells, rows[k]));
    items[2 * k + 1] = core::new_ref(PyTuple_GET_ITEM(casefolded, k));
  }
  out = std::move(list);
  return core::Native::Done;
}

PyObject* province_of(const View& view, PyObject* folded) {
  // Keys and the argument are exact str: the lookup runs no Python code.
  PyObject* row = PyDict_GetItemWithError(view.lookup.get(), folded);
  if (row == nullptr) return nullptr;
  Py_ssize_t i = PyLong_AsSsize_t(row);
  if (i < 0 || i >= PyList_GET_SIZE(view.il_cells.get())) return nullptr;
  return PyList_GET_ITEM(view.il_cells.get(), i);
}

}  // namespace places::table
