// replace_chars(entity)
// A cleaned copy of one entity record: the characters that cannot belong to an
// entity of the record's kind are deleted from its text, and the end offset is
// recomputed from the unchanged start.
//
// Native path when the entity is an exact dict whose keys are all exact strs
// (no lookup in it runs Python code), its label and text exact strs and its
// start an exact int, and, for a label that is cleaned, `re`, its `sub` and
// the compile hook behind it still the standard ones the import bound, read
// without running code. Every check comes before the first allocation (which
// may start the collector); from there on it answers or fails.
#include "core/compat.hpp"
#include "core/globals.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "entities/pattern_names.hpp"
#include "entities/patterns.hpp"
#include "entities/prepare.hpp"
#include "entities/record_items.hpp"
#include "entities/standard_re.hpp"

#include <climits>
#include <iterator>
#include <type_traits>

namespace entities {
namespace {

using core::Name;
using core::Ref;

Name s_re("re");
Name s_sub("sub");
Name s_empty("");
Name s_hyphen("-");
Name s_numeric_class(patterns::kNumericClass);
Name s_datetime_class(patterns::kDateTimeClass);

enum class CharClass { Numeric, DateTime };

// The labels that are cleaned, in the order they are tested, each named by the
// pattern whose records carry it; the first equal label wins.
struct CleanupRule {
  Pattern pattern;  // the label is that of this pattern's records
  CharClass cls;
  bool is_date;
};
constexpr CleanupRule kCleanupRules[] = {
    {Pattern::IpAddress, CharClass::Numeric, false}, {Pattern::PortNumber, CharClass::Numeric, false},
    {Pattern::Time, CharClass::DateTime, false},     {Pattern::TimeZone, CharClass::DateTime, false},
    {Pattern::Date, CharClass::DateTime, true},
};

// The characters that the two clean-up classes (patterns::kNumericClass and
// patterns::kDateTimeClass) leave in place; everything else, non-ASCII
// included, is deleted. Read from a table of the ASCII range: one load a
// character, whatever the character.
struct KeptTable {
  bool numeric[128] = {};
  bool datetime[128] = {};
  constexpr KeptTable() {
    for (char c = '0'; c <= '9'; ++c) numeric[static_cast<int>(c)] = datetime[static_cast<int>(c)] = true;
    for (char c : {'.', ',', ':'}) numeric[static_cast<int>(c)] = true;
    // ":UTCutcAMPamp( )", the range "+-/" (that is "+,-./") and the backslash
    for (char c : {':', 'U', 'T', 'C', 'u', 't', 'c', 'A', 'M', 'P', 'a', 'm', 'p', ' ', '(', ')', '+', ',', '-', '.',
                   '/', '\\'}) {
      datetime[static_cast<int>(c)] = true;
    }
  }
};
constexpr KeptTable kKept;

constexpr bool numeric_keeps(Py_UCS4 c) { return c < 128 && kKept.numeric[c]; }

constexpr bool datetime_keeps(Py_UCS4 c) { return c < 128 && kKept.datetime[c]; }

template <class Char, bool (*Keeps)(Py_UCS4)>
PyObject* delete_outside(PyObject* text, const Char* data, Py_ssize_t n) {
  Py_ssize_t kept = 0;
  for (Py_ssize_t i = 0; i < n; ++i) kept += Keeps(data[i]) ? 1 : 0;
  // Nothing deleted: re.sub hands back the very string it was given.
  if (kept == n) return core::new_ref(text);
  // Every surviving character is ASCII.
  PyObject* out = PyUnicode_New(kept, 127);
  if (out == nullptr) return nullptr;
  Py_UCS1* w = PyUnicode_1BYTE_DATA(out);
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (Keeps(data[i])) *w++ = static_cast<Py_UCS1>(data[i]);
  }
  return out;
}

template <bool (*Keeps)(Py_UCS4)>
PyObject* delete_outside(PyObject* text) {
  if (core::ready(text) < 0) return nullptr;
  return core::visit_kind(text, [text](const auto* data, Py_ssize_t n) {
    return delete_outside<std::remove_cv_t<std::remove_pointer_t<decltype(data)>>, Keeps>(text, data, n);
  });
}

standard_re::Cleanup cleanup_of(CharClass cls) {
  return cls == CharClass::Numeric ? standard_re::Cleanup::Numeric : standard_re::Cleanup::DateTime;
}

// `re.sub(pattern, "", text)` with `re` looked up in the module: the
// characters deleted on the code points while `re`, its `sub` and the compile
// hook behind it are the standard ones the import bound and the text is an
// exact str (substitute_by_deletion), else the call of the `sub` the guard's
// lookup found (substitute_by_call). New reference, or nullptr with an
// exception set.
core::Native substitute_by_deletion(CharClass cls, PyObject* re, PyObject* text, Ref& sub, Ref& out) {
  PyObject* found = nullptr;
  const int standard = standard_re::standard_sub_bound(re, cleanup_of(cls), &found);
  sub = Ref::steal(found);
  if (standard < 0) return core::Native::Error;
  if (!standard || !PyUnicode_CheckExact(text)) return core::Native::Declined;
  out = Ref::steal(cls == CharClass::Numeric ? delete_outside<numeric_keeps>(text)
                                             : delete_outside<datetime_keeps>(text));
  return out ? core::Native::Done : core::Native::Error;
}

PyObject* substitute_by_call(CharClass cls, PyObject* re, PyObject* text, Ref& sub) {
  if (!sub) {
    sub = Ref::steal(PyObject_GetAttr(re, s_sub));
    if (!sub) return nullptr;
  }
  PyObject* pattern = cls == CharClass::Numeric ? s_numeric_class.get() : s_datetime_class.get();
  PyObject* argv[] = {pattern, s_empty.get(), text};
  return PyObject_Vectorcall(sub.get(), argv, 3, nullptr);
}

PyObject* substitute(CharClass cls, PyObject* text) {
  Ref re = Ref::steal(core::lookup_global(s_re));
  if (!re) return nullptr;
  Ref sub, out;
  return core::answer(core::Path::re_sub, substitute_by_deletion(cls, re.get(), text, sub, out), out,
                      [&] { return substitute_by_call(cls, re.get(), text, sub); });
}

// The slice 1:, made at import.
PyObject* g_tail = nullptr;

// A date keeps no single leading hyphen: `result[1:]` when `len(result) > 1`
// and `result[0] == "-"`. New reference, or nullptr with an exception set.
PyObject* drop_leading_hyphen(PyObject* result) {
  if (PyUnicode_CheckExact(result)) {
    if (core::ready(result) < 0) return nullptr;
    const Py_ssize_t n = PyUnicode_GET_LENGTH(result);
    if (n > 1 && PyUnicode_READ_CHAR(result, 0) == '-') return PyUnicode_Substring(result, 1, n);
    return core::new_ref(result);
  }
  const Py_ssize_t n = PyObject_Size(result);
  if (n < 0) return nullptr;
  if (n > 1) {
    Ref first = Ref::steal(PyObject_GetItem(result, core::small_int(0)));
    if (!first) return nullptr;
    const int is_hyphen = equals(first.get(), s_hyphen);
    if (is_hyphen < 0) return nullptr;
    if (is_hyphen) {
      return PyObject_GetItem(result, g_tail);
    }
  }
  return core::new_ref(result);
}

}  // namespace

int prepare_replace_chars() {
  if (g_tail == nullptr) g_tail = PySlice_New(core::small_int(1), Py_None, Py_None);
  return g_tail != nullptr ? 0 : -1;
}

namespace {

// The cleaned record {"label", "text", "score", "line", "start", "end"}.
// New reference, or nullptr with an exception set.
PyObject* make_record(PyObject* label, PyObject* text, PyObject* score, PyObject* line,
                      PyObject* start, PyObject* end) {
  return new_record(kCheckedKeys, {label, text, score, line, start, end});
}

// `start + length` for the new end. New reference, or nullptr with an exception set.
PyObject* end_after(PyObject* start, Py_ssize_t length) {
  Ref length_obj = Ref::steal(PyLong_FromSsize_t(length));
  if (!length_obj) return nullptr;
  return PyNumber_Add(start, length_obj.get());
}

// `start + length` for an exact int start: the sum made at once where it fits
// a machine word (the same int the addition gives), else the addition.
PyObject* end_in_one_word(PyObject* start, Py_ssize_t length) {
  long long s;
  if (core::compat::compact_int_value(start, s) && s <= LLONG_MAX - length) {
    return PyLong_FromLongLong(s + length);
  }
  return end_after(start, length);
}

core::Native native(PyObject* entity, Ref& out) {
  if (!PyDict_CheckExact(entity) || !core::dict_keys::str_keys_only(entity)) return core::Native::Declined;
  // cannot fail: exact str keys only; a missing key is the faithful path's KeyError
  PyObject* label = PyDict_GetItemWithError(entity, keys::label);
  PyObject* text = PyDict_GetItemWithError(entity, keys::text);
  PyObject* start = PyDict_GetItemWithError(entity, keys::start);
  PyObject* score = PyDict_GetItemWithError(entity, keys::score);
  PyObject* line = PyDict_GetItemWithError(entity, keys::line);
  if (label == nullptr || text == nullptr || start == nullptr || score == nullptr || line == nullptr ||
      !PyUnicode_CheckExact(label) || !PyUnicode_CheckExact(text) || !PyLong_CheckExact(start)) {
    return core::Native::Declined;
  }
  // The label is compared (which readies it) before anything else is read.
  if (core::ready(label) < 0) return core::Native::Error;
  // The labels of token extraction's records are the constants themselves:
  // one pass by identity first (the labels differ, so an identical one is the
  // first equal one), then by value.
  const CleanupRule* row = nullptr;
  for (const CleanupRule& r : kCleanupRules) {
    if (label == patterns::names(r.pattern).label.get()) {
      row = &r;
      break;
    }
  }
  for (const CleanupRule* r = kCleanupRules; row == nullptr && r != std::end(kCleanupRules); ++r) {
    if (equals(label, patterns::names(r->pattern).label) == 1) row = r;  // two ready exact strs: no code, no failure
  }
  if (row != nullptr && (!core::still_bound(s_re, core::Imported::Re) ||
                         !standard_re::standard_sub_unchanged(core::imported(core::Imported::Re), cleanup_of(row->cls)))) {
    return core::Native::Declined;
  }
  // The statements read the text next, in re.sub or in len().
  if (core::ready(text) < 0) return core::Native::Error;

  // The values are held from here on: an allocation may run Python code.
  Ref held[] = {Ref::borrow(label), Ref::borrow(text), Ref::borrow(start), Ref::borrow(score),
                Ref::borrow(line)};
  Ref result;
  if (row == nullptr) {
    result = Ref::borrow(text);
  } else {
    result = Ref::steal(row->cls == CharClass::Numeric ? delete_outside<numeric_keeps>(text)
                                                       : delete_outside<datetime_keeps>(text));
    if (result && row->is_date) result = Ref::steal(drop_leading_hyphen(result.get()));
    if (!result) return core::Native::Error;
  }
  Ref new_end = Ref::steal(end_in_one_word(start, PyUnicode_GET_LENGTH(result.get())));
  if (!new_end) return core::Native::Error;
  out = Ref::steal(make_record(label, result.get(), score, line, start, new_end.get()));
  return out ? core::Native::Done : core::Native::Error;
}

// The statements in their order: the label compared with each cleaned label,
// `re.sub(class, "", text)` (substitute_by_deletion, else substitute_by_call),
// a date's leading hyphen dropped, and the record made with the new end.
PyObject* faithful(PyObject* entity) {
  Ref items[3];
  if (get_items(entity, {&keys::label, &keys::text, &keys::start}, items) < 0) return nullptr;
  const Ref& label = items[0];
  const Ref& text = items[1];
  const Ref& start = items[2];

  Ref result;
  for (const CleanupRule& row : kCleanupRules) {
    const int eq = equals(label.get(), patterns::names(row.pattern).label);
    if (eq < 0) return nullptr;
    if (!eq) continue;
    result = Ref::steal(substitute(row.cls, text.get()));
    if (!result) return nullptr;
    if (row.is_date) {
      result = Ref::steal(drop_leading_hyphen(result.get()));
      if (!result) return nullptr;
    }
    break;
  }
  if (!result) result = Ref::borrow(text.get());

  const Py_ssize_t length = PyObject_Size(result.get());
  if (length < 0) return nullptr;
  Ref new_end = Ref::steal(end_after(start.get(), length));
  if (!new_end) return nullptr;

  // score, line and entity["start"] again, as the statements read it again
  Ref copied[3];
  if (get_items(entity, {&keys::score, &keys::line, &keys::start}, copied) < 0) return nullptr;

  return make_record(label.get(), result.get(), copied[0].get(), copied[1].get(),
                     copied[2].get(), new_end.get());
}

}  // namespace

PyObject* replace_chars(PyObject* const* args) {
  Ref out;
  return core::answer(core::Path::replace_chars, native(args[0], out), out, [&] { return faithful(args[0]); });
}

}  // namespace entities
