// The bodies of the eleven module functions, for the function table only: no
// other file sees the subsystems' bodies. Each takes its arguments bound, in
// parameter order, as borrowed references (see core/function_ids.hpp).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace entities {
PyObject* replace_chars(PyObject* const* args);     // (entity)
PyObject* check_entity(PyObject* const* args);      // (entity)
PyObject* regexp_predict(PyObject* const* args);    // (input_text, regex_labels)
}  // namespace entities

namespace scoring {
PyObject* calculate_score(PyObject* const* args);   // (ent1, ent2, lines_dict, len_ip_addresses)
}  // namespace scoring

namespace places {
PyObject* find_il_for_ilce(PyObject* const* args);              // (ilce)
PyObject* read_iller_list(PyObject* const* args);               // ()
PyObject* read_ilceler_list(PyObject* const* args);             // ()
PyObject* normalize_turkish_characters(PyObject* const* args);  // (s)
PyObject* is_city_in_illerList(PyObject* const* args);          // (city_name)
PyObject* is_city_in_ilcelerList(PyObject* const* args);        // (city_name)
PyObject* predict_cities(PyObject* const* args);                // (header_text, all_text)
}  // namespace places
