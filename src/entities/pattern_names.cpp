#include "entities/pattern_names.hpp"

namespace entities::patterns {

RowNames g_row_names[kPatternCount] = {
    {core::Name(kRows[0].global), core::Name(kRows[0].label)},
    {core::Name(kRows[1].global), core::Name(kRows[1].label)},
    {core::Name(kRows[2].global), core::Name(kRows[2].label)},
    {core::Name(kRows[3].global), core::Name(kRows[3].label)},
    {core::Name(kRows[4].global), core::Name(kRows[4].label)},
};
static_assert(kPatternCount == 5, "one entry above per row of kRows");

}  // namespace entities::patterns
