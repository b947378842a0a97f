#include "module/function_table.hpp"

#include "module/function_bodies.hpp"

namespace frame {

using namespace core;

// The local names only serve introspection (the code objects' co_varnames).
const FunctionSpec kFunctions[kFunctionCount] = {
    {FuncId::replace_chars, "replace_chars", "utils_quenlark_v3_3.replace_chars", 1, {"entity"},
     "entity_label entity_text entity_start pattern result new_entity_end corrected_entity",
     entities::replace_chars},
    {FuncId::check_entity, "check_entity", "utils_quenlark_v3_3.check_entity", 1, {"entity"},
     "enlarged_entity_list entity_label entity_text entity_start entity_end new_entity_label "
     "entity_split port_text_list ind entity_list entity_",
     entities::check_entity},
    {FuncId::RegExp_Predict, "RegExp_Predict", "utils_quenlark_v3_3.RegExp_Predict", 2,
     {"input_text", "regex_labels"},
     "regex_output ip_address_list date_list time_list time_zone_list port_number_list new_text "
     "regex_list token_tuple token label len_token dummy_text start end RegEx_tokens_selected "
     "token_dict",
     entities::regexp_predict},
    {FuncId::calculate_score, "calculate_score", "utils_quenlark_v3_3.calculate_score", 4,
     {"ent1", "ent2", "lines_dict", "len_ip_addresses"},
     "line_1 line_2 bbox_corner_1 bbox_corner_2 item line_score bbox_score char_score score",
     scoring::calculate_score},
    {FuncId::find_il_for_ilce, "find_il_for_ilce", "utils_quenlark_v3_3.find_il_for_ilce", 1,
     {"ilce"}, "ind row row_text_normalized ilce_normalized il", places::find_il_for_ilce},
    {FuncId::read_iller_list, "read_iller_list", "utils_quenlark_v3_3.read_iller_list", 0, {},
     "iller illerList item", places::read_iller_list},
    {FuncId::read_ilceler_list, "read_ilceler_list", "utils_quenlark_v3_3.read_ilceler_list", 0,
     {}, "ilceler ilcelerList item", places::read_ilceler_list},
    {FuncId::normalize_turkish_characters, "normalize_turkish_characters",
     "utils_quenlark_v3_3.normalize_turkish_characters", 1, {"s"}, "turkish_char_map",
     places::normalize_turkish_characters},
    {FuncId::is_city_in_illerList, "is_city_in_illerList",
     "utils_quenlark_v3_3.is_city_in_illerList", 1, {"city_name"},
     "city_list normalized_city_name normalized_city_list city", places::is_city_in_illerList},
    {FuncId::is_city_in_ilcelerList, "is_city_in_ilcelerList",
     "utils_quenlark_v3_3.is_city_in_ilcelerList", 1, {"city_name"},
     "city_list normalized_city_name normalized_city_list city", places::is_city_in_ilcelerList},
    {FuncId::predict_cities, "predict_cities", "utils_quenlark_v3_3.predict_cities", 2,
     {"header_text", "all_text"}, "sehirler sehirler_conf header_text_list text il text_",
     places::predict_cities},
};

}  // namespace frame
