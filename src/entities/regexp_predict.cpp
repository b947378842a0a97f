// RegExp_Predict(input_text, regex_labels)
// Finds the entities of the five patterns in a text and gives each its own span by
// searching for it in a working copy where the tokens already placed are masked.
//
// Native path when `input_text` is an exact str and the five pattern globals
// are still the standard compiled patterns the import bound (a lookup that
// runs no Python code): collection and placement on the module's own engine
// over the text's code points, and only the records that are wanted made.
#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/compat.hpp"
#include "core/cpp_exceptions.hpp"
#include "core/globals.hpp"
#include "core/paths.hpp"
#include "platform/compiler.hpp"
#include "core/text.hpp"
#include "entities/finder.hpp"
#include "entities/pattern_names.hpp"
#include "entities/prepare.hpp"
#include "entities/record_items.hpp"
#include "entities/token_scan.hpp"
#include "scan/placement.hpp"

namespace entities {

namespace {

using core::Name;
using core::Ref;
using patterns::kCollectionOrder;

Name s_find("find");
Name s_replace("replace");
Name s_star("*");

// `dummy_text.replace(token, stars, 1)`: the arguments of the method call,
// with the text in the slot the vectorcall protocol lets the callee use.
constexpr size_t kReplaceArgs = 4;

struct Token {
  Ref text;         // the token as findall gave it
  PyObject* label;  // borrowed constant
};

PyObject* label_of(Pattern p) { return patterns::names(p).label.get(); }

// A new entity record {"label", "score", "text", "start", "end"}, or nullptr.
PyObject* make_record(PyObject* label, PyObject* text, PyObject* start, PyObject* end) {
  return new_record(kExtractedKeys, {label, core::small_int(1), text, start, end});
}

// Whether `labels` is an exact list or tuple of exact str (each readied
// here), whose `in` test has no side effects and gives the same answer for the
// same label every time.
bool plain_label_container(PyObject* labels) {
  if (!PyList_CheckExact(labels) && !PyTuple_CheckExact(labels)) return false;
  PyObject** items = PySequence_Fast_ITEMS(labels);
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(labels);
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (!core::exact_str_item(items[i])) return false;
  }
  return true;
}

// `label in labels` for a plain container: what the sequence's own test
// answers (identity, then str equality item by item), read from the strs.
bool plain_contains(PyObject* labels, PyObject* label) {
  PyObject** items = PySequence_Fast_ITEMS(labels);
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(labels);
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (equals(items[i], label) > 0) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Native path

// How many tokens ahead the records' loop asks for their characters.
constexpr size_t kRecordsAhead = 16;

core::Native native(PyObject* input_text, PyObject* regex_labels, Ref& out) {
  if (!PyUnicode_CheckExact(input_text)) return core::Native::Declined;
  for (Pattern p : kCollectionOrder) {
    if (!patterns::still_standard(p)) return core::Native::Declined;
  }
  // The standard patterns' findall reads the text: readied first.
  if (core::ready(input_text) < 0) return core::Native::Error;

  token_scan::TokensLease lease;
  if (lease.get() == nullptr) {
    PyErr_NoMemory();
    return core::Native::Error;
  }
  token_scan::Tokens& tokens = *lease.get();
  // The text is immutable and held by the caller for the whole call.
  if (token_scan::find_tokens(input_text, tokens) < 0) return core::Native::Error;

  // Which labels are wanted: once per label when the container's test is plain,
  // otherwise once per record as the records come.
  int wanted[kPatternCount];
  const bool plain = plain_label_container(regex_labels);
  size_t count = 0;
  if (plain) {
    for (Pattern p : kCollectionOrder) wanted[static_cast<int>(p)] = plain_contains(regex_labels, label_of(p));
    for (size_t k = 0; k < tokens.starts.size(); ++k) {
      count += tokens.starts[k] >= 0 && wanted[static_cast<int>(tokens.patterns[k])];
    }
  }
  // Tokens of equal text share one str (the placement numbers the texts of
  // a long text): the records hold equal values either way.
  int32_t distinct = 0;
  for (int32_t id : tokens.ids) distinct = std::max(distinct, id + 1);
  std::vector<Ref> shared;
  if (core::run_catching([&] { shared.resize(static_cast<size_t>(distinct)); }) < 0) return core::Native::Error;

  // With a plain container the list is made at its final size and filled in
  // order; otherwise the records are appended as they are wanted.
  Ref selected = Ref::steal(PyList_New(static_cast<Py_ssize_t>(count)));
  if (!selected) return core::Native::Error;
  Py_ssize_t filled = 0;
  const char* const chars = static_cast<const char*>(PyUnicode_DATA(input_text));
  const int kind = PyUnicode_KIND(input_text);
  for (size_t k = 0; k < tokens.starts.size(); ++k) {
    // The characters of a token some records ahead, asked for before their
    // str is made: the tokens of one pattern lie far apart in a long text.
    if (k + kRecordsAhead < tokens.starts.size() && tokens.starts[k + kRecordsAhead] >= 0)
      platform::prefetch(chars + static_cast<size_t>(tokens.starts[k + kRecordsAhead]) * static_cast<size_t>(kind));
    const Py_ssize_t at = tokens.starts[k];
    if (at < 0) continue;
    const Pattern p = tokens.patterns[k];
    if (plain && !wanted[static_cast<int>(p)]) continue;
    const Py_ssize_t len = tokens.lengths[k];
    const int32_t id = tokens.ids[k];
    Ref own_text;
    PyObject* text;
    if (id >= 0 && shared[static_cast<size_t>(id)]) {
      text = shared[static_cast<size_t>(id)].get();
    } else {
      // where it is placed: the same characters as where it was found
      own_text = Ref::steal(PyUnicode_Substring(input_text, at, at + len));
      if (!own_text) return core::Native::Error;
      text = own_text.get();
      if (id >= 0) shared[static_cast<size_t>(id)] = Ref::borrow(text);
    }
    Ref start = Ref::steal(PyLong_FromSsize_t(at));
    if (!start) return core::Native::Error;
    Ref end = Ref::steal(PyLong_FromSsize_t(at + len));
    if (!end) return core::Native::Error;
    Ref record = Ref::steal(new_extracted_record(p, text, start.get(), end.get()));
    if (!record) return core::Native::Error;
    if (plain) {
      PyList_SET_ITEM(selected.get(), filled++, record.release());
      continue;
    }
    const int w = PySequence_Contains(regex_labels, label_of(p));
    if (w < 0) return core::Native::Error;
    if (!w) continue;
    if (PyList_Append(selected.get(), record.get()) < 0) return core::Native::Error;
  }
  out = std::move(selected);
  return core::Native::Done;
}

// ---------------------------------------------------------------------------
// Faithful path

// `<pattern global>.findall(input_text)`, its items appended in its order.
// 0, or -1.
int collect(Finder& finder, Pattern p, PyObject* input_text, std::vector<Token>& tokens) {
  Ref found = Ref::steal(finder(input_text));
  if (!found) return -1;
  Ref iter = Ref::steal(PyObject_GetIter(found.get()));
  if (!iter) return -1;
  while (PyObject* item = PyIter_Next(iter.get())) {
    tokens.push_back(Token{Ref::steal(item), label_of(p)});
  }
  return PyErr_Occurred() ? -1 : 0;
}

// The placement on the code points, for an exact str text and exact str
// tokens, with the records appended to `regex_list`.
core::Native place_by_engine(PyObject* input_text, const std::vector<Token>& tokens, PyObject* regex_list) {
  if (!PyUnicode_CheckExact(input_text)) return core::Native::Declined;
  std::vector<scan::TokenText> texts;
  texts.reserve(tokens.size());
  // The statements read each token (its length), then the text (`in`); a
  // pattern of the host's may have given tokens made by the legacy API.
  for (const Token& t : tokens) {
    PyObject* s = t.text.get();
    if (const core::Native r = core::exact_str(s); r != core::Native::Done) return r;
    texts.push_back({PyUnicode_DATA(s), PyUnicode_GET_LENGTH(s), static_cast<int>(PyUnicode_KIND(s))});
  }
  if (tokens.empty()) return core::Native::Done;
  if (core::ready(input_text) < 0) return core::Native::Error;
  scan::Buffer<Py_ssize_t> starts;
  auto run = [&] {
    core::visit_kind(input_text,
                     [&](const auto* s, Py_ssize_t n) { scan::place_general(s, n, texts, starts); });
  };
  if (token_scan::releases_lock(PyUnicode_GET_LENGTH(input_text))) {
    // The text and the tokens are immutable and held for the whole call.
    if (core::run_without_gil(run) < 0) return core::Native::Error;
  } else {
    run();
  }
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (starts[i] < 0) continue;
    Ref start = Ref::steal(PyLong_FromSsize_t(starts[i]));
    if (!start) return core::Native::Error;
    Ref end = Ref::steal(PyLong_FromSsize_t(starts[i] + texts[i].len));
    if (!end) return core::Native::Error;
    Ref record = Ref::steal(make_record(tokens[i].label, tokens[i].text.get(), start.get(), end.get()));
    if (!record || PyList_Append(regex_list, record.get()) < 0) return core::Native::Error;
  }
  return core::Native::Done;
}

// The placement by the Python-level operations on the working copy:
//   if token in dummy_text: start = dummy_text.find(token); end = start + len(token)
//   new_text = dummy_text.replace(token, "*" * len(token), 1)
int place_by_masking(PyObject* input_text, const std::vector<Token>& tokens, PyObject* regex_list) {
  Ref new_text = Ref::borrow(input_text);
  for (const Token& t : tokens) {
    Py_ssize_t len = PyObject_Size(t.text.get());
    if (len < 0) return -1;
    Ref len_token = Ref::steal(PyLong_FromSsize_t(len));
    if (!len_token) return -1;
    Ref dummy_text = Ref::borrow(new_text.get());
    int found = PySequence_Contains(dummy_text.get(), t.text.get());
    if (found < 0) return -1;
    if (!found) continue;
    Ref start = Ref::steal(PyObject_CallMethodOneArg(dummy_text.get(), s_find, t.text.get()));
    if (!start) return -1;
    Ref end = Ref::steal(PyNumber_Add(start.get(), len_token.get()));
    if (!end) return -1;
    Ref stars = Ref::steal(PyNumber_Multiply(s_star, len_token.get()));
    if (!stars) return -1;
    PyObject* one = core::small_int(1);
    PyObject* rargs[kReplaceArgs] = {dummy_text.get(), t.text.get(), stars.get(), one};
    new_text = Ref::steal(PyObject_VectorcallMethod(
        s_replace, rargs, kReplaceArgs | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    if (!new_text) return -1;
    Ref record = Ref::steal(make_record(t.label, t.text.get(), start.get(), end.get()));
    if (!record || PyList_Append(regex_list, record.get()) < 0) return -1;
  }
  return 0;
}

// [record for record in regex_list if record["label"] in regex_labels]
// The container's `in` may run any code, which may reach the list through the
// collector and change it: the walk goes by index against the current length
// and holds the record and its label, as the loop of the statements does.
PyObject* select(PyObject* regex_list, PyObject* regex_labels) {
  Ref selected = Ref::steal(PyList_New(0));
  if (!selected) return nullptr;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(regex_list); ++i) {
    Ref record = Ref::borrow(PyList_GET_ITEM(regex_list, i));
    Ref label = Ref::steal(get_item(record.get(), keys::label));
    if (!label) return nullptr;
    int wanted = PySequence_Contains(regex_labels, label.get());
    if (wanted < 0) return nullptr;
    if (wanted && PyList_Append(selected.get(), record.get()) < 0) return nullptr;
  }
  return selected.release();
}

// The pattern globals looked up one by one in the collection order, each
// one's findall (findall_by_engine or findall_by_call), the placement
// (place_by_engine for exact str tokens, else place_by_masking) and the
// selection.
PyObject* faithful(PyObject* input_text, PyObject* regex_labels) {
  // Each pattern global is looked up once, in the collection order, right
  // before its findall; all stay held until the tokens are collected.
  std::vector<Token> tokens;
  {
    Finder held[kPatternCount];
    for (int i = 0; i < kPatternCount; ++i) {
      const Pattern p = kCollectionOrder[i];
      if (held[i].bind(p) < 0 || collect(held[i], p, input_text, tokens) < 0) return nullptr;
    }
  }

  Ref regex_list = Ref::steal(PyList_New(0));
  if (!regex_list) return nullptr;
  switch (place_by_engine(input_text, tokens, regex_list.get())) {
    case core::Native::Done:
      break;
    case core::Native::Error:
      return nullptr;
    case core::Native::Declined:
      if (place_by_masking(input_text, tokens, regex_list.get()) < 0) return nullptr;
      break;
  }
  return select(regex_list.get(), regex_labels);
}

}  // namespace

PyObject* regexp_predict(PyObject* const* args) {
  PyObject* input_text = args[0];
  PyObject* regex_labels = args[1];
  Ref out;
  return core::answer(core::Path::RegExp_Predict, native(input_text, regex_labels, out), out,
                      [&] { return faithful(input_text, regex_labels); });
}

}  // namespace entities
