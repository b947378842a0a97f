// Names and small helpers shared by the place-name functions.
#pragma once

#include "core/compat.hpp"
#include "core/globals.hpp"

namespace places {

// Globals read by name at every use.
inline core::Name s_df{"df"};
inline core::Name s_normalize{"normalize_turkish_characters"};
inline core::Name s_read_iller_list{"read_iller_list"};
inline core::Name s_read_ilceler_list{"read_ilceler_list"};
inline core::Name s_is_city_in_illerList{"is_city_in_illerList"};
inline core::Name s_is_city_in_ilcelerList{"is_city_in_ilcelerList"};
inline core::Name s_find_il_for_ilce{"find_il_for_ilce"};

// Column names: "İl" and "İlçe".
inline core::Name s_col_il{"\xC4\xB0l"};
inline core::Name s_col_ilce{"\xC4\xB0l\xC3\xA7" "e"};

// Method and attribute names.
inline core::Name s_tolist{"tolist"};
inline core::Name s_casefold{"casefold"};
inline core::Name s_translate{"translate"};
inline core::Name s_lower{"lower"};
inline core::Name s_maketrans{"maketrans"};
inline core::Name s_iterrows{"iterrows"};
inline core::Name s_split{"split"};
inline core::Name s_extend{"extend"};
inline core::Name s_values{"_values"};
inline core::Name s_DataFrame{"DataFrame"};
inline core::Name s_Series{"Series"};
inline core::Name s_ndarray{"ndarray"};
inline core::Name s_inner_ndarray{"_ndarray"};
inline core::Name s_arrays{"arrays"};
inline core::Name s_StringArray{"StringArray"};
inline core::Name s_module_attr{"__module__"};

// Literals.
inline core::Name s_empty{""};

// True when the module global `name` is still the function the import bound for `id`.
// Never raises.
// Also false while the namespace holds a key that is not an exact str: a
// lookup in it may then run that key's __eq__, and the native paths, which
// look names up fewer times than the steps, would run it fewer times.
inline bool is_own(PyObject* name, core::FuncId id) noexcept {
  PyObject* dict = core::module_dict();
  PyObject* own = core::own_function(id);
  if (dict == nullptr || own == nullptr || !core::dict_keys::str_keys_only(dict)) return false;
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
