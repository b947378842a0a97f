// The one shape of every function body: first the native path, which answers
// directly from the objects' own data where the inputs are the exact built-in
// types and the globals are still what the import bound, and which either
// answers (Done), fails with the statements' exception (Error), or declines
// before anything observable happened (Declined: before it ran Python code, or
// after code that raised nothing; an exception that Python code it ran raised
// is the call's, Error); then, when it declined, the
// faithful path: the function's statements in their order through the generic
// API, right for any input.
#pragma once

#include "core/path_counts.hpp"
#include "core/ref.hpp"

namespace core {

enum class Native { Done, Declined, Error };

// A body's answer: what the native path gave (`out` when Done, null with its
// exception set when Error), or the faithful path's when it declined. `path`
// names the native path in the counts (core/path_counts.hpp).
template <class Faithful>
inline PyObject* answer(Path path, Native native, Ref& out, Faithful faithful) {
  if (native != Native::Declined) count(path);
  switch (native) {
    case Native::Done:
      return out.release();
    case Native::Error:
      return nullptr;
    case Native::Declined:
      break;
  }
  return faithful();
}

}  // namespace core
