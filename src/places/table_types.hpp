// The pandas and numpy types that the native reads of the table accept, loaded
// once at import (prepare, table_types.cpp), and the checks made against them.
#pragma once

#include "places/table_detail.hpp"

#include "core/type_stamp.hpp"

namespace places::table::detail {

// The pandas and numpy types the native reads accept, exactly (no
// subclasses): strong references loaded once at import (prepare) and never
// released, as the interpreter may have finalised before the process exits.
// dataframe is null when the load did not succeed: the native paths are then off.
struct Types {
  PyObject* dataframe = nullptr;
  PyObject* series = nullptr;
  // The classes as the import saw them, and the methods that the statements
  // call, as found on them then.
  core::type_stamp::TypeStamp dataframe_state, series_state;
  // pandas' own string arrays (StringArray, ArrowStringArray and their
  // NumPy-semantics variants, those this pandas has), as the import saw them:
  // the only arrays whose cells a column gives the native reads.
  static constexpr int kStringClasses = 4;
  core::type_stamp::TypeStamp string_states[kStringClasses];
  PyObject* tolist = nullptr;    // Series.tolist
  PyObject* iterrows = nullptr;  // DataFrame.iterrows
  // Whether both classes look attributes up as object does (their
  // __getattribute__ object's own) and hold the two methods as plain
  // functions, which an object's dict shadows.
  bool plain_lookup = false;
  PyObject* ndarray = nullptr;              // null without numpy: columns are read by tolist()
  PyObject* string_array = nullptr;         // pandas.arrays.StringArray, when pandas has it
  PyObject* string_array_module = nullptr;  // and its __module__, an exact str
  // The C-level (Cython) bases of pandas' frame manager and blocks and of its
  // arrays backed by an ndarray, which define the attributes the quiet read
  // takes (quiet_read.cpp); null where this pandas has other ones: no quiet read.
  PyObject* manager_base = nullptr;  // pandas._libs.internals.BlockManager
  PyObject* block_base = nullptr;    // pandas._libs.internals.Block
  PyObject* ndarray_backed = nullptr;  // pandas._libs.arrays.NDArrayBacked
};
extern Types g_types;

// Whether DataFrame and Series are as the import saw them (the string
// array is checked where its cells are read). No Python code runs.
inline bool pandas_unchanged() noexcept {
  Types& t = g_types;
  return core::type_stamp::holds(t.dataframe_state) && core::type_stamp::holds(t.series_state);
}

// Whether `type` is one of pandas' own string arrays, as the import saw it.
inline bool known_string_array(PyTypeObject* type) noexcept {
  for (core::type_stamp::TypeStamp& st : g_types.string_states) {
    if (st.type == reinterpret_cast<PyObject*>(type)) return core::type_stamp::holds(st);
  }
  return false;
}

// Whether `obj.<name>` is `method` bound to `obj`, as the statements' own
// lookup would find it. A failed lookup (only memory can fail it while the
// classes hold) declines too.
bool finds_own_method(PyObject* obj, PyObject* name, PyObject* method) noexcept;

}  // namespace places::table::detail
