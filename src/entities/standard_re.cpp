// Recognising the standard library's `re` among the objects the import bound.
//
// Where the objects come from: the import takes `re` from sys.modules, which
// the host may have filled with anything (a wrapper module, another regular
// expression package bound under the name, a mock), and nothing reachable
// from Python (sys.modules, sys.path, module attributes) can serve as an
// independent reference for "the real one". So each object is judged by what
// it is, through fields that Python code cannot forge and reads that run no
// Python code:
//
// - A compiled pattern must be an instance of the type that `_sre` makes,
//   recognised as a type made by C code: named "re.Pattern", immutable and
//   not subclassable, which no class statement can produce. Its findall is
//   then sre's own engine. The pattern's own text and flags (read-only
//   fields of that type) must be those re.compile gives for the text alone:
//   the text itself and re.UNICODE (32), the flags of a str pattern without
//   flags. A host's `compile` that adds IGNORECASE therefore gives patterns
//   the module does not stand in for.
// - `re.sub` must be a plain function whose globals are a module namespace
//   named "re", compiled from that module's own file, and the compile hook
//   `_compile` that it calls must be a function of the same namespace and
//   file. A wrapper written elsewhere (one that passes count=1, say) fails
//   this; the standard `sub` bound into another module object passes, and
//   rightly, since it still runs the standard code. What a host can still
//   change afterwards is checked per call: the module's "sub" entry, the
//   function's code and defaults, and the hook in the namespace that `sub`
//   reads it from.
//
// Trusted without a check: the contents of the standard module's pattern
// cache and its other internals, and code a host compiles on purpose under
// the standard file name into a namespace named "re".
#include "entities/standard_re.hpp"

#include <cstring>

#include "core/compat.hpp"
#include "core/globals.hpp"

namespace entities::standard_re {
namespace {

using core::Name;
using core::Ref;

Name s_pattern("pattern");
Name s_flags("flags");
Name s_groups("groups");
Name s_sub("sub");
Name s_compile_hook("_compile");
Name s_count("count");

// The flags re.compile gives a str pattern compiled without flags: re.UNICODE.
constexpr long kDefaultStrFlags = 32;

struct Recorded {
  PyObject* re = nullptr;           // the module bound as `re`
  PyObject* sub = nullptr;          // its "sub" entry, a function
  PyObject* sub_code = nullptr;     // sub.__code__
  PyObject* sub_defaults = nullptr; // sub.__defaults__ (may be null)
  PyObject* sub_kwdefaults = nullptr;  // sub.__kwdefaults__ (may be null)
  PyObject* kw_count = nullptr;     // sub.__kwdefaults__["count"] (may be null)
  PyObject* kw_flags = nullptr;     // sub.__kwdefaults__["flags"] (may be null)
  PyObject* globals = nullptr;      // sub.__globals__
  PyObject* hook = nullptr;         // globals["_compile"]
  PyObject* hook_code = nullptr;    // its __code__
  PyObject* hook_defaults = nullptr;
};
Recorded g_recorded;

// dict[key] for an exact str key, found by walking the entries and comparing
// only exact str keys, so that no key's __eq__ can run. Borrowed, or null.
PyObject* entry_of(PyObject* dict, const char* key) noexcept {
  if (dict == nullptr || !PyDict_Check(dict)) return nullptr;
  Py_ssize_t pos = 0;
  PyObject *k, *v;
  while (PyDict_Next(dict, &pos, &k, &v)) {
    if (PyUnicode_CheckExact(k) && PyUnicode_CompareWithASCIIString(k, key) == 0) return v;
  }
  return nullptr;
}

bool is_ascii_text(PyObject* obj, const char* text) noexcept {
  return obj != nullptr && PyUnicode_CheckExact(obj) && PyUnicode_CompareWithASCIIString(obj, text) == 0;
}

bool same_text(PyObject* a, PyObject* b) noexcept {
  if (a == nullptr || b == nullptr || !PyUnicode_CheckExact(a) || !PyUnicode_CheckExact(b)) return false;
  const int c = PyUnicode_Compare(a, b);
  if (c == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return false;
  }
  return c == 0;
}

// A plain function of the namespace `globals`, named `name`, compiled from `file`.
bool function_of(PyObject* fn, PyObject* globals, const char* name, PyObject* file) noexcept {
  if (fn == nullptr || !PyFunction_Check(fn) || !Py_IS_TYPE(fn, &PyFunction_Type)) return false;
  if (PyFunction_GET_GLOBALS(fn) != globals) return false;
  PyObject* code = PyFunction_GET_CODE(fn);
  if (code == nullptr || !PyCode_Check(code)) return false;
  auto* co = reinterpret_cast<PyCodeObject*>(code);
  return is_ascii_text(co->co_name, name) && same_text(co->co_filename, file);
}

// Reads a read-only field of a pattern whose type is sre's; runs no Python code.
// Borrowed semantics are not enough for an attribute, so a new reference or null.
PyObject* field(PyObject* obj, PyObject* name) noexcept {
  PyObject* v = PyObject_GetAttr(obj, name);
  if (v == nullptr) PyErr_Clear();
  return v;
}

bool exact_int_equal(PyObject* v, long expected) noexcept {
  if (v == nullptr || !PyLong_CheckExact(v)) return false;
  int overflow = 0;
  const long value = PyLong_AsLongAndOverflow(v, &overflow);
  if (value == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return false;
  }
  return overflow == 0 && value == expected;
}

// Drops what an earlier import kept.
void forget() noexcept {
  core::clear_ref(g_recorded.re);
  core::clear_ref(g_recorded.sub);
  core::clear_ref(g_recorded.sub_code);
  core::clear_ref(g_recorded.sub_defaults);
  core::clear_ref(g_recorded.sub_kwdefaults);
  core::clear_ref(g_recorded.kw_count);
  core::clear_ref(g_recorded.kw_flags);
  core::clear_ref(g_recorded.globals);
  core::clear_ref(g_recorded.hook);
  core::clear_ref(g_recorded.hook_code);
  core::clear_ref(g_recorded.hook_defaults);
}

}  // namespace

bool is_standard_pattern(PyObject* compiled, const char* text, int groups) noexcept {
  if (compiled == nullptr) return false;
  PyTypeObject* type = Py_TYPE(compiled);
  if (std::strcmp(type->tp_name, "re.Pattern") != 0) return false;
  if (!PyType_HasFeature(type, Py_TPFLAGS_IMMUTABLETYPE) || PyType_HasFeature(type, Py_TPFLAGS_BASETYPE)) {
    return false;
  }
  Ref pattern = Ref::steal(field(compiled, s_pattern));
  if (!is_ascii_text(pattern.get(), text)) return false;
  Ref flags = Ref::steal(field(compiled, s_flags));
  if (!exact_int_equal(flags.get(), kDefaultStrFlags)) return false;
  Ref group_count = Ref::steal(field(compiled, s_groups));
  return exact_int_equal(group_count.get(), groups);
}

void record(PyObject* re) noexcept {
  forget();
  if (re == nullptr || !PyModule_CheckExact(re)) return;
  PyObject* sub = entry_of(PyModule_GetDict(re), "sub");
  if (sub == nullptr || !PyFunction_Check(sub)) return;
  PyObject* globals = PyFunction_GET_GLOBALS(sub);
  if (!is_ascii_text(entry_of(globals, "__name__"), "re")) return;
  PyObject* file = entry_of(globals, "__file__");
  if (!function_of(sub, globals, "sub", file)) return;
  PyObject* hook = entry_of(globals, "_compile");
  if (!function_of(hook, globals, "_compile", file)) return;
  PyObject* kwdefaults = PyFunction_GET_KW_DEFAULTS(sub);
  if (kwdefaults != nullptr && !PyDict_CheckExact(kwdefaults)) return;

  g_recorded.re = core::new_ref(re);
  g_recorded.sub = core::new_ref(sub);
  g_recorded.sub_code = core::new_ref(PyFunction_GET_CODE(sub));
  g_recorded.sub_defaults = core::xnew_ref(PyFunction_GET_DEFAULTS(sub));
  g_recorded.sub_kwdefaults = core::xnew_ref(kwdefaults);
  g_recorded.kw_count = core::xnew_ref(entry_of(kwdefaults, "count"));
  g_recorded.kw_flags = core::xnew_ref(entry_of(kwdefaults, "flags"));
  g_recorded.globals = core::new_ref(globals);
  g_recorded.hook = core::new_ref(hook);
  g_recorded.hook_code = core::new_ref(PyFunction_GET_CODE(hook));
  g_recorded.hook_defaults = core::xnew_ref(PyFunction_GET_DEFAULTS(hook));
}

int standard_sub_bound(PyObject* re, PyObject** sub) {
  *sub = nullptr;
  if (g_recorded.re == nullptr || re != g_recorded.re || !PyModule_CheckExact(re)) return 0;
  // `re.sub` of a plain module is its namespace entry: the module type has no
  // attribute of that name that would come first.
  PyObject* entry = PyDict_GetItemWithError(PyModule_GetDict(re), s_sub);
  if (entry == nullptr) return PyErr_Occurred() ? -1 : 0;
  *sub = core::new_ref(entry);
  if (entry != g_recorded.sub || PyFunction_GET_CODE(entry) != g_recorded.sub_code ||
      PyFunction_GET_DEFAULTS(entry) != g_recorded.sub_defaults ||
      PyFunction_GET_KW_DEFAULTS(entry) != g_recorded.sub_kwdefaults) {
    return 0;
  }
  // The keyword-only defaults, read as the call reads them when it binds them.
  if (g_recorded.sub_kwdefaults != nullptr) {
    PyObject* count = PyDict_GetItemWithError(g_recorded.sub_kwdefaults, s_count);
    if (count == nullptr && PyErr_Occurred()) return -1;
    if (count != g_recorded.kw_count) return 0;
    PyObject* flags = PyDict_GetItemWithError(g_recorded.sub_kwdefaults, s_flags);
    if (flags == nullptr && PyErr_Occurred()) return -1;
    if (flags != g_recorded.kw_flags) return 0;
  }
  // The hook, read where `sub` reads it.
  PyObject* hook = PyDict_GetItemWithError(g_recorded.globals, s_compile_hook);
  if (hook == nullptr) return PyErr_Occurred() ? -1 : 0;
  if (hook != g_recorded.hook || PyFunction_GET_CODE(hook) != g_recorded.hook_code ||
      PyFunction_GET_DEFAULTS(hook) != g_recorded.hook_defaults) {
    return 0;
  }
  return 1;
}

namespace {
// A namespace whose lookups of exact strs run no Python code.
bool plain_namespace(PyObject* dict) noexcept {
  return dict != nullptr && PyDict_CheckExact(dict) && core::dict_keys::str_keys_only(dict);
}
}  // namespace

namespace {
// The full check of standard_sub_unchanged, for the namespace of the recorded `re`.
bool standard_sub_checked(PyObject* ns) noexcept;

// The namespaces the last full check that answered true read, with their
// version tags (core/compat.hpp): while the three tags are unchanged, every
// entry it read is the one it found. What no tag covers, the function
// objects' own fields, is compared at every call.
struct Unchanged {
  PyObject* ns = nullptr;  // compared, never read through
  uint64_t ns_tag = 0, globals_tag = 0, kwdefaults_tag = 0;
};
Unchanged g_unchanged;

bool functions_unchanged() noexcept {
  return PyFunction_GET_CODE(g_recorded.sub) == g_recorded.sub_code && PyFunction_GET_DEFAULTS(g_recorded.sub) == g_recorded.sub_defaults &&
         PyFunction_GET_KW_DEFAULTS(g_recorded.sub) == g_recorded.sub_kwdefaults &&
         PyFunction_GET_CODE(g_recorded.hook) == g_recorded.hook_code && PyFunction_GET_DEFAULTS(g_recorded.hook) == g_recorded.hook_defaults;
}
}  // namespace

bool standard_sub_unchanged(PyObject* re) noexcept {
  if (g_recorded.re == nullptr || re != g_recorded.re || !PyModule_CheckExact(re)) return false;
  PyObject* ns = PyModule_GetDict(re);
  const uint64_t ns_tag = ns != nullptr && PyDict_CheckExact(ns) ? core::compat::dict_version(ns) : 0;
  const uint64_t globals_tag = PyDict_CheckExact(g_recorded.globals) ? core::compat::dict_version(g_recorded.globals) : 0;
  const uint64_t kwdefaults_tag = g_recorded.sub_kwdefaults != nullptr ? core::compat::dict_version(g_recorded.sub_kwdefaults) : 1;
  if (ns_tag != 0 && globals_tag != 0 && kwdefaults_tag != 0 && g_unchanged.ns == ns &&
      g_unchanged.ns_tag == ns_tag && g_unchanged.globals_tag == globals_tag &&
      g_unchanged.kwdefaults_tag == kwdefaults_tag) {
    return functions_unchanged();
  }
  if (!standard_sub_checked(ns)) return false;
  if (ns_tag != 0 && globals_tag != 0 && kwdefaults_tag != 0) {
    g_unchanged = Unchanged{ns, ns_tag, globals_tag, kwdefaults_tag};
  }
  return true;
}

namespace {
bool standard_sub_checked(PyObject* ns) noexcept {
  if (!plain_namespace(ns) || !plain_namespace(g_recorded.globals)) return false;
  if (g_recorded.sub_kwdefaults != nullptr && !plain_namespace(g_recorded.sub_kwdefaults)) return false;
  // The lookups below cannot fail: exact str keys only.
  PyObject* entry = PyDict_GetItemWithError(ns, s_sub);
  if (entry == nullptr || entry != g_recorded.sub || PyFunction_GET_CODE(entry) != g_recorded.sub_code ||
      PyFunction_GET_DEFAULTS(entry) != g_recorded.sub_defaults ||
      PyFunction_GET_KW_DEFAULTS(entry) != g_recorded.sub_kwdefaults) {
    return false;
  }
  if (g_recorded.sub_kwdefaults != nullptr &&
      (PyDict_GetItemWithError(g_recorded.sub_kwdefaults, s_count) != g_recorded.kw_count ||
       PyDict_GetItemWithError(g_recorded.sub_kwdefaults, s_flags) != g_recorded.kw_flags)) {
    return false;
  }
  PyObject* hook = PyDict_GetItemWithError(g_recorded.globals, s_compile_hook);
  return hook != nullptr && hook == g_recorded.hook && PyFunction_GET_CODE(hook) == g_recorded.hook_code &&
         PyFunction_GET_DEFAULTS(hook) == g_recorded.hook_defaults;
}

}  // namespace

}  // namespace entities::standard_re
