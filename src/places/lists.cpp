// read_iller_list(), read_ilceler_list(), is_city_in_illerList(city_name),
// is_city_in_ilcelerList(city_name)
// The province and district name lists of the table, and whether a
// token names a province or a district in folded form.
//
// Native path of the readers when the table passes the check of every native
// read of it (table.hpp): a new list at every call, from the sorted names kept
// with the table's snapshot. Of the membership tests when, besides, the reader
// and the folding are the module's own functions: from the folded names of
// the table.
#include "places/table.hpp"

namespace places {
namespace {

using core::Ref;

// The distinct names of column `column` of df, sorted, each followed by its
// case-folded form. New reference, or nullptr with an exception set.
PyObject* name_list(PyObject* column) {
  Ref df = Ref::steal(core::lookup_global(s_df));
  if (!df) return nullptr;
  Ref col = Ref::steal(PyObject_GetItem(df.get(), column));
  if (!col) return nullptr;
  Ref names = Ref::steal(PyObject_CallMethodNoArgs(col.get(), s_tolist));
  if (!names) return nullptr;
  Ref distinct = Ref::steal(PySet_New(names.get()));
  if (!distinct) return nullptr;
  Ref sorted = Ref::steal(PySequence_List(distinct.get()));
  if (!sorted) return nullptr;
  if (PyList_Sort(sorted.get()) < 0) return nullptr;
  Ref result = Ref::steal(PyList_New(0));
  if (!result) return nullptr;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(sorted.get()); ++i) {
    // casefold of a cell that is not a str may run any code: the item is held.
    Ref item = Ref::borrow(PyList_GET_ITEM(sorted.get(), i));
    if (PyList_Append(result.get(), item.get()) < 0) return nullptr;
    Ref folded = Ref::steal(PyObject_CallMethodNoArgs(item.get(), s_casefold));
    if (!folded || PyList_Append(result.get(), folded.get()) < 0) return nullptr;
  }
  return result.release();
}

// The name list from the snapshot: the statements read `df`, its column and
// the column's tolist() (refresh checks all three are pandas' own), then
// call only the built-in set, sort and str.casefold on exact str cells.
core::Native native_list(table::Need column, Ref& out) {
  table::View view;
  const core::Native read = table::refresh(column | table::kTolist | table::kNames, view);
  if (read != core::Native::Done) return read;
  return table::name_list(view, column, out);
}

PyObject* reader(PyObject* column_name, table::Need column) {
  Ref out;
  return core::answer(core::Path::name_list, native_list(column, out), out,
                      [=] { return name_list(column_name); });
}

// The membership test on the folded names of the table's column `need`.
core::Native native(PyObject* city_name, PyObject* reader, core::FuncId reader_id,
                    table::Need need, Ref& out) {
  table::View view;
  // The reader is checked before the table is read, the folding after it
  // (reading the table runs pandas, which may rebind either).
  if (!PyUnicode_CheckExact(city_name) || !core::still_bound(reader, reader_id)) {
    return core::Native::Declined;
  }
  const core::Native read = table::refresh(need | table::kTolist, view);
  if (read != core::Native::Done) return read;
  if (!core::still_bound(s_normalize, core::FuncId::normalize_turkish_characters)) {
    return core::Native::Declined;
  }
  PyObject* set = need == table::kIl ? view.provinces.get() : view.districts.get();
  // The statements fold the name after reading the table.
  if (core::ready(city_name) < 0) return core::Native::Error;
  // Folding an exact str and a set of exact str run no Python code.
  Ref folded = Ref::steal(fold_native(city_name));
  if (!folded) return core::Native::Error;
  const int found = PySet_Contains(set, folded.get());
  if (found < 0) return core::Native::Error;
  out = Ref::steal(PyBool_FromLong(found));
  return core::Native::Done;
}

// The membership test against the list that `reader` returns.
PyObject* faithful(PyObject* city_name, PyObject* reader) {
  Ref city_list = Ref::steal(core::call_global(reader, nullptr, 0));
  if (!city_list) return nullptr;
  PyObject* arg = city_name;
  Ref normalized_name = Ref::steal(core::call_global(s_normalize, &arg, 1));
  if (!normalized_name) return nullptr;
  Ref normalized_list = Ref::steal(PyList_New(0));
  if (!normalized_list) return nullptr;
  Ref it = Ref::steal(PyObject_GetIter(city_list.get()));
  if (!it) return nullptr;
  while (PyObject* raw = PyIter_Next(it.get())) {
    Ref city = Ref::steal(raw);
    PyObject* city_arg = city.get();
    Ref normalized = Ref::steal(core::call_global(s_normalize, &city_arg, 1));
    if (!normalized || PyList_Append(normalized_list.get(), normalized.get()) < 0) return nullptr;
  }
  if (PyErr_Occurred()) return nullptr;
  int found = PySequence_Contains(normalized_list.get(), normalized_name.get());
  if (found < 0) return nullptr;
  return PyBool_FromLong(found);
}

PyObject* membership(PyObject* city_name, PyObject* reader, core::FuncId reader_id,
                     table::Need need) {
  Ref out;
  return core::answer(core::Path::membership, native(city_name, reader, reader_id, need, out), out,
                      [=] { return faithful(city_name, reader); });
}

}  // namespace

PyObject* read_iller_list(PyObject* const*) { return reader(s_col_il, table::kIl); }

PyObject* read_ilceler_list(PyObject* const*) { return reader(s_col_ilce, table::kIlce); }

PyObject* is_city_in_illerList(PyObject* const* args) {
  return membership(args[0], s_read_iller_list, core::FuncId::read_iller_list, table::kIl);
}

PyObject* is_city_in_ilcelerList(PyObject* const* args) {
  return membership(args[0], s_read_ilceler_list, core::FuncId::read_ilceler_list,
                    table::kIlce);
}

}  // namespace places
