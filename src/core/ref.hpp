// Owned references for the C API. Ref owns one strong reference (or none); a
// plain PyObject* always borrows. The reference-count operations themselves
// stand only here, under names that say what they do, for the few places that
// keep a reference in a slot of their own (process-wide state, a type's fields).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

// The headers must be those of the running interpreter's build: a debug interpreter
// counts references in its own way (Py_REF_DEBUG), and a module compiled against
// the release headers looks like a leak on every call and checks nothing. The build
// passes the interpreter's own answer (src/scan/CMakeLists.txt).
#if defined(UQ_PYTHON_REF_DEBUG) && UQ_PYTHON_REF_DEBUG && !defined(Py_REF_DEBUG)
#error "the interpreter is a debug build (sys.gettotalrefcount) but its headers were found without Py_REF_DEBUG: the release pyconfig.h was included"
#elif defined(UQ_PYTHON_REF_DEBUG) && !UQ_PYTHON_REF_DEBUG && defined(Py_REF_DEBUG)
#error "the interpreter is a release build but its headers were found with Py_REF_DEBUG: a debug pyconfig.h was included"
#endif

#include <utility>

namespace core {

template <class T>
inline PyObject* as_object(T* o) noexcept {
  return reinterpret_cast<PyObject*>(o);
}

// A new reference to `o` (not null).
template <class T>
inline T* new_ref(T* o) noexcept {
  Py_INCREF(as_object(o));
  return o;
}
// A new reference to `o`, or null for null.
template <class T>
inline T* xnew_ref(T* o) noexcept {
  Py_XINCREF(as_object(o));
  return o;
}
// Adds a reference (not null; null is allowed by xadd_ref).
template <class T>
inline void add_ref(T* o) noexcept {
  Py_INCREF(as_object(o));
}
template <class T>
inline void xadd_ref(T* o) noexcept {
  Py_XINCREF(as_object(o));
}
// Gives up a reference (not null; null is allowed by xdrop_ref).
template <class T>
inline void drop_ref(T* o) noexcept {
  Py_DECREF(as_object(o));
}
template <class T>
inline void xdrop_ref(T* o) noexcept {
  Py_XDECREF(as_object(o));
}
// Empties a slot, then gives up the reference it held.
template <class T>
inline void clear_ref(T*& slot) noexcept {
  T* old = std::exchange(slot, nullptr);
  Py_XDECREF(as_object(old));
}
// Puts `value` (a reference the slot takes over, may be null) into a slot, then
// gives up the reference it held.
template <class T>
inline void replace_ref(T*& slot, T* value) noexcept {
  T* old = std::exchange(slot, value);
  Py_XDECREF(as_object(old));
}

// The references a cache gives up when it replaces what it kept. Giving one
// up may free the object and so run Python code (a finalizer, a weakref
// callback), which a native path must not meet while it reads what it holds
// borrowed: a reference that is not the last one goes at once, a last one is
// set aside and goes when the call into the module that set it aside returns
// (module/function_object.cpp), where nothing is held borrowed any more.
void drop_kept_ref(PyObject* o) noexcept;
namespace detail {
extern bool g_refs_set_aside;  // whether drop_set_aside_refs has anything to do
void drop_set_aside_refs_now() noexcept;
}  // namespace detail
inline void drop_set_aside_refs() noexcept {
  if (detail::g_refs_set_aside) detail::drop_set_aside_refs_now();
}

class Ref {
 public:
  Ref() noexcept = default;
  // Takes over a new reference (may be null).
  static Ref steal(PyObject* o) noexcept { return Ref(o); }
  // Adds a reference of its own.
  static Ref borrow(PyObject* o) noexcept { return Ref(xnew_ref(o)); }
  Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) replace_ref(p_, std::exchange(other.p_, nullptr));
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { xdrop_ref(p_); }

  PyObject* get() const noexcept { return p_; }
  [[nodiscard]] PyObject* release() noexcept { return std::exchange(p_, nullptr); }
  void reset() noexcept { clear_ref(p_); }
  explicit operator bool() const noexcept { return p_ != nullptr; }

 private:
  explicit Ref(PyObject* o) noexcept : p_(o) {}
  PyObject* p_ = nullptr;
};

}  // namespace core
