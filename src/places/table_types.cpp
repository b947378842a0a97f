// The types that the native reads of the table accept: their load at import
// and the lookup of a method as the statements find it; see table_types.hpp.
#include "places/table_types.hpp"
#include "places/prepare.hpp"

namespace places::table::detail {

Types g_types;

bool finds_own_method(PyObject* obj, PyObject* name, PyObject* method) noexcept {
  // The class's attribute is `method` (the class is as the import saw it,
  // with object's own attribute lookup): only the object's dict can shadow it.
  if (g_types.plain_lookup) {
    const int absent = core::compat::own_attribute_absent(obj, name);
    if (absent >= 0) return absent == 1;
  }
  Ref bound = Ref::steal(PyObject_GetAttr(obj, name));
  if (!bound) {
    PyErr_Clear();
    return false;
  }
  return PyMethod_Check(bound.get()) && PyMethod_GET_FUNCTION(bound.get()) == method &&
         PyMethod_GET_SELF(bound.get()) == obj;
}

}  // namespace places::table::detail

namespace places {

void prepare() noexcept {
  using core::Ref;
  using table::detail::g_types;
  if (g_types.dataframe != nullptr) return;
  PyObject* pd = core::imported(core::Imported::Pd);
  if (pd == nullptr) return;
  // Built aside and kept in one step, all or nothing of DataFrame and Series.
  Ref dataframe = Ref::steal(PyObject_GetAttr(pd, s_DataFrame));
  Ref series = Ref::steal(PyObject_GetAttr(pd, s_Series));
  if (!dataframe || !series || !PyType_Check(dataframe.get()) || !PyType_Check(series.get())) {
    PyErr_Clear();
    return;
  }
  // numpy is already imported by pandas; without it the columns are read
  // through tolist().
  Ref ndarray;
  Ref np = Ref::steal(PyImport_ImportModule("numpy"));
  if (np) ndarray = Ref::steal(PyObject_GetAttr(np.get(), s_ndarray));
  if (!ndarray || !PyType_Check(ndarray.get())) ndarray.reset();
  PyErr_Clear();
  Ref string_array, string_array_module;
  Ref arrays = Ref::steal(PyObject_GetAttr(pd, s_arrays));
  if (arrays) string_array = Ref::steal(PyObject_GetAttr(arrays.get(), s_StringArray));
  if (string_array && PyType_Check(string_array.get()))
    string_array_module = Ref::steal(PyObject_GetAttr(string_array.get(), s_module_attr));
  if (!string_array_module || !PyUnicode_CheckExact(string_array_module.get())) {
    string_array.reset();
    string_array_module.reset();
  }
  PyErr_Clear();
  // The classes' state and the methods that the statements call, as the
  // import sees them; without a stamp the native paths are off.
  Ref tolist = Ref::steal(PyObject_GetAttr(series.get(), s_tolist));
  Ref iterrows = Ref::steal(PyObject_GetAttr(dataframe.get(), s_iterrows));
  PyErr_Clear();
  auto drop_states = [] {
    core::type_stamp::clear(g_types.dataframe_state);
    core::type_stamp::clear(g_types.series_state);
    for (core::type_stamp::TypeStamp& st : g_types.string_states) core::type_stamp::clear(st);
  };
  if (!tolist || !iterrows || !core::type_stamp::take(g_types.dataframe_state, dataframe.get()) ||
      !core::type_stamp::take(g_types.series_state, series.get())) {
    drop_states();
    return;
  }
  // pandas' string arrays, where this pandas has them (already imported by it).
  {
    int k = 0;
    const char* const where[][2] = {{"pandas.arrays", "StringArray"},
                                    {"pandas.arrays", "ArrowStringArray"},
                                    {"pandas.core.arrays.string_", "StringArrayNumpySemantics"},
                                    {"pandas.core.arrays.string_arrow", "ArrowStringArrayNumpySemantics"}};
    for (const auto& w : where) {
      Ref mod = Ref::steal(PyImport_ImportModule(w[0]));
      Ref cls = mod ? Ref::steal(PyObject_GetAttrString(mod.get(), w[1])) : Ref();
      PyErr_Clear();
      if (!cls || !PyType_Check(cls.get()) || k == table::detail::Types::kStringClasses) continue;
      if (!core::type_stamp::take(g_types.string_states[k], cls.get())) {
        drop_states();
        return;
      }
      ++k;
    }
  }
  // pandas' C-level manager, block and ndarray-backed array bases, for the
  // quiet read (all three or none).
  {
    const char* const where[][2] = {{"pandas._libs.internals", "BlockManager"},
                                    {"pandas._libs.internals", "Block"},
                                    {"pandas._libs.arrays", "NDArrayBacked"}};
    Ref found[3];
    bool all = true;
    for (int k = 0; k < 3; ++k) {
      Ref mod = Ref::steal(PyImport_ImportModule(where[k][0]));
      if (mod) found[k] = Ref::steal(PyObject_GetAttrString(mod.get(), where[k][1]));
      PyErr_Clear();
      all = all && found[k] && PyType_Check(found[k].get());
    }
    if (all) {
      g_types.manager_base = found[0].release();
      g_types.block_base = found[1].release();
      g_types.ndarray_backed = found[2].release();
    }
  }
  using core::compat::type_lookup;
  PyObject* generic = type_lookup(&PyBaseObject_Type, s_getattribute);
  g_types.plain_lookup = generic != nullptr && PyFunction_Check(tolist.get()) && PyFunction_Check(iterrows.get()) &&
                         type_lookup(reinterpret_cast<PyTypeObject*>(series.get()), s_getattribute) == generic &&
                         type_lookup(reinterpret_cast<PyTypeObject*>(dataframe.get()), s_getattribute) == generic;
  g_types.tolist = tolist.release();
  g_types.iterrows = iterrows.release();
  g_types.series = series.release();
  g_types.ndarray = ndarray.release();
  g_types.string_array = string_array.release();
  g_types.string_array_module = string_array_module.release();
  g_types.dataframe = dataframe.release();  // last: the mark that the types are loaded
}

}  // namespace places
