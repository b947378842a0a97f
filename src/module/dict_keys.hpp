// Whether a lookup in an exact dict can run Python code.
//
// Looking up an exact str in an exact dict runs Python code only when the dict
// holds a key that is not an exact str: a key with the same hash has its own
// `__eq__` called. CPython marks a dict whose keys are all exact strs (its
// lookups then compare strs only); this reads that mark. The layout it reads is
// the interpreter's own, so `init` checks it on dicts whose answer is known
// and, should the check fail, every dict counts as one whose lookups may run
// Python code (correct, only slower).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

namespace frame::dict_keys {

// The start of the interpreter's keys object, as far as it is read here.
struct KeysPrefix {
  Py_ssize_t refcnt;
#if PY_VERSION_HEX < 0x030B0000
  Py_ssize_t size;
  void* lookup;  // one lookup routine per kind of keys
#else
  uint8_t log2_size;
  uint8_t log2_index_bytes;
  uint8_t kind;  // 0: any keys; otherwise exact strs only
#endif
};

namespace detail {
inline bool g_usable = false;
#if PY_VERSION_HEX < 0x030B0000
inline void* g_str_lookups[2] = {};  // the routines of dicts with exact str keys only
#endif

inline const KeysPrefix* keys_of(PyObject* dict) noexcept {
  return reinterpret_cast<const KeysPrefix*>(reinterpret_cast<PyDictObject*>(dict)->ma_keys);
}
}  // namespace detail

// True only when `dict`, an exact dict, holds exact str keys only, so that a
// lookup of an exact str in it runs no Python code.
inline bool str_keys_only(PyObject* dict) noexcept {
  if (!detail::g_usable) return false;
  const KeysPrefix* k = detail::keys_of(dict);
#if PY_VERSION_HEX < 0x030B0000
  return k->lookup == detail::g_str_lookups[0] || k->lookup == detail::g_str_lookups[1];
#else
  return k->kind != 0;
#endif
}

// Learns and checks the mark on dicts made here. 0, or -1 with an exception set
// (memory exhaustion only).
inline int init() {
  detail::g_usable = false;
  PyObject* str_only = PyDict_New();    // {"a": 0}
  PyObject* str_holes = PyDict_New();   // {"b": 0} after "a" was deleted
  PyObject* any_keys = PyDict_New();    // {"a": 0, 0: 0}
  PyObject* a = PyUnicode_FromString("a");
  PyObject* b = PyUnicode_FromString("b");
  PyObject* zero = PyLong_FromLong(0);
  int rc = -1;
  if (str_only && str_holes && any_keys && a && b && zero &&
      PyDict_SetItem(str_only, a, zero) == 0 && PyDict_SetItem(str_holes, a, zero) == 0 &&
      PyDict_SetItem(str_holes, b, zero) == 0 && PyDict_DelItem(str_holes, a) == 0 &&
      PyDict_SetItem(any_keys, a, zero) == 0 && PyDict_SetItem(any_keys, zero, zero) == 0) {
    rc = 0;
#if PY_VERSION_HEX < 0x030B0000
    detail::g_str_lookups[0] = detail::keys_of(str_only)->lookup;
    detail::g_str_lookups[1] = detail::keys_of(str_holes)->lookup;
    const void* general = detail::keys_of(any_keys)->lookup;
    detail::g_usable = general != detail::g_str_lookups[0] && general != detail::g_str_lookups[1] &&
                       general != nullptr && detail::g_str_lookups[0] != nullptr &&
                       detail::g_str_lookups[1] != nullptr;
#else
    detail::g_usable = detail::keys_of(str_only)->kind != 0 &&
                       detail::keys_of(str_holes)->kind != 0 && detail::keys_of(any_keys)->kind == 0;
#endif
  }
  Py_XDECREF(str_only);
  Py_XDECREF(str_holes);
  Py_XDECREF(any_keys);
  Py_XDECREF(a);
  Py_XDECREF(b);
  Py_XDECREF(zero);
  return rc;
}

}  // namespace frame::dict_keys
