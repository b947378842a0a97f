// Names and small helpers shared by the place-name functions.
#pragma once

#include "module/frame.hpp"

namespace places {

// Globals read by name at every use.
inline frame::Name s_df{"df"};
inline frame::Name s_normalize{"normalize_turkish_characters"};
inline frame::Name s_read_iller_list{"read_iller_list"};
inline frame::Name s_read_ilceler_list{"read_ilceler_list"};
inline frame::Name s_is_city_in_illerList{"is_city_in_illerList"};
inline frame::Name s_is_city_in_ilcelerList{"is_city_in_ilcelerList"};
inline frame::Name s_find_il_for_ilce{"find_il_for_ilce"};

// Column names: "İl" and "İlçe".
inline frame::Name s_col_il{"\xC4\xB0l"};
inline frame::Name s_col_ilce{"\xC4\xB0l\xC3\xA7" "e"};

// Method and attribute names.
inline frame::Name s_tolist{"tolist"};
inline frame::Name s_casefold{"casefold"};
inline frame::Name s_translate{"translate"};
inline frame::Name s_lower{"lower"};
inline frame::Name s_maketrans{"maketrans"};
inline frame::Name s_iterrows{"iterrows"};
inline frame::Name s_split{"split"};
inline frame::Name s_extend{"extend"};
inline frame::Name s_values{"_values"};
inline frame::Name s_DataFrame{"DataFrame"};
inline frame::Name s_Series{"Series"};
inline frame::Name s_ndarray{"ndarray"};
inline frame::Name s_inner_ndarray{"_ndarray"};
inline frame::Name s_arrays{"arrays"};
inline frame::Name s_StringArray{"StringArray"};
inline frame::Name s_module_attr{"__module__"};

// Literals.
inline frame::Name s_empty{""};

// True when the module global `name` is still the function the import bound for `id`.
// Never raises.
inline bool is_own(PyObject* name, frame::FuncId id) noexcept {
  PyObject* dict = frame::module_dict();
  PyObject* own = frame::own_function(id);
  if (dict == nullptr || own == nullptr) return false;
  PyObject* v = PyDict_GetItemWithError(dict, name);  // borrowed
  if (v == nullptr) {
    PyErr_Clear();
    return false;
  }
  return v == own;
}

// Folded form of an exact str: equal to s.translate(map).lower() with the
// twelve-letter map. New reference, or nullptr with an exception set.
PyObject* fold_exact(PyObject* s);

}  // namespace places
