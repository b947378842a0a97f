// What the place-name functions take from pandas once, at import.
#pragma once

namespace places {

// Loads the pandas and numpy types that the native reads of the table accept,
// from the pandas that the module body bound; called right after it is bound.
// Never fails the import: without the types (a pandas that lacks them, or a
// failure while reading them) the native paths stay off and the faithful
// paths serve every call. An import that finds them loaded by an earlier one
// keeps those.
void prepare() noexcept;

}  // namespace places
