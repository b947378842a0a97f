// calculate_score(ent1, ent2, lines_dict, len_ip_addresses)
// Layout distance of two entity records on the recognised page: weighted line,
// line-box and character distances, with the weight set chosen by the host's
// count against the threshold.
//
// Native path: the records, the line records and the namespace are exact dicts
// whose keys are all exact strs (so that no lookup runs Python code), the
// values are exact ints (box corners also floats) and the arithmetic fits a
// machine word. Then nothing can change while the call reads, and the score
// is computed from the values in place. Anything else declines before any
// Python code ran. The two line records are found through an index of the
// last page walked (LineIndex), used while the page is, item for item, the
// one it was built from and no record has changed since.
//
// Faithful path: the statements in their order. A lookup there may run Python
// code (a key with a colliding hash and an `__eq__` of its own) that changes
// or frees anything: every value kept is a strong reference, the line records
// are walked by index against the list's current length, and "line" and
// "start" are read again where the statements read them again. Its operations
// still take the direct route for exact operands, where that runs no Python
// code and gives what the generic operation gives.
#include "core/compat.hpp"
#include "core/dict_watch.hpp"
#include "core/globals.hpp"
#include "core/host_hash.hpp"
#include "core/items.hpp"
#include "core/paths.hpp"
#include "platform/compiler.hpp"

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

namespace scoring {
namespace {

using core::Name;
using core::Ref;

Name s_line("line");
Name s_start("start");
Name s_get("get");
Name s_line_num("line_num");
Name s_bbox("bbox");
Name s_multiplier_threshold("multiplier_threshold");

struct WeightNames {
  Name line_multiplier;
  Name line_exponent;
  Name bbox_multiplier;
  Name char_multiplier;
};
WeightNames s_set1{Name("line_score_multiplier_1"), Name("line_score_exponent_1"),
                   Name("bbox_score_multiplier_1"), Name("char_score_multiplier_1")};
WeightNames s_set2{Name("line_score_multiplier_2"), Name("line_score_exponent_2"),
                   Name("bbox_score_multiplier_2"), Name("char_score_multiplier_2")};

using i64 = long long;


// ---------------------------------------------------------------------------
// Machine arithmetic on exact ints: false when an operand is not an exact int
// that fits, or the exact result does not fit; the caller then takes the
// interpreter's arithmetic, which gives the same value for what fits.

inline bool as_i64(PyObject* o, i64& out) {
  if (!PyLong_CheckExact(o)) return false;
  if (core::compat::compact_int_value(o, out)) return true;
  int overflow = 0;
  out = PyLong_AsLongLongAndOverflow(o, &overflow);
  if (overflow != 0) return false;
  if (out == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return false;
  }
  return true;
}

bool add_ok(i64 a, i64 b, i64& r) { return platform::add_fits(a, b, r); }
bool sub_ok(i64 a, i64 b, i64& r) { return platform::sub_fits(a, b, r); }
bool mul_ok(i64 a, i64 b, i64& r) { return platform::mul_fits(a, b, r); }

bool abs_diff_ok(i64 a, i64 b, i64& out) {
  i64 d;
  if (!sub_ok(a, b, d) || d == LLONG_MIN) return false;
  out = d < 0 ? -d : d;
  return true;
}

// base ** exp for exp >= 0, by squaring, as long as every step fits.
bool power_ok(i64 base, i64 exp, i64& out) {
  if (exp < 0) return false;  // a float, or ZeroDivisionError: the interpreter decides
  i64 result = 1;
  while (exp > 0) {
    if ((exp & 1) && !mul_ok(result, base, result)) return false;
    exp >>= 1;
    if (exp > 0 && !mul_ok(base, base, base)) return false;
  }
  out = result;
  return true;
}

// ---------------------------------------------------------------------------
// The operations of the statements. Each returns a new reference (or the truth
// as 1/0) and nullptr (or -1) with an exception set on failure.

using core::get_item;

// `item.get(key)`: an exact dict's own `get` is its lookup, None when missing.
PyObject* get(PyObject* item, PyObject* key) {
  if (PyDict_CheckExact(item)) {
    PyObject* v = PyDict_GetItemWithError(item, key);
    if (v != nullptr) return core::new_ref(v);
    if (PyErr_Occurred()) return nullptr;
    Py_RETURN_NONE;
  }
  return PyObject_CallMethodOneArg(item, s_get, key);
}

// The truth of `a <op> b`.
int compare(PyObject* a, PyObject* b, int op) {
  i64 x, y;
  if (as_i64(a, x) && as_i64(b, y)) return op == Py_EQ ? x == y : x < y;
  if (op == Py_EQ && a == Py_None && PyLong_CheckExact(b)) return 0;  // neither side knows the other
  Ref r = Ref::steal(PyObject_RichCompare(a, b, op));
  if (!r) return -1;
  return PyObject_IsTrue(r.get());
}

// An entity's "line" as the walk compares it, with its machine value where it has one.
struct Line {
  PyObject* obj;  // held by the caller for the whole walk
  bool machine;
  i64 value;
  explicit Line(PyObject* o) : obj(o), machine(as_i64(o, value)) {}
};

// `item.get("line_num") == line`, with its own `get`, as each of the two tests does.
int line_num_equals(PyObject* item, const Line& line) {
  Ref got = Ref::steal(get(item, s_line_num));
  if (!got) return -1;
  i64 v;
  if (line.machine && as_i64(got.get(), v)) return v == line.value;
  return compare(got.get(), line.obj, Py_EQ);
}

// `item.get("bbox")[1]`.
PyObject* corner_of(PyObject* item) {
  Ref bbox = Ref::steal(get(item, s_bbox));
  if (!bbox) return nullptr;
  PyObject* b = bbox.get();
  if (PyList_CheckExact(b) && PyList_GET_SIZE(b) > 1) return core::new_ref(PyList_GET_ITEM(b, 1));
  if (PyTuple_CheckExact(b) && PyTuple_GET_SIZE(b) > 1) return core::new_ref(PyTuple_GET_ITEM(b, 1));
  return PyObject_GetItem(b, core::small_int(1));
}

// `multiplier * abs(a - b)`.
PyObject* weighted_distance(PyObject* multiplier, PyObject* a, PyObject* b) {
  i64 m, x, y, d, r;
  if (as_i64(multiplier, m) && as_i64(a, x) && as_i64(b, y) && abs_diff_ok(x, y, d) &&
      mul_ok(m, d, r)) {
    return PyLong_FromLongLong(r);
  }
  Ref diff = Ref::steal(PyNumber_Subtract(a, b));
  if (!diff) return nullptr;
  Ref dist = Ref::steal(PyNumber_Absolute(diff.get()));
  if (!dist) return nullptr;
  return PyNumber_Multiply(multiplier, dist.get());
}

// `base ** exponent`.
PyObject* power(PyObject* base, PyObject* exponent) {
  i64 b, e, r;
  if (as_i64(base, b) && as_i64(exponent, e) && power_ok(b, e, r)) return PyLong_FromLongLong(r);
  return PyNumber_Power(base, exponent, Py_None);
}

// `a + b`.
PyObject* add(PyObject* a, PyObject* b) {
  i64 x, y, r;
  if (as_i64(a, x) && as_i64(b, y) && add_ok(x, y, r)) return PyLong_FromLongLong(r);
  return PyNumber_Add(a, b);
}

// `multiplier * abs(ent1[key] - ent2[key])`, the multiplier looked up first.
PyObject* weighted_entity_distance(PyObject* multiplier_name, PyObject* ent1, PyObject* ent2,
                                   PyObject* key) {
  Ref mul = Ref::steal(core::lookup_global(multiplier_name));
  if (!mul) return nullptr;
  Ref a = Ref::steal(get_item(ent1, key));
  if (!a) return nullptr;
  Ref b = Ref::steal(get_item(ent2, key));
  if (!b) return nullptr;
  return weighted_distance(mul.get(), a.get(), b.get());
}

// `bbox[1]` for an exact list or tuple that has it, borrowed; else nullptr.
UQ_ALWAYS_INLINE PyObject* second_of(PyObject* bbox) {
  if (PyList_CheckExact(bbox)) return PyList_GET_SIZE(bbox) > 1 ? PyList_GET_ITEM(bbox, 1) : nullptr;
  if (PyTuple_CheckExact(bbox)) return PyTuple_GET_SIZE(bbox) > 1 ? PyTuple_GET_ITEM(bbox, 1) : nullptr;
  return nullptr;
}

// One line record on the native path: an exact dict with exact str keys only
// and the plain values, both tests with one read of "line_num" (nothing can
// change between the two). The corners found are borrowed. False: decline.
UQ_ALWAYS_INLINE bool visit_native(PyObject* item, i64 line1, i64 line2, PyObject*& corner1,
                               PyObject*& corner2) {
  if (!PyDict_CheckExact(item) || !core::dict_keys::str_keys_only(item)) return false;
  PyObject* line_num = PyDict_GetItemWithError(item, s_line_num);  // cannot fail here
  if (line_num == nullptr) return !PyErr_Occurred();  // None equals neither int line
  i64 v;
  if (!as_i64(line_num, v)) return false;
  const bool hit1 = v == line1;
  const bool hit2 = v == line2;
  if (!hit1 && !hit2) return true;
  PyObject* bbox = PyDict_GetItemWithError(item, s_bbox);
  PyObject* corner = bbox != nullptr ? second_of(bbox) : nullptr;
  if (corner == nullptr) return false;  // the faithful path raises what `[1]` raises
  if (hit1) corner1 = corner;
  if (hit2) corner2 = corner;
  return true;
}

// One line record of the walk: both tests, each with its own `get`. The item
// is held by the caller.
bool visit(PyObject* item, const Line& line1, const Line& line2, Ref& corner1, Ref& corner2) {
  int m = line_num_equals(item, line1);
  if (m < 0) return false;
  if (m) {
    corner1 = Ref::steal(corner_of(item));
    if (!corner1) return false;
  }
  m = line_num_equals(item, line2);
  if (m < 0) return false;
  if (m) {
    corner2 = Ref::steal(corner_of(item));
    if (!corner2) return false;
  }
  return true;
}

// The walk over `lines_dict`. An exact list is walked by index against its
// length at each step, as its iterator does, holding the item while its steps
// run; a tuple cannot change; anything else goes through the iterator protocol.
bool walk(PyObject* lines, const Line& line1, const Line& line2, Ref& corner1, Ref& corner2) {
  if (PyList_CheckExact(lines)) {
    for (Py_ssize_t k = 0; k < PyList_GET_SIZE(lines); ++k) {
      Ref item = Ref::borrow(PyList_GET_ITEM(lines, k));
      if (!visit(item.get(), line1, line2, corner1, corner2)) return false;
    }
    return true;
  }
  if (PyTuple_CheckExact(lines)) {
    for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(lines); ++k) {
      if (!visit(PyTuple_GET_ITEM(lines, k), line1, line2, corner1, corner2)) return false;
    }
    return true;
  }
  Ref it = Ref::steal(PyObject_GetIter(lines));
  if (!it) return false;
  while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
    if (!visit(item.get(), line1, line2, corner1, corner2)) return false;
  }
  return !PyErr_Occurred();
}

// ---------------------------------------------------------------------------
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
// into one run is kept as "walk it" (the straight walk of visit_native, as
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

// The straight walk of the native path over the records.
bool walk_native(PyObject* const* items, Py_ssize_t n, i64 line1, i64 line2, PyObject*& corner1,
                 PyObject*& corner2) {
  for (Py_ssize_t k = 0; k < n; ++k) {
    if (!visit_native(items[k], line1, line2, corner1, corner2)) return false;
  }
  return true;
}

// The corners of the two lines among the records, on the native path: from the
// index, built anew when the records are not those it stands for, or by the
// straight walk where the records are not to be indexed. False: decline.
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

// The weights as machine ints, with whether each is an exact int of the
// namespace that fits.
enum WeightSet { kSet1, kSet2, kSetCount };
enum Weight { kLineMultiplier, kLineExponent, kBboxMultiplier, kCharMultiplier, kWeightCount };

struct Weights {
  i64 threshold;
  i64 values[kSetCount][kWeightCount];
  bool threshold_ok;
  bool ok[kSetCount][kWeightCount];
};

const WeightNames* const kSets[kSetCount] = {&s_set1, &s_set2};

// Reads the weights from a namespace whose lookups run no Python code.
void read_weights(PyObject* ns, Weights& w) {
  auto read = [ns](PyObject* name, i64& v) {
    PyObject* o = PyDict_GetItemWithError(ns, name);  // cannot fail: exact str keys only
    return o != nullptr && as_i64(o, v);
  };
  w.threshold_ok = read(s_multiplier_threshold, w.threshold);
  for (int k = 0; k < kSetCount; ++k) {
    const WeightNames& n = *kSets[k];
    PyObject* names[kWeightCount] = {n.line_multiplier, n.line_exponent, n.bbox_multiplier,
                                     n.char_multiplier};
    for (int j = 0; j < kWeightCount; ++j) w.ok[k][j] = read(names[j], w.values[k][j]);
  }
}

// The current weights, copied into `w`. Where the namespace has a stamp (any
// rebinding, addition or deletion gives it a new, never reused value;
// core/dict_watch.hpp) the last reading is kept with the stamp it was made at.
// The whole of this runs no Python code and gives up the interpreter lock nowhere,
// so the kept reading is replaced in one step, never seen half made.
void current_weights(PyObject* ns, Weights& w) {
  struct Kept {
    PyObject* ns = nullptr;
    uint64_t tag = 0;
    Weights weights{};
  };
  static Kept kept;
  const uint64_t tag = core::dict_watch::namespace_stamp(ns);
  if (tag == 0) {
    read_weights(ns, w);
    return;
  }
  if (kept.ns != ns || kept.tag != tag) {
    Kept fresh;
    fresh.ns = ns;
    fresh.tag = tag;
    read_weights(ns, fresh.weights);
    kept = fresh;
  } else {
    core::count(core::Path::kept_weights);
  }
  w = kept.weights;
}

// A machine int or an exact float, for a box corner.
bool as_double(PyObject* o, double& out) {
  i64 v;
  if (PyFloat_CheckExact(o)) {
    out = PyFloat_AS_DOUBLE(o);
    return true;
  }
  if (!as_i64(o, v)) return false;
  out = static_cast<double>(v);  // the nearest double, as the interpreter converts
  return true;
}

core::Native native(PyObject* const* argv, Ref& out) {
  PyObject* ent1 = argv[0];
  PyObject* ent2 = argv[1];
  PyObject* lines = argv[2];
  PyObject* ns = core::module_dict();
  if (ns == nullptr || !PyDict_CheckExact(ent1) || !PyDict_CheckExact(ent2) ||
      !core::dict_keys::str_keys_only(ent1) || !core::dict_keys::str_keys_only(ent2) ||
      !core::dict_keys::str_keys_only(ns)) {
    return core::Native::Declined;
  }
  // Every read below is borrowed: no Python code runs before the result is made.
  PyObject* o_line1 = PyDict_GetItemWithError(ent1, s_line);  // cannot fail: exact str keys only
  PyObject* o_line2 = PyDict_GetItemWithError(ent2, s_line);
  i64 line1, line2;
  if (o_line1 == nullptr || o_line2 == nullptr || !as_i64(o_line1, line1) ||
      !as_i64(o_line2, line2)) {
    return core::Native::Declined;
  }

  PyObject* corner1 = core::small_int(0);
  PyObject* corner2 = core::small_int(0);
  Py_ssize_t n;
  PyObject* const* items;
  if (PyList_CheckExact(lines)) {
    n = PyList_GET_SIZE(lines);
    items = reinterpret_cast<PyListObject*>(lines)->ob_item;
  } else if (PyTuple_CheckExact(lines)) {
    n = PyTuple_GET_SIZE(lines);
    items = reinterpret_cast<PyTupleObject*>(lines)->ob_item;
  } else {
    return core::Native::Declined;
  }
  Weights w;
  current_weights(ns, w);
  i64 count;
  if (!w.threshold_ok || !as_i64(argv[3], count)) return core::Native::Declined;
  const int set = count < w.threshold ? kSet2 : kSet1;
  for (bool ok : w.ok[set]) {
    if (!ok) return core::Native::Declined;
  }
  const i64* weight = w.values[set];
  PyObject* o_start1 = PyDict_GetItemWithError(ent1, s_start);
  PyObject* o_start2 = PyDict_GetItemWithError(ent2, s_start);
  i64 start1, start2;
  if (o_start1 == nullptr || o_start2 == nullptr || !as_i64(o_start1, start1) ||
      !as_i64(o_start2, start2)) {
    return core::Native::Declined;
  }
  i64 line_dist, weighted, line_score, char_dist, char_score, partial;
  if (!abs_diff_ok(line1, line2, line_dist) ||
      !mul_ok(weight[kLineMultiplier], line_dist, weighted) ||
      !power_ok(weighted, weight[kLineExponent], line_score) ||
      !abs_diff_ok(start1, start2, char_dist) ||
      !mul_ok(weight[kCharMultiplier], char_dist, char_score) ||
      !add_ok(line_score, char_score, partial)) {
    return core::Native::Declined;
  }
  // The records last: a score that declines on its other parts reads none of them.
  if (!find_corners(items, n, line1, line2, corner1, corner2)) return core::Native::Declined;
  i64 a, b;
  if (as_i64(corner1, a) && as_i64(corner2, b)) {
    i64 bbox_dist, bbox_score, score;
    if (!abs_diff_ok(a, b, bbox_dist) || !mul_ok(weight[kBboxMultiplier], bbox_dist, bbox_score) ||
        !add_ok(partial, bbox_score, score)) {
      return core::Native::Declined;
    }
    out = Ref::steal(PyLong_FromLongLong(score));
  } else {
    double d1, d2;
    if (!as_double(corner1, d1) || !as_double(corner2, d2)) return core::Native::Declined;
    const double bbox_score = static_cast<double>(weight[kBboxMultiplier]) * std::fabs(d1 - d2);
    out = Ref::steal(PyFloat_FromDouble(static_cast<double>(partial) + bbox_score));
  }
  return out ? core::Native::Done : core::Native::Error;
}

PyObject* faithful(PyObject* const* argv) {
  // The arguments are borrowed from the caller, which keeps them alive for the call.
  PyObject* ent1 = argv[0];
  PyObject* ent2 = argv[1];
  PyObject* lines = argv[2];
  PyObject* count = argv[3];

  Ref line1 = Ref::steal(get_item(ent1, s_line));
  if (!line1) return nullptr;
  Ref line2 = Ref::steal(get_item(ent2, s_line));
  if (!line2) return nullptr;
  Ref corner1 = Ref::borrow(core::small_int(0));
  Ref corner2 = Ref::borrow(core::small_int(0));
  if (!walk(lines, Line(line1.get()), Line(line2.get()), corner1, corner2)) return nullptr;

  Ref threshold = Ref::steal(core::lookup_global(s_multiplier_threshold));
  if (!threshold) return nullptr;
  const int use_set2 = compare(count, threshold.get(), Py_LT);
  if (use_set2 < 0) return nullptr;
  const WeightNames& set = use_set2 ? s_set2 : s_set1;

  // "line" and "start" are read again here, after the walk, as the statements do.
  Ref weighted_line = Ref::steal(weighted_entity_distance(set.line_multiplier, ent1, ent2, s_line));
  if (!weighted_line) return nullptr;
  Ref exponent = Ref::steal(core::lookup_global(set.line_exponent));
  if (!exponent) return nullptr;
  Ref line_score = Ref::steal(power(weighted_line.get(), exponent.get()));
  if (!line_score) return nullptr;
  Ref bbox_mul = Ref::steal(core::lookup_global(set.bbox_multiplier));
  if (!bbox_mul) return nullptr;
  Ref bbox_score = Ref::steal(weighted_distance(bbox_mul.get(), corner1.get(), corner2.get()));
  if (!bbox_score) return nullptr;
  Ref char_score = Ref::steal(weighted_entity_distance(set.char_multiplier, ent1, ent2, s_start));
  if (!char_score) return nullptr;

  Ref partial = Ref::steal(add(line_score.get(), char_score.get()));
  if (!partial) return nullptr;
  return add(partial.get(), bbox_score.get());
}

}  // namespace

PyObject* calculate_score(PyObject* const* argv) {
  Ref out;
  return core::answer(core::Path::calculate_score, native(argv, out), out, [&] { return faithful(argv); });
}

}  // namespace scoring
