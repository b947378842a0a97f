// Names and small helpers shared by the place-name functions.
#pragma once

#include "core/compat.hpp"
#include "core/globals.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"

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
inline core::Name s_getattribute{"__getattribute__"};
// pandas' internal attributes that its own C code (Cython) defines on the
// frame's manager and blocks (see quiet_read.cpp).
inline core::Name s_mgr{"_mgr"};
inline core::Name s_blocks{"blocks"};
inline core::Name s_axes{"axes"};
inline core::Name s_block_values{"values"};
inline core::Name s_mgr_locs{"_mgr_locs"};
inline core::Name s_base{"base"};

// Literals.
inline core::Name s_empty{""};

// The folded form of an exact str that core::exact_str or exact_str_item
// (core/text.hpp) let through, or that the module made, as the native paths
// compute it: equal to s.translate(map).lower() with the twelve-letter map.
// New reference, or nullptr with an exception set.
PyObject* fold_native(PyObject* s);

}  // namespace places
