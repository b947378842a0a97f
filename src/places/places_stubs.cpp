// placeholder until the place-name functions land
#include "module/frame.hpp"
namespace places {
// Defines weak fallbacks that raise NotImplementedError with the function's own name; at link time
// a strong definition takes precedence over them.
#define UQ_STUB(f) __attribute__((weak)) PyObject* f(PyObject* const*) { PyErr_SetString(PyExc_NotImplementedError, #f); return nullptr; }
UQ_STUB(find_il_for_ilce)
UQ_STUB(read_iller_list)
UQ_STUB(read_ilceler_list)
UQ_STUB(normalize_turkish_characters)
UQ_STUB(is_city_in_illerList)
UQ_STUB(is_city_in_ilcelerList)
UQ_STUB(predict_cities)
}
