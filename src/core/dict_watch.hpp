// Whether a dict has changed since a moment, told without reading it: the
// validity check of the caches that the native paths keep over dicts (the
// global lookups, the weights, the standard `re.sub`, the index of a page of
// line records).
//
// A stamp stands for one state of one dict: while a dict's stamp is what it
// was, the dict is alive and holds the same keys bound to the same objects,
// and a dict made since (at the same address or not) never shows a stamp that
// another state had. 0 means there is nothing to go by, and the caller does
// without its cache.
//
// On 3.10 and 3.11 the stamp is the dict's version tag (core/compat.hpp). From
// 3.12 on it comes from one dict watcher (PyDict_AddWatcher) that the module
// adds at import: a namespace it follows gets a stamp of its own, renewed at
// every change and at its end; the dicts of the host it follows (line
// records) share one stamp, renewed at a change or the end of any of them. A
// dict may be both (a host may pass a namespace the module follows, the
// module's own among them, as a line record): a change of it then renews both
// its own stamp and the shared one, as every cache built from it must see.
// Where the interpreter has no watcher left to give, 3.12 and 3.13 go by the
// version tags again and 3.14 and later do without.
#pragma once

#include <cstdint>

#include "core/compat.hpp"

namespace core::dict_watch {

// Adds the watcher (where there is one) and checks the layout read by
// compat::dict_values_apart. 0, or -1 with an exception set (memory exhaustion
// only). Run by the exec step before any dict is followed.
int init();

// Starts following `dict`, an exact dict that the module reads again and again
// (a namespace, re's caches); nothing when it cannot be followed (namespace_stamp
// then answers 0 for it). Up to eight such dicts are followed at a time; a
// followed dict that ends frees its place.
void follow_namespace(PyObject* dict) noexcept;

// The stamp of the state of a followed namespace dict; 0: none.
uint64_t namespace_stamp(PyObject* dict) noexcept;

// Starts following `dict`, an exact dict of the host's that the caller is about
// to read and index; false when it cannot be followed (its state then has no
// stamp, and the caller keeps no index of it).
bool follow_record(PyObject* dict) noexcept;

namespace detail {
#if PY_VERSION_HEX >= 0x030C0000
extern int g_watcher;        // the watcher's id, -1: none
extern uint64_t g_records;   // the one stamp of every followed host dict
#endif
}  // namespace detail

// The stamp of a host dict that follow_record accepted, as the caller read it
// right after: while `dict` is a live object at the address and its stamp the
// same, it is the dict that was read, holding what it held. Inline: the page
// index checks it once per record.
inline uint64_t record_stamp(PyObject* dict) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
  if (detail::g_watcher >= 0) return detail::g_records;
#endif
  return compat::dict_version(dict);
}

// Whether every followed host dict has the same stamp (the watcher's): then
// one comparison tells whether any of them changed or ended.
inline bool record_stamps_shared() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
  return detail::g_watcher >= 0;
#else
  return false;
#endif
}

// What the caches over followed dicts hold of them (references to values
// they read) is given up when such a dict changes or ends, where there is a
// watcher to say so: each cache adds a function that the watcher calls with
// the dict, before the change, so that what the dict held is still held by it
// and giving a reference up frees nothing. The object then goes when the
// statements would let it go. (Without a watcher, a cache holds what it read
// until it is replaced.) A namespace's hooks get the namespace; the records'
// hooks get nullptr, for any followed host dict. Up to four of each, added
// at import or when a cache is built (a hook already there is not added
// twice); false when there is no room.
using Release = void (*)(PyObject* dict) noexcept;
bool on_namespace_change(Release release) noexcept;
bool on_record_change(Release release) noexcept;

// How the stamps are made in this process: "version tags", "watcher" or "none"
// (reported by the path counts, tests/test_native_paths.py).
const char* mechanism() noexcept;

}  // namespace core::dict_watch
