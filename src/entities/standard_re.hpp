// Which objects the import bound are the standard library's own `re`, so that
// the module's matcher and its own character deletion may stand for them.
//
// The decisions about the compiled patterns are taken once, when the import
// binds them; a call then only compares the global with the object kept. The
// clean-up's `re.sub` needs a little more per call, since a host can rebind
// `re.sub`, its defaults, or the compile hook inside `re` that `re.sub` goes
// through: one lookup of each, as the call of `re.sub` itself makes them.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace entities::standard_re {

// True when `compiled`, just bound under a pattern global, is a compiled pattern
// of the standard library's `re` for `text` (UTF-8) with the default flags of a
// str pattern and `groups` capturing groups. Runs no Python code and never
// leaves an exception set.
bool is_standard_pattern(PyObject* compiled, const char* text, int groups) noexcept;

// Called at import once `re` is bound: keeps its `sub` and the compile hook
// behind it when they are the standard library's own, with what their code
// reads besides (names, builtins, the stamps of the classes it runs), else
// keeps nothing. Runs no Python code but what an allocation's collection may
// run (it holds everything it reads first), and never leaves an exception set.
void record(PyObject* re) noexcept;

// The two character classes that replace_chars passes to re.sub.
enum class Cleanup { Numeric, DateTime };
inline constexpr int kCleanupCount = 2;

// `text` compiled by the compiler that the module `re` calls when its cache
// misses (re._compiler or sre_compile, found in its namespace without running
// code), past the cache: 1 with a new reference in *out; 0 with *out null
// when `re` has no such compiler; -1 with an exception set when the compile,
// which runs Python code, failed.
int fresh_compile(PyObject* re, PyObject* text, PyObject** out);

// Whether `bound`, a pattern that is_standard_pattern accepted for `text` (a
// str), has the program that a compile of the text past re's cache gives
// (fresh_compile with the `re` the import bound): 1 or 0, or -1 with an
// exception set.
int same_program(PyObject* bound, PyObject* text);

// Just before the body calls `compile(text)`, with `re` the value of the
// global and `compile` the attribute it took from it: true when that call will
// compile the text past the cache, that is when `re`, `compile` and the hook
// behind it are the standard ones record() kept and no cache of re holds an
// entry for the text (or a key of another kind). Runs no Python code and
// leaves no exception set.
bool compile_misses_cache(PyObject* re, PyObject* compile, PyObject* text) noexcept;

// Called at import after record(): compiles the two clean-up classes past
// the cache, for the per-call check of re's caches. 0 (without them when `re`
// is not the standard one), or -1 with an exception set.
int keep_cleanup_classes();

// Per call, with `re` the value of the global just looked up: 1 when it is the
// module recorded at import and `re.sub` and the hook are still the standard
// ones, so that the characters may be deleted on the code points; 0
// otherwise, with *sub set to a new reference to the module's "sub" entry
// when the lookup found one (the caller calls that, without a second lookup),
// or null when it must take the attribute itself; -1 with an exception set
// when a lookup failed. 0 as well when an entry of re's caches that re.sub
// could take for the class `which` is not the class compiled at import, or
// the caches cannot be read without running code.
int standard_sub_bound(PyObject* re, Cleanup which, PyObject** sub);

// The same answer as standard_sub_bound, for a native path, without running
// Python code and without an exception: true only when every namespace it
// reads holds exact str keys only (so that no lookup in it runs Python code)
// and standard_sub_bound would answer 1.
bool standard_sub_unchanged(PyObject* re, Cleanup which) noexcept;

}  // namespace entities::standard_re
