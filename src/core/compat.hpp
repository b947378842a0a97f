// The C API pieces whose spelling differs between CPython 3.10 and 3.15, and the
// few private ones the module reads. Nothing else in the tree names a private
// interpreter function or reads an interpreter structure directly.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <frameobject.h>

#if PY_VERSION_HEX < 0x030B0000
#include <longintrepr.h>  // the digits of an int, for the inline read of small values (3.11
                          // and later include it from Python.h)
#endif

#include <cstdint>

#include "core/ref.hpp"
#include "platform/compiler.hpp"

// The module reads an int's digits and a dict's entries in place, as these
// headers lay them out: their configuration must be the interpreter's. On
// Windows every interpreter the module is built for is 64-bit with 30-bit
// digits; CPython 3.10's PC/pyconfig.h sets that up (MS_WIN64) only under MSVC,
// and a build by another compiler without -DMS_WIN64 would read 15-bit digits.
#if defined(_WIN32) && (!defined(MS_WIN64) || SIZEOF_VOID_P != 8 || PyLong_SHIFT != 30)
#error "utils_quenlark_v3_3: not the configuration of a 64-bit Windows interpreter (needs MS_WIN64, SIZEOF_VOID_P 8 and 30-bit int digits: with mingw, pass -DMS_WIN64)"
#endif
static_assert(SIZEOF_VOID_P == sizeof(void*), "the interpreter's configuration is for another pointer size");

namespace core::compat {

// The configuration read above, as the module was compiled (pointer bytes,
// bits and bytes of an int digit), for the test that compares it with the
// interpreter's own sys.int_info and struct.calcsize('P').
inline constexpr int kBuildFacts[3] = {SIZEOF_VOID_P, PyLong_SHIFT, static_cast<int>(sizeof(digit))};

// A new frame for `code` with `globals`, positioned on the code's first line, for a
// synthetic traceback entry. New reference, or nullptr with an exception set.
inline PyFrameObject* new_frame(PyCodeObject* code, PyObject* globals) {
  PyFrameObject* f = PyFrame_New(PyThreadState_Get(), code, globals, nullptr);
#if PY_VERSION_HEX < 0x030B0000
  if (f != nullptr) f->f_lineno = code->co_firstlineno;
#endif
  return f;
}

// Gives a str its canonical code points where it has none yet: before 3.12 a
// str made by the legacy API (PyUnicode_FromUnicode(NULL, n), filled through
// its wide buffer) holds only that buffer until it is readied. Runs no Python
// code; may allocate. 0, or -1 with MemoryError set. From 3.12 on every str
// is ready and this does nothing.
inline int unicode_ready(PyObject* s) noexcept {
#if PY_VERSION_HEX < 0x030C0000
  return PyUnicode_READY(s);
#else
  (void)s;
  return 0;
#endif
}

// Whether a str holds its canonical code points (always so from 3.12 on).
inline bool unicode_is_ready(PyObject* s) noexcept {
#if PY_VERSION_HEX < 0x030C0000
  return PyUnicode_IS_READY(s);
#else
  (void)s;
  return true;
#endif
}

// A new empty dict with room for `n` items without resizing. New reference, or
// nullptr with an exception set.
inline PyObject* new_dict_presized(Py_ssize_t n) { return _PyDict_NewPresized(n); }

// A new empty dict that, given `n` exact str keys in turn, becomes the dict a
// dict display of those keys makes: the same kind of key table (from 3.11 on a
// display of str keys gets a table for str keys only, where a presized dict
// gets a general one) and the same size. Before 3.11 there is one kind, and the
// display presizes. New reference, or nullptr with an exception set.
inline PyObject* new_display_dict(Py_ssize_t n) {
#if PY_VERSION_HEX < 0x030B0000
  return _PyDict_NewPresized(n);
#else
  (void)n;  // the first str key gives the table its kind; the sixth grows it as a display sizes it
  return PyDict_New();
#endif
}

// On 3.10 PyDict_Copy of a dict whose keys are shared (an instance's attribute
// dict) shares the key table and holds only the values: 104 bytes for five
// keys against 232 for a copy of a plain dict. From 3.11 on the plain copy is
// the smaller (184 bytes on 3.13, where the shared-keys copy takes 336).
// A dict with `n` keys[i] -> values[i] in turn whose key table is shared, so
// that its copies share it too (an instance's attribute dict, every template
// made here being an instance of one class, the attributes set in one order).
// New reference; nullptr with no exception set where the interpreter did not
// make a dict of shared keys; nullptr with an exception set on an error.
// From 3.11 on, always nullptr with no exception.
inline PyObject* new_shared_keys_dict(PyObject* const* keys, PyObject* const* values, Py_ssize_t n) {
#if PY_VERSION_HEX < 0x030B0000
  static PyObject* holder_type = nullptr;  // made once, kept for the process
  if (holder_type == nullptr) {
    holder_type = PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type), "s()N", "record",
                                        PyDict_New());
    if (holder_type == nullptr) return nullptr;
  }
  Ref holder = Ref::steal(PyObject_CallNoArgs(holder_type));
  if (!holder) return nullptr;
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (PyObject_SetAttr(holder.get(), keys[i], values[i]) < 0) return nullptr;
  }
  PyObject** slot = _PyObject_GetDictPtr(holder.get());
  if (slot == nullptr || *slot == nullptr || !_PyDict_HasSplitTable(reinterpret_cast<PyDictObject*>(*slot)) ||
      PyDict_GET_SIZE(*slot) != n) {
    return nullptr;
  }
  return Ref::borrow(*slot).release();
#else
  (void)keys, (void)values, (void)n;
  return nullptr;
#endif
}

// The value of an exact int held in a single digit, read inline; false for a
// larger one.
inline bool compact_int_value(PyObject* o, long long& out) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
  if (!PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(o))) return false;
  out = static_cast<long long>(PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(o)));
  return true;
#else
  const Py_ssize_t size = Py_SIZE(o);
  if (size > 1 || size < -1) return false;
  out = static_cast<long long>(size) *
        static_cast<long long>(reinterpret_cast<PyLongObject*>(o)->ob_digit[0]);
  return true;
#endif
}

// Whether the interpreter gives dicts a version tag (3.10 to 3.13): a value that
// every change of a dict replaces by one that no dict ever had before.
inline constexpr bool kDictVersionTags = PY_VERSION_HEX < 0x030E0000;

// The version tag of an exact dict, or 0 where it has none to go by: where
// kDictVersionTags fails, and for a dict that keeps its values apart from its
// keys (an object's attribute dict; on 3.13 a store through the object changes
// such a dict without a new tag). A nonzero tag stands for one state of one
// dict: while a dict's tag is what it was, it holds the same keys bound to the
// same objects, and a dict made since (at the same address or not) has another.
inline uint64_t dict_version(PyObject* dict) noexcept {
#if PY_VERSION_HEX < 0x030E0000
  auto* d = reinterpret_cast<PyDictObject*>(dict);
  if (d->ma_values != nullptr) return 0;
  UQ_ALLOW_DEPRECATED_BEGIN
  return d->ma_version_tag;  // deprecated from 3.12 on, still kept up to date by every change
  UQ_ALLOW_DEPRECATED_END
#else
  (void)dict;
  return 0;
#endif
}

// Whether an exact dict keeps its values apart from its keys (an object's
// attribute dict, whose values the object itself may change). Read from the
// interpreter's layout of a dict; core/dict_watch.cpp checks the answer at
// import on dicts whose answer is known, and without that answer follows no
// dict of the host's.
inline bool dict_values_apart(PyObject* dict) noexcept {
  return reinterpret_cast<PyDictObject*>(dict)->ma_values != nullptr;
}


// The builtins a function's code reads a name from when its globals lack it:
// the dict the function took at its making (a read-only field).
inline PyObject* function_builtins(PyObject* fn) noexcept {
  return reinterpret_cast<PyFunctionObject*>(fn)->func_builtins;
}

// A type's version tag where the interpreter's tags stand for one state of a
// type and are never handed out twice (3.11 on; 0: none, and always 0 before
// 3.11, where sys._clear_type_cache() starts the tags over). A change of the
// type or of a class it inherits from clears it.
inline unsigned int type_version(PyTypeObject* type) noexcept {
#if PY_VERSION_HEX < 0x030B0000
  (void)type;
  return 0;
#else
#if PY_VERSION_HEX < 0x030D0000
  if (!PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG)) return 0;
#endif
  return type->tp_version_tag;
#endif
}

// Gives `type` a version tag where it has none yet (from 3.11 on), through
// the method cache with `probe`, an interned name, on 3.11. Runs no Python code.
inline void assign_type_version(PyTypeObject* type, PyObject* probe) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
  (void)probe;
  (void)PyUnstable_Type_AssignVersionTag(type);
#elif PY_VERSION_HEX >= 0x030B0000
  (void)_PyType_Lookup(type, probe);
#else
  (void)type, (void)probe;
#endif
}

}  // namespace core::compat

// Whether a lookup in an exact dict can run Python code.
//
// Looking up an exact str in an exact dict runs Python code only when the dict
// holds a key that is not an exact str: a key with the same hash has its own
// `__eq__` called. CPython marks a dict whose keys are all exact strs (its
// lookups then compare strs only); this reads that mark. The layout it reads is
// the interpreter's own, so `init` checks it on dicts whose answer is known
// and, should the check fail, every dict counts as one whose lookups may run
// Python code (correct, only slower).
namespace core::dict_keys {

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
  const KeysPrefix* k = detail::keys_of(dict);
#if PY_VERSION_HEX < 0x030B0000
  // A dict's lookup routine is never null; the kept routines are null unless
  // the check at import succeeded.
  return k->lookup == detail::g_str_lookups[0] || k->lookup == detail::g_str_lookups[1];
#else
  return detail::g_usable && k->kind != 0;
#endif
}

// Learns and checks the mark on dicts made here. 0, or -1 with an exception set
// (memory exhaustion only).
inline int init() {
  detail::g_usable = false;
#if PY_VERSION_HEX < 0x030B0000
  detail::g_str_lookups[0] = detail::g_str_lookups[1] = nullptr;
#endif
  Ref str_only = Ref::steal(PyDict_New());   // {"a": 0}
  Ref str_holes = Ref::steal(PyDict_New());  // {"b": 0} after "a" was deleted
  Ref any_keys = Ref::steal(PyDict_New());   // {"a": 0, 0: 0}
  Ref a = Ref::steal(PyUnicode_FromString("a"));
  Ref b = Ref::steal(PyUnicode_FromString("b"));
  Ref zero = Ref::steal(PyLong_FromLong(0));
  if (!str_only || !str_holes || !any_keys || !a || !b || !zero ||
      PyDict_SetItem(str_only.get(), a.get(), zero.get()) < 0 ||
      PyDict_SetItem(str_holes.get(), a.get(), zero.get()) < 0 ||
      PyDict_SetItem(str_holes.get(), b.get(), zero.get()) < 0 ||
      PyDict_DelItem(str_holes.get(), a.get()) < 0 ||
      PyDict_SetItem(any_keys.get(), a.get(), zero.get()) < 0 ||
      PyDict_SetItem(any_keys.get(), zero.get(), zero.get()) < 0) {
    return -1;
  }
#if PY_VERSION_HEX < 0x030B0000
  detail::g_str_lookups[0] = detail::keys_of(str_only.get())->lookup;
  detail::g_str_lookups[1] = detail::keys_of(str_holes.get())->lookup;
  const void* general = detail::keys_of(any_keys.get())->lookup;
  detail::g_usable = general != nullptr && detail::g_str_lookups[0] != nullptr &&
                     detail::g_str_lookups[1] != nullptr && general != detail::g_str_lookups[0] &&
                     general != detail::g_str_lookups[1];
  if (!detail::g_usable) detail::g_str_lookups[0] = detail::g_str_lookups[1] = nullptr;
#else
  detail::g_usable = detail::keys_of(str_only.get())->kind != 0 &&
                     detail::keys_of(str_holes.get())->kind != 0 &&
                     detail::keys_of(any_keys.get())->kind == 0;
#endif
  return 0;
}

}  // namespace core::dict_keys

namespace core::compat {

// `name` (an exact str) looked up on `type` through its method resolution
// order, as attribute lookups find it, without running code: borrowed, or null.
inline PyObject* type_lookup(PyTypeObject* type, PyObject* name) noexcept { return _PyType_Lookup(type, name); }

// Whether nothing of an object's own (its attribute dict) shadows an
// attribute of its class named `name`, an exact str, told without a lookup
// that allocates: 1 no, 0 yes, -1 not told (the caller looks the attribute
// up). Told on 3.10 only, where the dict sits in a slot of the object; later
// interpreters keep a dict's values inline and make the dict when asked.
inline int own_attribute_absent(PyObject* obj, PyObject* name) noexcept {
#if PY_VERSION_HEX < 0x030B0000
  PyObject** slot = _PyObject_GetDictPtr(obj);
  if (slot == nullptr || *slot == nullptr) return 1;
  PyObject* dict = *slot;
  if (!PyDict_CheckExact(dict) || !dict_keys::str_keys_only(dict)) return -1;
  return PyDict_GetItemWithError(dict, name) == nullptr ? 1 : 0;  // exact str keys: no code, no failure
#else
  (void)obj, (void)name;
  return -1;
#endif
}

}  // namespace core::compat
