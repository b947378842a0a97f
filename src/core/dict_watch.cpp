// The stamps of dict states: version tags before 3.12, a dict watcher from 3.12 on.
#include "core/dict_watch.hpp"

#include "core/ref.hpp"

namespace core::dict_watch {

#if PY_VERSION_HEX >= 0x030C0000
namespace detail {
// The watcher's id, -1: none (not added yet, or the interpreter had none left).
int g_watcher = -1;
// The one stamp of every followed host dict (read inline by record_stamp).
uint64_t g_records = 0;
}  // namespace detail
#endif

namespace {

// Whether compat::dict_values_apart was seen to answer right at import.
bool g_layout_known = false;

#if PY_VERSION_HEX >= 0x030C0000

using detail::g_records;
using detail::g_watcher;

// The source of stamps: each renewal takes the next value, so no two states,
// of one dict or of two, ever share one.
uint64_t g_clock = 0;

// The followed namespaces with their stamps. A slot whose dict ended is free
// again (its dict pointer null). `record`: the dict has also been followed as
// a host's dict since it became a namespace here.
struct Followed {
  PyObject* dict = nullptr;  // compared, never read through
  uint64_t stamp = 0;
  bool record = false;
};
constexpr int kNamespaces = 8;
Followed g_namespaces[kNamespaces];

// The hooks of the caches (on_namespace_change, on_record_change).
constexpr int kHooks = 4;
Release g_namespace_hooks[kHooks] = {};
Release g_record_hooks[kHooks] = {};

void run_hooks(const Release (&hooks)[kHooks], PyObject* dict) noexcept {
  for (Release h : hooks) {
    if (h != nullptr) h(dict);
  }
}

// Runs, with the interpreter lock held and before the change is made, at every
// change of a watched dict and at its end; runs no Python code and cannot fail.
// A followed namespace renews its own stamp, and the shared one too when it was
// also followed as a host's dict (or ends: an index may hold its address).
int on_event(PyDict_WatchEvent event, PyObject* dict, PyObject*, PyObject*) noexcept {
  const uint64_t next = ++g_clock;
  for (Followed& f : g_namespaces) {
    if (f.dict == dict) {
      f.stamp = next;
      run_hooks(g_namespace_hooks, dict);
      if (f.record || event == PyDict_EVENT_DEALLOCATED) {
        g_records = next;
        run_hooks(g_record_hooks, nullptr);
      }
      if (event == PyDict_EVENT_DEALLOCATED) f = Followed{};
      return 0;
    }
  }
  g_records = next;
  run_hooks(g_record_hooks, nullptr);
  return 0;
}

bool add_hook(Release (&hooks)[kHooks], Release release) noexcept {
  for (Release& h : hooks) {
    if (h == release) return true;
    if (h == nullptr) {
      h = release;
      return true;
    }
  }
  return false;
}

// Watches `dict`. A dict that keeps its values apart from its keys (an
// object's attribute dict) can change through its object without an event, so
// a host's dict is watched only when it is seen to keep them together; a
// namespace (a module's, a function's keyword defaults, re's caches) never
// keeps them apart, and is refused only when seen to.
bool watch(PyObject* dict, bool host) noexcept {
  if (g_watcher < 0 || !PyDict_CheckExact(dict)) return false;
  if (host && !g_layout_known) return false;
  if (g_layout_known && compat::dict_values_apart(dict)) return false;
  if (PyDict_Watch(g_watcher, dict) < 0) {
    PyErr_Clear();
    return false;
  }
  return true;
}

#endif

// compat::dict_values_apart on a dict made here and on an object's attribute
// dict. 0, or -1 with an exception set.
int check_layout() {
  g_layout_known = false;
  Ref plain = Ref::steal(PyDict_New());
  Ref cls = Ref::steal(PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type), "s(){}", "_Probe"));
  if (!plain || !cls) return -1;
  Ref obj = Ref::steal(PyObject_CallNoArgs(cls.get()));
  if (!obj || PyObject_SetAttrString(obj.get(), "a", Py_None) < 0) return -1;
  Ref attrs = Ref::steal(PyObject_GenericGetDict(obj.get(), nullptr));
  if (!attrs) return -1;
  g_layout_known = PyDict_CheckExact(attrs.get()) && !compat::dict_values_apart(plain.get()) &&
                   compat::dict_values_apart(attrs.get());
  return 0;
}

}  // namespace

int init() {
  if (check_layout() < 0) return -1;
#if PY_VERSION_HEX >= 0x030C0000
  if (g_watcher < 0) {
    g_watcher = PyDict_AddWatcher(on_event);
    if (g_watcher < 0) PyErr_Clear();  // all the interpreter's watchers taken
  }
#endif
  return 0;
}

void follow_namespace(PyObject* dict) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
  Followed* free_slot = nullptr;
  for (Followed& f : g_namespaces) {
    if (f.dict == dict) return;
    if (f.dict == nullptr && free_slot == nullptr) free_slot = &f;
  }
  if (free_slot == nullptr || !watch(dict, false)) return;
  // The dict may have been followed as a host's dict already, with an index
  // built from it that its events would no longer reach: that index goes.
  *free_slot = Followed{dict, ++g_clock, false};
  g_records = g_clock;
  run_hooks(g_record_hooks, nullptr);
#else
  (void)dict;
#endif
}

uint64_t namespace_stamp(PyObject* dict) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
  if (g_watcher >= 0) {
    for (const Followed& f : g_namespaces) {
      if (f.dict == dict) return f.stamp;
    }
    return 0;
  }
#endif
  return compat::dict_version(dict);
}

bool follow_record(PyObject* dict) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
  if (g_watcher >= 0) {
    if (!watch(dict, true)) return false;
    if (g_records == 0) g_records = ++g_clock;
    for (Followed& f : g_namespaces) {
      if (f.dict == dict) f.record = true;  // its events renew the shared stamp too
    }
    return true;
  }
#endif
  return compat::dict_version(dict) != 0;
}

bool on_namespace_change(Release release) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
  return add_hook(g_namespace_hooks, release);
#else
  (void)release;
  return true;
#endif
}

bool on_record_change(Release release) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
  return add_hook(g_record_hooks, release);
#else
  (void)release;
  return true;
#endif
}

const char* mechanism() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
  if (g_watcher >= 0) return g_layout_known ? "watcher" : "watcher, host dicts not followed";
#endif
  return compat::kDictVersionTags ? "version tags" : "none";
}

}  // namespace core::dict_watch
