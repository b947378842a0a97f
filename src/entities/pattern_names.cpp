#include "entities/pattern_names.hpp"

#include <string_view>
#include <utility>

namespace entities::patterns {

RowNames g_row_names[kPatternCount] = {
    {core::Name(kRows[0].global), core::Name(kRows[0].label)},
    {core::Name(kRows[1].global), core::Name(kRows[1].label)},
    {core::Name(kRows[2].global), core::Name(kRows[2].label)},
    {core::Name(kRows[3].global), core::Name(kRows[3].label)},
    {core::Name(kRows[4].global), core::Name(kRows[4].label)},
};
static_assert(kPatternCount == 5, "one entry above per row of kRows");

std::unique_ptr<const scan::Engine> g_engine;

void build_engine() {
  if (g_engine) return;
  std::string_view texts[kPatternCount];
  for (int i = 0; i < kPatternCount; ++i) texts[i] = kRows[i].text;
  std::unique_ptr<const scan::Engine> built = scan::Engine::build(texts, nullptr);
  if (!built) return;
  // findall gives the group's text where the compiled pattern has a group:
  // the engine's spans are the group's only where its text has the same.
  for (int i = 0; i < kPatternCount; ++i)
    if (built->groups(i) != kRows[i].groups) return;
  g_engine = std::move(built);
}

}  // namespace entities::patterns
