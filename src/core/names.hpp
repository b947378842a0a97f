// Interned string constants. A file declares the names it needs as statics,
//   core::Name s_label("label");
// and the exec step interns every declared name once, before the module body runs.
// A call never builds one of these strings.
#pragma once

#include "core/ref.hpp"

namespace core {

class Name {
 public:
  explicit Name(const char* utf8) noexcept;
  Name(const Name&) = delete;
  Name& operator=(const Name&) = delete;

  // Borrowed; valid after the exec step interned the names.
  PyObject* get() const noexcept { return obj_; }
  operator PyObject*() const noexcept { return obj_; }

  // Interns every declared name that is not interned yet. 0, or -1 with an exception set.
  static int intern_all();

 private:
  const char* utf8_;
  PyObject* obj_ = nullptr;  // owned for the life of the process once set
  Name* next_;
};

}  // namespace core
