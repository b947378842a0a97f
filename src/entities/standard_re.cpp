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
// - Whatever else the code of `sub` and of the hook reads is what the import
//   saw: every name their code objects name (co_names: the globals they read,
//   isinstance, RegexFlag, len, _MAXCACHE and the rest, and the attribute
//   names, which then take part too) finds the same object in re's namespace,
//   or, where that has none, in the builtins of the two functions; and the
//   classes whose code or attributes such a call runs (RegexFlag and its
//   metaclass, re's zero sentinel's class from 3.13 on: any class found so or
//   of a default argument that is not an immutable type) keep the stamp they
//   had (core/type_stamp.hpp). The namespace and the builtins carry
//   stamps of their own, so a call finds all of this unchanged with a few
//   compares.
//
// - re.compile hands out what re's pattern cache holds under the text, and
//   re.sub takes its pattern from there too, so the cache is not trusted: a
//   bound pattern must also equal (== on compiled patterns compares flags and
//   program) a compile of its text by the compiler that `re` itself calls on
//   a miss, which does not go through the cache; and before each deletion on
//   the code points, every entry of re's caches (_cache, and _cache2 where
//   there is one) that re.sub could take for the class text must equal such a
//   compile made at import. A cache holding keys that are not the plain ones
//   re makes (an exact tuple of a type, an exact str or bytes and an exact
//   int) cannot be read without running code and turns that deletion off.
//
// Trusted without a check: the compiler that `re` calls on a cache miss
// (re._compiler, sre_compile on 3.10, whose module is followed as a name but
// whose own namespace and functions are not), the state of the objects the
// names find beyond their classes (the members of RegexFlag, whose `&` runs
// enum's code on 3.10 to 3.12 on a miss, and enum's own namespace), and code
// a host compiles on purpose under the standard file name into a namespace
// named "re".
#include "entities/standard_re.hpp"

#include <cstring>
#include <utility>

#include "core/compat.hpp"
#include "core/dict_watch.hpp"
#include "core/path_counts.hpp"
#include "core/type_stamp.hpp"
#include "core/globals.hpp"
#include "entities/patterns.hpp"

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
Name s_cache("_cache");
Name s_cache2("_cache2");
Name s_numeric_class(patterns::kNumericClass);
Name s_datetime_class(patterns::kDateTimeClass);

// The flags re.compile gives a str pattern compiled without flags: re.UNICODE.
constexpr long kDefaultStrFlags = 32;

// A name that re.sub's code reads, with what the read found at import.
struct NameRead {
  PyObject* name = nullptr;
  PyObject* global = nullptr;   // the namespace's entry, or null
  PyObject* builtin = nullptr;  // without one, the builtins' entry, or null
};

// Room for the names that re.sub and its hook read (about thirty on every
// interpreter) and for the classes followed; a `re` that needs more is not
// taken for the standard one.
constexpr int kMaxNames = 64;
constexpr int kMaxTypes = 6;

struct Reads {
  NameRead names[kMaxNames];
  int name_count = 0;
  core::type_stamp::TypeStamp stamps[kMaxTypes];  // each holds its class
  int type_count = 0;
};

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
  PyObject* compile = nullptr;           // its "compile" entry, when a function of the namespace
  PyObject* compile_code = nullptr;
  PyObject* compile_defaults = nullptr;
  // The clean-up classes compiled past the cache at import, by Cleanup; null
  // when `re` has no compiler of its own to call.
  PyObject* classes[kCleanupCount] = {};
  PyObject* builtins = nullptr;  // the builtins of `sub` and of the hook
};
Recorded g_recorded;

// What the code of `sub` and of the hook reads besides, kept with the
// record (and dropped with it): every name that code names, with the object
// that its read found at import in the namespace (null: none there) and,
// where the namespace had none, in the builtins the two functions read (null:
// none there either); and the stamps of the classes whose code or attributes
// such a call runs (RegexFlag, its metaclass, the class of a default argument).
Reads g_reads;

PyObject* class_text(Cleanup which) noexcept {
  return which == Cleanup::Numeric ? s_numeric_class.get() : s_datetime_class.get();
}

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

// Whether a code object's file name `code_file` names re's own source, which
// the module's __file__ `file` is: the same text; or, in a zipped standard
// library (python.org's embeddable distribution: "re.py" against
// "...\\python310.zip\\re.pyc"), the compiled file's path ending in the
// relative name the code was compiled under, '/' and '\\' alike; or re frozen
// into the interpreter ("<frozen re>").
bool own_source(PyObject* code_file, PyObject* file) noexcept {
  if (same_text(code_file, file)) return true;
  if (is_ascii_text(code_file, "<frozen re>")) return true;
  if (code_file == nullptr || file == nullptr || !PyUnicode_CheckExact(code_file) || !PyUnicode_CheckExact(file)) {
    return false;
  }
  const Py_ssize_t n = PyUnicode_GET_LENGTH(code_file);
  Py_ssize_t m = PyUnicode_GET_LENGTH(file);
  auto at = [](PyObject* s, Py_ssize_t i) { return PyUnicode_READ_CHAR(s, i); };
  auto separator = [](Py_UCS4 c) { return c == '/' || c == '\\'; };
  // "....pyc" against the source name "....py".
  if (m >= 4 && at(file, m - 1) == 'c' && at(file, m - 2) == 'y' && at(file, m - 3) == 'p' && at(file, m - 4) == '.') --m;
  if (n == 0 || n >= m || separator(at(code_file, 0)) || !separator(at(file, m - n - 1))) return false;
  for (Py_ssize_t i = 0; i < n; ++i) {
    const Py_UCS4 a = at(code_file, i), b = at(file, m - n + i);
    if (a != b && !(separator(a) && separator(b))) return false;
  }
  return true;
}

// A plain function of the namespace `globals`, named `name`, compiled from `file`.
bool function_of(PyObject* fn, PyObject* globals, const char* name, PyObject* file) noexcept {
  if (fn == nullptr || !PyFunction_Check(fn) || !Py_IS_TYPE(fn, &PyFunction_Type)) return false;
  if (PyFunction_GET_GLOBALS(fn) != globals) return false;
  PyObject* code = PyFunction_GET_CODE(fn);
  if (code == nullptr || !PyCode_Check(code)) return false;
  auto* co = reinterpret_cast<PyCodeObject*>(code);
  return is_ascii_text(co->co_name, name) && own_source(co->co_filename, file);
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
  core::clear_ref(g_recorded.compile);
  core::clear_ref(g_recorded.compile_code);
  core::clear_ref(g_recorded.compile_defaults);
  for (PyObject*& c : g_recorded.classes) core::clear_ref(c);
  Reads& r = g_reads;
  core::clear_ref(g_recorded.builtins);
  for (int i = 0; i < r.name_count; ++i) {
    core::clear_ref(r.names[i].name);
    core::clear_ref(r.names[i].global);
    core::clear_ref(r.names[i].builtin);
  }
  r.name_count = 0;
  for (int i = 0; i < r.type_count; ++i) core::type_stamp::clear(r.stamps[i]);
  r.type_count = 0;
}

// The compiler module that `re` calls on a cache miss, from the namespace
// `ns` (borrowed), or null.
PyObject* compiler_of(PyObject* ns) noexcept {
  for (const char* name : {"_compiler", "sre_compile"}) {
    PyObject* mod = entry_of(ns, name);
    if (mod != nullptr && PyModule_CheckExact(mod)) return mod;
  }
  return nullptr;
}

// A namespace whose lookups of exact strs run no Python code.
bool plain_namespace(PyObject* dict) noexcept {
  return dict != nullptr && PyDict_CheckExact(dict) && core::dict_keys::str_keys_only(dict);
}

// Follows the class `t` (when it is one whose attributes a host can change:
// not an immutable type) through its stamp. False when there is no room
// left or the class has no stamp to go by.
bool follow_class(Reads& r, PyObject* t) noexcept {
  if (!PyType_Check(t) || PyType_HasFeature(reinterpret_cast<PyTypeObject*>(t), Py_TPFLAGS_IMMUTABLETYPE)) return true;
  for (int i = 0; i < r.type_count; ++i) {
    if (r.stamps[i].type == t) return true;
  }
  if (r.type_count == kMaxTypes || !core::type_stamp::take(r.stamps[r.type_count], t)) return false;
  ++r.type_count;
  return true;
}

// The class of `v` followed, and for a class its metaclass too (whose
// __instancecheck__ isinstance() runs).
bool follow_classes_of(Reads& r, PyObject* v) noexcept {
  if (v == nullptr) return true;
  if (PyType_Check(v) && !follow_class(r, v)) return false;
  return follow_class(r, reinterpret_cast<PyObject*>(Py_TYPE(v)));
}

// Records what each name that the code object `code` names finds, first in
// `globals`, then in `builtins` (both plain namespaces), with the classes of
// what it finds. re's caches are left out: they are followed entry by entry.
bool record_names(Reads& r, PyObject* code, PyObject* globals) noexcept {
  PyObject* names = reinterpret_cast<PyCodeObject*>(code)->co_names;
  if (names == nullptr || !PyTuple_CheckExact(names)) return false;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(names); ++i) {
    PyObject* name = PyTuple_GET_ITEM(names, i);
    if (!PyUnicode_CheckExact(name)) return false;
    if (is_ascii_text(name, "_cache") || is_ascii_text(name, "_cache2")) continue;
    bool seen = false;
    for (int k = 0; k < r.name_count && !seen; ++k) seen = same_text(r.names[k].name, name);
    if (seen) continue;
    if (r.name_count == kMaxNames) return false;
    // Exact str keys only in both: the lookups run no code and cannot fail.
    PyObject* global = PyDict_GetItemWithError(globals, name);
    PyObject* builtin = global == nullptr ? PyDict_GetItemWithError(g_recorded.builtins, name) : nullptr;
    NameRead& n = r.names[r.name_count++];
    n.name = core::new_ref(name);
    n.global = core::xnew_ref(global);
    n.builtin = core::xnew_ref(builtin);
    if (!follow_classes_of(r, global != nullptr ? global : builtin)) return false;
  }
  return true;
}

// Records what the code of `sub` and of `hook` reads besides the entries
// kept in Recorded: false when it cannot be followed (builtins or a
// namespace whose lookups could run code, too many names or classes).
bool record_reads(PyObject* sub, PyObject* hook, PyObject* globals) noexcept {
  Reads& r = g_reads;
  PyObject* builtins = core::compat::function_builtins(sub);
  if (builtins != core::compat::function_builtins(hook) || !plain_namespace(builtins) ||
      !plain_namespace(globals)) {
    return false;
  }
  g_recorded.builtins = core::new_ref(builtins);
  if (!record_names(r, PyFunction_GET_CODE(sub), globals) || !record_names(r, PyFunction_GET_CODE(hook), globals)) {
    return false;
  }
  // The defaults: re's zero sentinel (3.13 on) is of a class of re's own,
  // whose hash, comparison and `&` the call runs.
  PyObject* defaults = PyFunction_GET_DEFAULTS(sub);
  if (defaults != nullptr && PyTuple_Check(defaults)) {
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(defaults); ++i) {
      if (!follow_class(r, reinterpret_cast<PyObject*>(Py_TYPE(PyTuple_GET_ITEM(defaults, i))))) return false;
    }
  }
  for (PyObject* v : {g_recorded.kw_count, g_recorded.kw_flags}) {
    if (v != nullptr && !follow_class(r, reinterpret_cast<PyObject*>(Py_TYPE(v)))) return false;
  }
  return true;
}

// Whether every class that record_reads follows is as it was.
bool classes_unchanged() noexcept {
  Reads& r = g_reads;
  for (int i = 0; i < r.type_count; ++i) {
    if (!core::type_stamp::holds(r.stamps[i])) return false;
  }
  return true;
}

// Whether every name that re.sub's code reads still finds, in re's
// namespace (a plain one, checked by the caller) and then in the builtins,
// what it found at import, and the classes followed are as they were. Runs
// no Python code.
bool reads_unchanged() noexcept {
  const Reads& r = g_reads;
  if (!plain_namespace(g_recorded.builtins)) return false;
  for (int i = 0; i < r.name_count; ++i) {
    const NameRead& n = r.names[i];
    PyObject* global = PyDict_GetItemWithError(g_recorded.globals, n.name);  // cannot fail: exact str keys only
    if (global != n.global) return false;
    if (global == nullptr && PyDict_GetItemWithError(g_recorded.builtins, n.name) != n.builtin) return false;
  }
  return classes_unchanged();
}

// The release of the cache bindings, handed to the watcher by record().
void release_cache_bindings(PyObject* ns) noexcept;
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
  PyObject* compile = entry_of(PyModule_GetDict(re), "compile");
  if (function_of(compile, globals, "compile", file)) {
    g_recorded.compile = core::new_ref(compile);
    g_recorded.compile_code = core::new_ref(PyFunction_GET_CODE(compile));
    g_recorded.compile_defaults = core::xnew_ref(PyFunction_GET_DEFAULTS(compile));
  }
  if (!record_reads(sub, hook, globals)) {
    forget();
    return;
  }
  core::dict_watch::follow_namespace(PyModule_GetDict(re));
  core::dict_watch::follow_namespace(g_recorded.globals);
  if (g_recorded.sub_kwdefaults != nullptr) core::dict_watch::follow_namespace(g_recorded.sub_kwdefaults);
  core::dict_watch::follow_namespace(g_recorded.builtins);
  (void)core::dict_watch::on_namespace_change(&release_cache_bindings);  // else held until looked up again
}

int fresh_compile(PyObject* re, PyObject* text, PyObject** out) {
  *out = nullptr;
  if (re == nullptr || !PyModule_CheckExact(re)) return 0;
  PyObject* compiler = compiler_of(PyModule_GetDict(re));
  if (compiler == nullptr) return 0;
  PyObject* compile = entry_of(PyModule_GetDict(compiler), "compile");
  if (compile == nullptr || !PyFunction_Check(compile)) return 0;
  Ref fn = Ref::borrow(compile);
  PyObject* argv[] = {text, core::small_int(0)};
  *out = PyObject_Vectorcall(fn.get(), argv, 2, nullptr);
  return *out != nullptr ? 1 : -1;
}

int same_program(PyObject* bound, PyObject* text) {
  PyObject* re = core::imported(core::Imported::Re);
  PyObject* fresh = nullptr;
  const int made = fresh_compile(re, text, &fresh);
  if (made <= 0) return made;
  Ref hold = Ref::steal(fresh);
  // Two patterns of sre's own type: the comparison runs no Python code.
  if (Py_TYPE(fresh) != Py_TYPE(bound)) return 0;
  const int eq = PyObject_RichCompareBool(bound, fresh, Py_EQ);
  if (eq < 0) return -1;
  return eq;
}

int keep_cleanup_classes() {
  for (PyObject*& c : g_recorded.classes) core::clear_ref(c);
  if (g_recorded.re == nullptr) return 0;
  for (int k = 0; k < kCleanupCount; ++k) {
    PyObject* fresh = nullptr;
    const int made = fresh_compile(g_recorded.re, class_text(static_cast<Cleanup>(k)), &fresh);
    if (made < 0) return -1;
    if (made == 0 || !is_standard_pattern(fresh, k == 0 ? patterns::kNumericClass : patterns::kDateTimeClass, 0)) {
      core::xdrop_ref(fresh);
      for (PyObject*& c : g_recorded.classes) core::clear_ref(c);
      return 0;
    }
    g_recorded.classes[k] = fresh;
  }
  return 0;
}

namespace {

// An int whose comparison and hash are int's own: an exact int, or an
// instance of a subclass that keeps both (from 3.13 on, re.sub's default
// flags are such an instance, re's zero sentinel, and its cache keys hold it).
bool plain_int(PyObject* v) noexcept {
  if (PyLong_CheckExact(v)) return true;
  return PyLong_Check(v) && Py_TYPE(v)->tp_richcompare == PyLong_Type.tp_richcompare &&
         Py_TYPE(v)->tp_hash == PyLong_Type.tp_hash;
}

// Whether `flags`, a plain int, is 0.
bool zero_flags(PyObject* flags) noexcept {
  int overflow = 0;
  const long value = PyLong_AsLongAndOverflow(flags, &overflow);
  if (value == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return false;
  }
  return overflow == 0 && value == 0;
}

// Whether a key of re's cache is one that re makes, (type, str or bytes,
// int) with the first two exact and the int plain, whose comparison with
// another runs no code.
bool plain_cache_key(PyObject* key) noexcept {
  if (!PyTuple_CheckExact(key) || PyTuple_GET_SIZE(key) != 3) return false;
  PyObject* type = PyTuple_GET_ITEM(key, 0);
  PyObject* text = PyTuple_GET_ITEM(key, 1);
  return Py_IS_TYPE(type, &PyType_Type) && (PyUnicode_CheckExact(text) || PyBytes_CheckExact(text)) &&
         plain_int(PyTuple_GET_ITEM(key, 2));
}

// Whether every entry of `cache` (an exact dict) that a lookup of
// (str, text, 0) could find equals `reference`; false as well for a key
// that is not plain. Runs no Python code, leaves no exception set.
bool entries_agree(PyObject* cache, PyObject* text, PyObject* reference) noexcept {
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (PyDict_Next(cache, &pos, &key, &value)) {
    if (!plain_cache_key(key)) return false;
    if (PyTuple_GET_ITEM(key, 0) != reinterpret_cast<PyObject*>(&PyUnicode_Type)) continue;
    PyObject* flags = PyTuple_GET_ITEM(key, 2);
    if (!zero_flags(flags) || !same_text(PyTuple_GET_ITEM(key, 1), text)) continue;
    if (Py_TYPE(value) != Py_TYPE(reference)) return false;
    const int eq = PyObject_RichCompareBool(value, reference, Py_EQ);
    if (eq != 1) {
      PyErr_Clear();
      return false;
    }
  }
  return true;
}

// The caches last found to agree, with their stamps (core/dict_watch.hpp),
// by Cleanup and cache: while a stamp is unchanged, so are the entries.
struct CacheSeen {
  PyObject* cache = nullptr;  // compared, never read through
  uint64_t tag = 0;
};
CacheSeen g_cache_seen[kCleanupCount][2];

// re's two cache bindings in its namespace as last looked up, with the
// namespace's stamp then: while it holds, the names are bound to the
// same objects (null: unbound). The caches are held, so that what is read
// through them is alive whatever the stamps say, until the namespace changes
// (release_cache_bindings; before 3.12, until they are next looked up).
struct CacheBindings {
  PyObject* ns = nullptr;  // compared, never read through
  uint64_t ns_tag = 0;
  PyObject* caches[2] = {};  // strong
};
CacheBindings g_cache_bindings;

// The watcher's hook: re's namespace is about to change or end, and still
// binds the caches held; they are given up.
void release_cache_bindings(PyObject* ns) noexcept {
  CacheBindings& b = g_cache_bindings;
  if (ns != b.ns) return;
  b.ns = nullptr;
  b.ns_tag = 0;
  for (PyObject*& cache : b.caches) {
    if (cache != nullptr) core::drop_kept_ref(std::exchange(cache, nullptr));
  }
}

// Whether re's caches in its namespace `ns` (exact str keys only) agree on
// the class `which`: the names unbound, or each an exact dict whose entries
// for the class text equal the class compiled at import.
bool caches_agree(PyObject* ns, Cleanup which) noexcept {
  PyObject* reference = g_recorded.classes[static_cast<int>(which)];
  if (reference == nullptr) return false;
  const uint64_t ns_tag = core::dict_watch::namespace_stamp(ns);
  CacheBindings& b = g_cache_bindings;
  if (ns_tag == 0 || b.ns != ns || b.ns_tag != ns_tag) {
    PyObject* fresh[2] = {PyDict_GetItemWithError(ns, s_cache2),  // cannot fail: exact str keys only
                          PyDict_GetItemWithError(ns, s_cache)};
    b.ns = ns;
    b.ns_tag = ns_tag;
    for (int c = 0; c < 2; ++c) {
      PyObject* old = std::exchange(b.caches[c], core::xnew_ref(fresh[c]));
      if (old != nullptr) core::drop_kept_ref(old);
    }
  }
  for (int c = 0; c < 2; ++c) {
    PyObject* cache = b.caches[c];
    if (cache == nullptr) continue;
    if (!PyDict_CheckExact(cache)) return false;
    CacheSeen& seen = g_cache_seen[static_cast<int>(which)][c];
    // A cache already followed has its stamp; another is followed first.
    uint64_t tag = core::dict_watch::namespace_stamp(cache);
    if (tag == 0) {
      core::dict_watch::follow_namespace(cache);
      tag = core::dict_watch::namespace_stamp(cache);
    }
    if (tag != 0 && seen.cache == cache && seen.tag == tag) {
      core::count(core::Path::kept_re_cache);
      continue;
    }
    if (!entries_agree(cache, class_text(which), reference)) return false;
    if (tag != 0) seen = CacheSeen{cache, tag};
  }
  return true;
}

}  // namespace

namespace {
// Whether no cache of re (in the namespace `ns`, exact str keys only) holds
// an entry that a lookup of (str, text, 0) could find, read without running
// code: false as well for a key that is not plain.
bool caches_miss(PyObject* ns, PyObject* text) noexcept {
  for (PyObject* name : {s_cache2.get(), s_cache.get()}) {
    PyObject* cache = PyDict_GetItemWithError(ns, name);  // cannot fail: exact str keys only
    if (cache == nullptr) continue;
    if (!PyDict_CheckExact(cache)) return false;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(cache, &pos, &key, &value)) {
      if (!plain_cache_key(key)) return false;
      if (PyTuple_GET_ITEM(key, 0) == reinterpret_cast<PyObject*>(&PyUnicode_Type) &&
          zero_flags(PyTuple_GET_ITEM(key, 2)) && same_text(PyTuple_GET_ITEM(key, 1), text)) {
        return false;
      }
    }
  }
  return true;
}
}  // namespace

bool compile_misses_cache(PyObject* re, PyObject* compile, PyObject* text) noexcept {
  if (g_recorded.re == nullptr || g_recorded.compile == nullptr || re != g_recorded.re || !PyModule_CheckExact(re)) return false;
  if (!plain_namespace(g_recorded.globals)) return false;
  if (compile != g_recorded.compile || PyFunction_GET_CODE(compile) != g_recorded.compile_code ||
      PyFunction_GET_DEFAULTS(compile) != g_recorded.compile_defaults) {
    return false;
  }
  PyObject* hook = PyDict_GetItemWithError(g_recorded.globals, s_compile_hook);
  if (hook != g_recorded.hook || PyFunction_GET_CODE(hook) != g_recorded.hook_code ||
      PyFunction_GET_DEFAULTS(hook) != g_recorded.hook_defaults) {
    return false;
  }
  return caches_miss(g_recorded.globals, text);
}

int standard_sub_bound(PyObject* re, Cleanup which, PyObject** sub) {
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
  // The caches, read where the hook reads them; a namespace whose lookups
  // could run code leaves the call to re.sub.
  if (!plain_namespace(g_recorded.globals) || !reads_unchanged() || !caches_agree(g_recorded.globals, which)) {
    return 0;
  }
  return 1;
}

namespace {
// The full check of standard_sub_unchanged, for the namespace of the recorded `re`.
bool standard_sub_checked(PyObject* ns) noexcept;

// The namespaces the last full check that answered true read, with their
// stamps (core/dict_watch.hpp): while the three stamps are unchanged, every
// entry it read is the one it found. What no tag covers, the function
// objects' own fields, is compared at every call.
struct Unchanged {
  PyObject* ns = nullptr;  // compared, never read through
  uint64_t ns_tag = 0, globals_tag = 0, kwdefaults_tag = 0, builtins_tag = 0;
};
Unchanged g_unchanged;

bool functions_unchanged() noexcept {
  return PyFunction_GET_CODE(g_recorded.sub) == g_recorded.sub_code && PyFunction_GET_DEFAULTS(g_recorded.sub) == g_recorded.sub_defaults &&
         PyFunction_GET_KW_DEFAULTS(g_recorded.sub) == g_recorded.sub_kwdefaults &&
         PyFunction_GET_CODE(g_recorded.hook) == g_recorded.hook_code && PyFunction_GET_DEFAULTS(g_recorded.hook) == g_recorded.hook_defaults;
}
}  // namespace

bool standard_sub_unchanged(PyObject* re, Cleanup which) noexcept {
  if (g_recorded.re == nullptr || re != g_recorded.re || !PyModule_CheckExact(re)) return false;
  PyObject* ns = PyModule_GetDict(re);
  const uint64_t ns_tag = ns != nullptr && PyDict_CheckExact(ns) ? core::dict_watch::namespace_stamp(ns) : 0;
  // The standard `sub` reads the namespace of the very module: one stamp serves.
  const uint64_t globals_tag = g_recorded.globals == ns ? ns_tag
                               : PyDict_CheckExact(g_recorded.globals) ? core::dict_watch::namespace_stamp(g_recorded.globals)
                                                                       : 0;
  const uint64_t kwdefaults_tag = g_recorded.sub_kwdefaults != nullptr ? core::dict_watch::namespace_stamp(g_recorded.sub_kwdefaults) : 1;
  const uint64_t builtins_tag = core::dict_watch::namespace_stamp(g_recorded.builtins);
  const bool stamped = ns_tag != 0 && globals_tag != 0 && kwdefaults_tag != 0 && builtins_tag != 0;
  if (stamped && g_unchanged.ns == ns && g_unchanged.ns_tag == ns_tag && g_unchanged.globals_tag == globals_tag &&
      g_unchanged.kwdefaults_tag == kwdefaults_tag && g_unchanged.builtins_tag == builtins_tag) {
    if (!functions_unchanged() || !classes_unchanged() || !caches_agree(g_recorded.globals, which)) return false;
    core::count(core::Path::kept_standard_sub);
    return true;
  }
  if (!standard_sub_checked(ns) || !caches_agree(g_recorded.globals, which)) return false;
  if (stamped) g_unchanged = Unchanged{ns, ns_tag, globals_tag, kwdefaults_tag, builtins_tag};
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
         PyFunction_GET_DEFAULTS(hook) == g_recorded.hook_defaults && reads_unchanged();
}

}  // namespace

}  // namespace entities::standard_re
