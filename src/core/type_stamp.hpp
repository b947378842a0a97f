// Whether a class is in the state the import saw, told per call with a few
// compares: the check behind the native paths that stand in for code a class
// runs (re's flags, pandas' DataFrame and Series).
//
// A stamp is taken once, of one class: its method resolution order (held) and
// a copy of the namespace of every class in it. While the stamp holds, every
// attribute found on the class through that order (special methods, and so
// the slots that the interpreter calls, included) is the object it was then.
//
// The per-call check is the interpreter's own mark of a class's state: from
// 3.11 on the version tag, which any change of the class or of a class it
// inherits from clears and which is never handed out twice; on 3.10, where
// sys._clear_type_cache() starts the tags over, the version tag of each
// namespace in the order (which no change of a dict leaves as it was) and
// the order's identity. When the mark differs (a host patched the class, as
// unittest.mock.patch.object does, and maybe put it back), the namespaces are
// compared entry by entry with the copies; equal, the class is what it was
// and the mark is taken afresh, so a patch undone costs one such comparison.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

#include "core/compat.hpp"

namespace core::type_stamp {

// How many classes of an order a stamp follows (a longer one has no stamp).
inline constexpr Py_ssize_t kDepth = 16;

struct TypeStamp {
  PyObject* type = nullptr;   // held
  PyObject* mro = nullptr;    // held: the order as it was
  PyObject* dicts = nullptr;  // held: a tuple of copies of the order's namespaces
  unsigned int tag = 0;                // 3.11 on: the class's version tag
  // 3.10: the namespaces of the order's classes that can change (not
  // immutable types), held through the order, with their version tags.
  PyObject* followed[kDepth] = {};
  uint64_t versions[kDepth] = {};
  Py_ssize_t followed_count = 0;
};

// Takes the stamp of the class `type`; false (a stamp that never holds, no
// exception set) when it has none to go by or memory ran out. Allocates.
bool take(TypeStamp& s, PyObject* type) noexcept;

// The state compared again, after the interpreter's mark moved (or none was
// taken): the namespaces with their copies, the mark taken afresh when equal.
bool renew(TypeStamp& s) noexcept;

// Whether the class is in the state the stamp was taken in. Runs no Python
// code and leaves no exception set.
inline bool holds(TypeStamp& s) noexcept {
  // The mark, inline.
#if PY_VERSION_HEX >= 0x030B0000
  // A nonzero tag that the class still carries.
  if (s.tag != 0 && compat::type_version(reinterpret_cast<PyTypeObject*>(s.type)) == s.tag) return true;
#else
  // The same order, each namespace that can change with its tag.
  if (s.type != nullptr && reinterpret_cast<PyTypeObject*>(s.type)->tp_mro == s.mro) {
    bool same = true;
    for (Py_ssize_t i = 0; i < s.followed_count && same; ++i) same = compat::dict_version(s.followed[i]) == s.versions[i];
    if (same) return true;
  }
#endif
  return renew(s);
}

// Drops what the stamp holds.
void clear(TypeStamp& s) noexcept;

}  // namespace core::type_stamp
