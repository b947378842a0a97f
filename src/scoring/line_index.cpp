// The line index of the native path (line_index.hpp).
#include "scoring/line_index.hpp"

#include "core/compat.hpp"
#include "core/dict_watch.hpp"
#include "core/host_hash.hpp"
#include "core/path_counts.hpp"
#include "scoring/line_records.hpp"
#include "scoring/walks.hpp"

#include <cstdint>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

namespace scoring {
namespace {

// The line records of the last list or tuple the native path walked, indexed
// by line number, so that a host that passes the same page again and again
// (the pair score is asked for many pairs of one page) finds the two lines
// without reading every record.
//
// What the answer depends on: the sequence's items in order, and of each item
// its "line_num" and "bbox" bindings; of the box itself, element 1. The index
// keeps the items' addresses and their dicts' stamps (core/dict_watch.hpp),
// and is used only when the sequence now holds, item for item, the same
// addresses, each an exact dict with the same stamp. The addresses are
// compared first: the sequence holds its items, so an address that matches is
// a live object, whose type is read before its stamp. A dict freed and another
// made at its address has another stamp; a sequence freed and another made at
// its address with the same items gives the same answer. The index holds a
// reference to each record's box, so that what it reads is alive whatever the
// stamps say; the records and the sequence it only compares. The boxes are
// given up when any followed record changes or ends (core/dict_watch.hpp:
// on_record_change; the records still hold them then), and otherwise (before
// 3.12) when the next page is indexed (core/ref.hpp: drop_kept_ref, so that
// no Python code runs meanwhile).
//
// Built and read under the interpreter lock without running Python code or
// giving up the lock, so a call sees one whole index, never one half made by
// another thread.
//
// The host chooses the line numbers, so the slots come from a hash keyed by
// the process's secret (core/host_hash.hpp), and no record is placed further
// than kMaxProbe slots from its own: a page whose numbers crowd more than that
// into one run is kept as "walk it" (walk_native of walks.hpp, as
// long as the statements' own walk), and so is a page with a record that has
// no stamp, found before anything is hashed. A lookup then ends after
// kMaxProbe slots too.
void release_boxes(PyObject*) noexcept;

class LineIndex {
 public:
  enum class Built { Done, Walk, Declined };

  // Whether the index (or the note to walk) stands for exactly these items.
  bool matches(PyObject* const* items, Py_ssize_t n) const noexcept {
    if (!valid_ || static_cast<size_t>(n) != items_.size()) return false;
    if (n == 0) return true;
    if (std::memcmp(items, items_.data(), static_cast<size_t>(n) * sizeof(PyObject*)) != 0) return false;
    // One stamp for all: the same means no item changed or ended since.
    if (core::dict_watch::record_stamps_shared()) return core::dict_watch::record_stamp(items[0]) == tags_[0];
    for (Py_ssize_t k = 0; k < n; ++k) {
      PyObject* item = items[k];
      if (!Py_IS_TYPE(item, &PyDict_Type) || core::dict_watch::record_stamp(item) != tags_[k]) return false;
    }
    return true;
  }

  // Gives up the boxes held (a last reference is set aside: core/ref.hpp).
  void drop_boxes() noexcept {
    for (PyObject*& b : bboxes_) {
      if (b != nullptr) core::drop_kept_ref(std::exchange(b, nullptr));
    }
  }

  // Whether the items are to be walked rather than looked up (valid after a
  // match or a build that gave Done or Walk).
  bool walk_only() const noexcept { return walk_only_; }

  // Indexes the items. Declined: an item the native path does not take (the
  // index is then empty); Walk: the native path takes them, but an item has
  // no stamp to go by, or there was no memory for the index, or the
  // numbers crowd into one run of slots (then kept as "walk" for these items).
  Built build(PyObject* const* items, Py_ssize_t n) noexcept {
    valid_ = false;
    walk_only_ = false;
    try {
      return fill(items, n);
    } catch (const std::bad_alloc&) {
      // A degrading catch, not the exception boundary (core/cpp_exceptions.hpp
      // lists both): without memory for the index the page is walked.
      return Built::Walk;
    }
  }

  // The boxes of the records whose "line_num" is `line`, in order: false
  // when one of them has no element 1 the native path can read (the faithful
  // path then raises what `[1]` raises, or computes it); else `corner` is
  // element 1 of the last one's box (borrowed from the box, which the index
  // holds, for this call), untouched when none.
  bool corner(i64 line, PyObject*& corner) const noexcept {
    if (slots_.empty()) return true;
    size_t h = hash(line);
    for (int probe = 0; probe <= kMaxProbe; ++probe, h = (h + 1) & mask_) {
      const Slot& sl = slots_[h];
      if (sl.last < 0) return true;
      if (sl.line != line) continue;
      PyObject* found = nullptr;
      for (int32_t k = sl.last; k >= 0; k = same_line_before_[k]) {
        PyObject* c = bboxes_[k] != nullptr ? second_of(bboxes_[k]) : nullptr;
        if (c == nullptr) return false;
        if (found == nullptr) found = c;  // the last record of the line
      }
      corner = found;
      return true;
    }
    return true;  // every line is within kMaxProbe slots of its own
  }

 private:
  struct Slot {
    i64 line;
    int32_t last;  // the last record of the line, -1: free
  };

  // The furthest a line is placed from its own slot. The table is at most a
  // quarter full, where a placement as by a random function leaves a run of
  // 33 taken slots with a chance below 10**-9 per slot (a page of a hundred
  // lines kept as "walk it" by chance: practically never; of 65536 lines:
  // about once in several thousand pages), whatever numbers the page holds
  // unless they were aimed at the secret.
  static constexpr int kMaxProbe = 32;

  Built fill(PyObject* const* items, Py_ssize_t n) {
    drop_boxes();
    bboxes_.clear();
    (void)core::dict_watch::on_record_change(&release_boxes);  // held until the next page when there is no room
    if (n > INT32_MAX / 2) return Built::Walk;
    // The types and stamps first: a page that cannot be kept is walked, not indexed.
    tags_.resize(static_cast<size_t>(n));
    bool cacheable = true;
    for (Py_ssize_t k = 0; k < n; ++k) {
      PyObject* item = items[k];
      if (!PyDict_CheckExact(item) || !core::dict_keys::str_keys_only(item)) return Built::Declined;
      if (!core::dict_watch::follow_record(item)) cacheable = false;
      tags_[k] = core::dict_watch::record_stamp(item);
    }
    if (!cacheable) return Built::Walk;
    items_.assign(items, items + n);
    bboxes_.assign(static_cast<size_t>(n), nullptr);
    same_line_before_.resize(static_cast<size_t>(n));
    size_t cap = 8;
    while (cap < 4 * static_cast<size_t>(n)) cap *= 2;
    slots_.assign(cap, Slot{0, -1});
    mask_ = cap - 1;
    shift_ = 64;
    for (size_t c = cap; c > 1; c >>= 1) --shift_;
    bool crowded = false;
    for (Py_ssize_t k = 0; k < n; ++k) {
      PyObject* item = items[k];
      same_line_before_[k] = -1;
      PyObject* line_num = PyDict_GetItemWithError(item, s_line_num);  // cannot fail here
      if (line_num == nullptr) continue;  // None equals neither int line
      i64 v;
      if (!as_i64(line_num, v)) return Built::Declined;
      bboxes_[k] = core::xnew_ref(PyDict_GetItemWithError(item, s_bbox));
      if (crowded) continue;  // the rest is read only for what declines
      size_t h = hash(v);
      int probe = 0;
      while (slots_[h].last >= 0 && slots_[h].line != v && probe < kMaxProbe) {
        h = (h + 1) & mask_;
        ++probe;
      }
      Slot& sl = slots_[h];
      if (sl.last >= 0 && sl.line != v) {
        crowded = true;
        continue;
      }
      same_line_before_[k] = sl.last;
      sl = Slot{v, static_cast<int32_t>(k)};
    }
    valid_ = true;
    if (crowded) {
      walk_only_ = true;
      slots_.clear();
      slots_.shrink_to_fit();
      return Built::Walk;
    }
    return Built::Done;
  }

  size_t hash(i64 line) const noexcept { return core::host_hash::slot(static_cast<uint64_t>(line), shift_); }

  bool valid_ = false;
  bool walk_only_ = false;  // valid_: walk these items, the slots are unused
  std::vector<PyObject*> items_;          // compared, never read through
  std::vector<PyObject*> bboxes_;         // "bbox" of each item, strong; null: none
  std::vector<uint64_t> tags_;
  std::vector<int32_t> same_line_before_;  // the record before with the same "line_num", -1: none
  std::vector<Slot> slots_;
  size_t mask_ = 0;
  int shift_ = 64;
};

LineIndex g_line_index;

// The watcher's hook: a followed record is about to change or end.
void release_boxes(PyObject*) noexcept { g_line_index.drop_boxes(); }

}  // namespace

// From the index, built anew when the records are not those it stands for,
// or by the straight walk where the records are not to be indexed.
bool find_corners(PyObject* const* items, Py_ssize_t n, i64 line1, i64 line2, PyObject*& corner1,
                  PyObject*& corner2) {
  if (!g_line_index.matches(items, n)) {
    switch (g_line_index.build(items, n)) {
      case LineIndex::Built::Done:
        break;
      case LineIndex::Built::Declined:
        return false;
      case LineIndex::Built::Walk:
        return walk_native(items, n, line1, line2, corner1, corner2);
    }
  } else if (g_line_index.walk_only()) {
    return walk_native(items, n, line1, line2, corner1, corner2);
  } else {
    core::count(core::Path::kept_line_index);
  }
  return g_line_index.corner(line1, corner1) && g_line_index.corner(line2, corner2);
}

}  // namespace scoring
