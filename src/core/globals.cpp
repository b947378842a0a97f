// Global-name lookup (the module namespace, then the builtins module) and the
// process-wide state that the frame fills at import.
#include "core/compat.hpp"
#include "core/dict_watch.hpp"
#include "core/messages.hpp"
#include "core/path_counts.hpp"
#include "core/state.hpp"

#include <new>
#include <utility>
#include <vector>

namespace core {

namespace state {
PyObject* module = nullptr;
PyObject* dict = nullptr;
PyObject* builtins = nullptr;
PyObject* functions[kFunctionCount] = {};
const FunctionSpec* function_specs[kFunctionCount] = {};
PyObject* imported_objects[static_cast<int>(Imported::Count)] = {};

void clear_module_state() noexcept {
  for (PyObject*& f : functions) clear_ref(f);
  for (PyObject*& o : imported_objects) clear_ref(o);
  dict = nullptr;
  clear_ref(module);
}
}  // namespace state

namespace {
PyObject* g_small_ints[2] = {};

// The last references that caches gave up, set aside until the call returns.
std::vector<PyObject*> g_set_aside;
}  // namespace

namespace detail {
bool g_refs_set_aside = false;

void drop_set_aside_refs_now() noexcept {
  // The finalizers that run here may set more aside: until none is left. The
  // call's own exception, if any, stays as it is.
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  while (!g_set_aside.empty()) {
    std::vector<PyObject*> batch;
    batch.swap(g_set_aside);
    g_refs_set_aside = false;
    for (PyObject* o : batch) drop_ref(o);
  }
  g_refs_set_aside = false;
  PyErr_Restore(type, value, tb);
}
}  // namespace detail

void drop_kept_ref(PyObject* o) noexcept {
  if (Py_REFCNT(o) > 1) {
    drop_ref(o);  // not the last: frees nothing
    return;
  }
  try {
    g_set_aside.push_back(o);
    detail::g_refs_set_aside = true;
  } catch (const std::bad_alloc&) {
    // A degrading catch (core/cpp_exceptions.hpp lists them): no room to set
    // it aside, so kept for good rather than freed where it may not be.
  }
}

int state::make_small_ints() {
  for (int v = 0; v < 2; ++v) {
    if (g_small_ints[v] == nullptr && (g_small_ints[v] = PyLong_FromLong(v)) == nullptr) return -1;
  }
  return 0;
}

PyObject* small_int(int value) noexcept { return g_small_ints[value]; }

PyObject* module_dict() noexcept { return state::dict; }

namespace {

// What lookups in the namespace found, each kept with the namespace's stamp
// at the time (core/dict_watch.hpp): while the stamp is the same, the namespace
// holds the same keys bound to the same objects, so the name is still bound to
// the value kept. The slot holds its own reference to the value, so that what
// it answers is alive whatever the stamps say, and gives it up when the
// namespace changes (core/dict_watch.hpp: on_namespace_change; before 3.12,
// when the slot is next replaced). Only a lookup that
// ran no Python code (exact str keys only) and found the name is kept, so that
// answering from here skips nothing a lookup would have done. One slot per
// name hash; a name that meets another in its slot is looked up again.
struct Found {
  PyObject* ns = nullptr;  // compared, never read through
  uint64_t tag = 0;
  PyObject* name = nullptr;
  PyObject* value = nullptr;  // strong
};
constexpr size_t kFoundSlots = 64;
Found g_found[kFoundSlots];

inline Found& slot_of(PyObject* name) noexcept {
  // Interned names carry their hash (-1, not yet computed, is a slot like any other).
  const Py_hash_t h = PyUnicode_CheckExact(name) ? reinterpret_cast<PyASCIIObject*>(name)->hash : 0;
  return g_found[static_cast<size_t>(h) & (kFoundSlots - 1)];
}

// The value bound to `name` in the namespace when a lookup was kept and the
// namespace has not changed since; borrowed. Null otherwise.
inline PyObject* kept_binding(PyObject* ns, uint64_t tag, PyObject* name) noexcept {
  if (tag == 0) return nullptr;
  const Found& f = slot_of(name);
  if (f.ns != ns || f.tag != tag || f.name != name) return nullptr;
  count(Path::kept_global);
  return f.value;
}

// The watcher's hook: the namespace is about to change or end, and still holds
// every value kept of it (each was bound when kept, and any change since has
// come here): the slots give them up.
void release_found(PyObject* ns) noexcept {
  for (Found& f : g_found) {
    if (f.ns != ns || f.value == nullptr) continue;
    PyObject* old = std::exchange(f.value, nullptr);
    f = Found{};
    drop_kept_ref(old);
  }
}

inline void keep_binding(PyObject* ns, uint64_t tag, PyObject* name, PyObject* value) noexcept {
  if (tag == 0 || !PyUnicode_CheckExact(name)) return;
  Found& f = slot_of(name);
  PyObject* old = std::exchange(f.value, new_ref(value));
  f.ns = ns;
  f.tag = tag;
  f.name = name;
  if (old != nullptr) drop_kept_ref(old);
}

}  // namespace

void release_lookups_on_change() noexcept {
  (void)dict_watch::on_namespace_change(&release_found);  // else held until replaced
}

PyObject* lookup_global(PyObject* name) {
  if (PyObject* ns = state::dict) {
    const uint64_t tag = dict_watch::namespace_stamp(ns);
    if (PyObject* v = kept_binding(ns, tag, name)) return new_ref(v);
    const bool plain = dict_keys::str_keys_only(ns) && PyUnicode_CheckExact(name);
    PyObject* v = PyDict_GetItemWithError(ns, name);
    if (v != nullptr) {
      if (plain) keep_binding(ns, tag, name, v);
      return new_ref(v);
    }
    if (PyErr_Occurred()) return nullptr;
  }
  if (state::builtins != nullptr) {
    PyObject* v = PyObject_GetAttr(state::builtins, name);
    if (v != nullptr) return v;
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
    PyErr_Clear();
  }
  PyErr_Format(PyExc_NameError, msg::kNameNotDefined, name);
  return nullptr;
}

PyObject* own_function(FuncId id) noexcept { return state::functions[static_cast<int>(id)]; }

PyObject* imported(Imported which) noexcept {
  return state::imported_objects[static_cast<int>(which)];
}

namespace {

bool still_bound_to(PyObject* name, PyObject* kept) noexcept {
  PyObject* ns = state::dict;
  if (kept == nullptr || ns == nullptr) return false;
  const uint64_t tag = dict_watch::namespace_stamp(ns);
  if (PyObject* v = kept_binding(ns, tag, name)) return v == kept;
  if (!dict_keys::str_keys_only(ns)) return false;
  PyObject* v = PyDict_GetItemWithError(ns, name);  // cannot fail: exact str keys only
  if (v != nullptr) keep_binding(ns, tag, name, v);
  return v == kept;
}

}  // namespace

bool still_bound(PyObject* name, Imported which) noexcept { return still_bound_to(name, imported(which)); }

bool still_bound(PyObject* name, FuncId id) noexcept { return still_bound_to(name, own_function(id)); }

}  // namespace core
