// The stamps of class states; see type_stamp.hpp.
#include "core/type_stamp.hpp"

#include "core/compat.hpp"
#include "core/names.hpp"
#include "core/ref.hpp"

namespace core::type_stamp {
namespace {

Name s_dict_probe("__dict__");

PyTypeObject* as_type(PyObject* o) noexcept { return reinterpret_cast<PyTypeObject*>(o); }

// The namespace of a class (new reference), or null.
PyObject* namespace_of(PyObject* type) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
  PyObject* d = PyType_GetDict(as_type(type));
#else
  PyObject* d = xnew_ref(as_type(type)->tp_dict);
#endif
  if (d != nullptr && !PyDict_CheckExact(d)) {
    drop_ref(d);
    return nullptr;
  }
  return d;
}

// The interpreter's mark of the state, into the stamp; false: none to go by.
bool mark(TypeStamp& s) noexcept {
#if PY_VERSION_HEX >= 0x030B0000
  compat::assign_type_version(as_type(s.type), s_dict_probe);
  s.tag = compat::type_version(as_type(s.type));
  return s.tag != 0;
#else
  // An immutable type's namespace cannot change: only the others are followed.
  s.followed_count = 0;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(s.mro); ++i) {
    PyTypeObject* base = as_type(PyTuple_GET_ITEM(s.mro, i));
    if (PyType_HasFeature(base, Py_TPFLAGS_IMMUTABLETYPE)) continue;
    PyObject* d = base->tp_dict;
    const uint64_t v = d != nullptr ? compat::dict_version(d) : 0;
    if (v == 0) return false;
    s.followed[s.followed_count] = d;
    s.versions[s.followed_count++] = v;
  }
  return true;
#endif
}

bool mark_holds(const TypeStamp& s) noexcept {
#if PY_VERSION_HEX >= 0x030B0000
  return s.tag != 0 && compat::type_version(as_type(s.type)) == s.tag;
#else
  if (as_type(s.type)->tp_mro != s.mro) return false;
  for (Py_ssize_t i = 0; i < s.followed_count; ++i) {
    if (compat::dict_version(s.followed[i]) != s.versions[i]) return false;
  }
  return true;
#endif
}

// Whether every namespace of the order holds what its copy holds: the same
// keys bound to the same objects. Runs no Python code: the namespaces'
// lookups compare exact strs only, or the answer is no.
bool same_as_copies(const TypeStamp& s) noexcept {
  if (as_type(s.type)->tp_mro != s.mro) return false;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(s.mro); ++i) {
    Ref now = Ref::steal(namespace_of(PyTuple_GET_ITEM(s.mro, i)));
    PyObject* copy = PyTuple_GET_ITEM(s.dicts, i);
    if (!now || !dict_keys::str_keys_only(now.get()) || PyDict_GET_SIZE(now.get()) != PyDict_GET_SIZE(copy)) {
      return false;
    }
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(copy, &pos, &key, &value)) {
      if (PyDict_GetItemWithError(now.get(), key) != value) return false;  // cannot fail: exact str keys
    }
  }
  return true;
}

}  // namespace

bool take(TypeStamp& s, PyObject* type) noexcept {
  clear(s);
  if (type == nullptr || !PyType_Check(type)) return false;
  PyObject* mro = as_type(type)->tp_mro;
  if (mro == nullptr || !PyTuple_CheckExact(mro) || PyTuple_GET_SIZE(mro) > kDepth) return false;
  Ref held_mro = Ref::borrow(mro);
  Ref dicts = Ref::steal(PyTuple_New(PyTuple_GET_SIZE(mro)));
  if (!dicts) {
    PyErr_Clear();
    return false;
  }
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
    PyObject* base = PyTuple_GET_ITEM(mro, i);
    Ref now = Ref::steal(PyType_Check(base) ? namespace_of(base) : nullptr);
    if (!now || !dict_keys::str_keys_only(now.get())) return false;
    PyObject* copy = PyDict_Copy(now.get());
    if (copy == nullptr) {
      PyErr_Clear();
      return false;
    }
    PyTuple_SET_ITEM(dicts.get(), i, copy);
  }
  s.type = new_ref(type);
  s.mro = held_mro.release();
  s.dicts = dicts.release();
  // The copies were made as the class is now: the mark taken last agrees.
  if (!mark(s) || !same_as_copies(s)) {
    clear(s);
    return false;
  }
  return true;
}

bool renew(TypeStamp& s) noexcept {
  if (s.type == nullptr) return false;
  if (mark_holds(s)) return true;
  if (!same_as_copies(s)) return false;
  return mark(s);
}

void clear(TypeStamp& s) noexcept {
  clear_ref(s.type);
  clear_ref(s.mro);
  clear_ref(s.dicts);
  s = TypeStamp{};
}

}  // namespace core::type_stamp
