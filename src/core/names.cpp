#include "core/names.hpp"

namespace core {

namespace {
// Static-initialisation-order safe: a plain pointer, zero-initialised before any constructor.
Name* g_names = nullptr;
}  // namespace

Name::Name(const char* utf8) noexcept : utf8_(utf8), next_(g_names) { g_names = this; }

int Name::intern_all() {
  for (Name* n = g_names; n != nullptr; n = n->next_) {
    if (n->obj_ != nullptr) continue;
    PyObject* s = PyUnicode_FromString(n->utf8_);
    if (s == nullptr) return -1;
    PyUnicode_InternInPlace(&s);
    n->obj_ = s;
  }
  return 0;
}

}  // namespace core
