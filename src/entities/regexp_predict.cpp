// RegExp_Predict(input_text, regex_labels)
// Finds the entities of the five patterns in a text and gives each its own span by
// searching for it in a working copy where the tokens already placed are masked.
#include <algorithm>
#include <new>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "entities/matcher.hpp"
#include "entities/placement.hpp"
#include "entities/prepare.hpp"
#include "entities/record_items.hpp"
#include "core/globals.hpp"

namespace entities {

namespace {

using core::Name;
using core::Ref;

Name s_findall("findall");
Name s_find("find");
Name s_replace("replace");
Name s_star("*");
Name s_label("label");
Name s_score("score");
Name s_text("text");
Name s_start("start");
Name s_end("end");
Name s_ip_address("ip address");
Name s_date("date");
Name s_time("time");
Name s_time_zone("time_zone");
Name s_ip_port("ip port");
Name s_RE_IP_ADDRESS("RE_IP_ADDRESS");
Name s_RE_DATE("RE_DATE");
Name s_RE_TIME("RE_TIME");
Name s_RE_TIME_ZONE("RE_TIME_ZONE");
Name s_RE_PORT_NUMBER("RE_PORT_NUMBER");

struct Collected {
  const Name* pattern_name;  // the names are interned after static initialisation
  const Name* label;
};

// The collection order: address, date, time, time zone, port.
const Collected kCollectionOrder[] = {
    {&s_RE_IP_ADDRESS, &s_ip_address}, {&s_RE_DATE, &s_date},       {&s_RE_TIME, &s_time},
    {&s_RE_TIME_ZONE, &s_time_zone},   {&s_RE_PORT_NUMBER, &s_ip_port},
};
constexpr int kPatternCount = 5;

// Texts at least this long are placed with the global lock released.
constexpr Py_ssize_t kReleaseLockFrom = 1 << 15;

struct Token {
  Ref text;         // the token as findall gave it
  PyObject* label;  // borrowed constant
};

struct Placed {
  size_t token;  // index into the collected tokens
  Py_ssize_t start;
};

// A new entity record {"label", "score", "text", "start", "end"}, or nullptr.
PyObject* make_record(PyObject* label, PyObject* text, PyObject* start, PyObject* end) {
  Ref record = Ref::steal(PyDict_New());
  if (!record) return nullptr;
  PyObject* one = core::small_int(1);
  if (PyDict_SetItem(record.get(), s_label, label) < 0 ||
      PyDict_SetItem(record.get(), s_score, one) < 0 ||
      PyDict_SetItem(record.get(), s_text, text) < 0 ||
      PyDict_SetItem(record.get(), s_start, start) < 0 ||
      PyDict_SetItem(record.get(), s_end, end) < 0) {
    return nullptr;
  }
  return record.release();
}

// One record per label with the five keys in order, copied for each new record:
// copying a dict's key table is cheaper than inserting five keys one by one.
// Built at import; a call only reads them.
PyObject* g_record_templates[kPatternCount] = {};

PyObject* make_record_from_template(int label_index, PyObject* text, PyObject* start, PyObject* end) {
  Ref record = Ref::steal(PyDict_Copy(g_record_templates[label_index]));
  if (!record) return nullptr;
  if (PyDict_SetItem(record.get(), s_text, text) < 0 ||
      PyDict_SetItem(record.get(), s_start, start) < 0 ||
      PyDict_SetItem(record.get(), s_end, end) < 0) {
    return nullptr;
  }
  return record.release();
}

// Appends the tokens of one `findall` result, in its order. 0, or -1.
int append_found(PyObject* found, PyObject* label, std::vector<Token>& tokens) {
  Ref iter = Ref::steal(PyObject_GetIter(found));
  if (!iter) return -1;
  while (PyObject* item = PyIter_Next(iter.get())) {
    tokens.push_back(Token{Ref::steal(item), label});
  }
  return PyErr_Occurred() ? -1 : 0;
}

// Placement by the Python-level operations on the working copy:
//   if token in dummy_text: start = dummy_text.find(token); end = start + len(token)
//   new_text = dummy_text.replace(token, "*" * len(token), 1)
int place_faithfully(PyObject* input_text, const std::vector<Token>& tokens, PyObject* regex_list) {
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
    PyObject* rargs[] = {dummy_text.get(), t.text.get(), stars.get(), one};
    new_text = Ref::steal(PyObject_VectorcallMethod(s_replace, rargs,
                                                    4 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    if (!new_text) return -1;
    Ref record = Ref::steal(make_record(t.label, t.text.get(), start.get(), end.get()));
    if (!record || PyList_Append(regex_list, record.get()) < 0) return -1;
  }
  return 0;
}

// Native placement for an exact str text and exact str tokens. Each distinct token
// text resumes its search where its previous placement ended: masking only removes
// occurrences of a text without "*", so none can appear before that point.
void place_native(const std::u32string& text, const std::vector<std::u32string>& token_texts,
                  std::vector<Py_ssize_t>& starts) {
  std::u32string work = text;
  std::unordered_map<std::u32string_view, size_t> resume;
  starts.assign(token_texts.size(), -1);
  for (size_t i = 0; i < token_texts.size(); ++i) {
    const std::u32string& tok = token_texts[i];
    if (tok.empty()) {
      starts[i] = 0;  // "" is found at 0 and replacing it changes nothing
      continue;
    }
    const bool has_star = tok.find(U'*') != std::u32string::npos;
    size_t from = 0;
    auto it = has_star ? resume.end() : resume.find(std::u32string_view(tok));
    if (it != resume.end()) from = it->second;
    size_t pos = from <= work.size() ? std::u32string_view(work).find(tok, from) : std::u32string::npos;
    if (pos == std::u32string::npos) {
      if (!has_star) resume[std::u32string_view(tok)] = work.size();
      continue;
    }
    starts[i] = static_cast<Py_ssize_t>(pos);
    for (size_t k = 0; k < tok.size(); ++k) work[pos + k] = U'*';
    if (!has_star) resume[std::u32string_view(tok)] = pos + tok.size();
  }
}

std::u32string to_u32(PyObject* s) {
  const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  const int kind = PyUnicode_KIND(s);
  const void* data = PyUnicode_DATA(s);
  std::u32string out(static_cast<size_t>(n), U'\0');
  for (Py_ssize_t i = 0; i < n; ++i) out[i] = PyUnicode_READ(kind, data, i);
  return out;
}

bool all_exact_str(const std::vector<Token>& tokens) {
  for (const Token& t : tokens) {
    if (!PyUnicode_CheckExact(t.text.get())) return false;
  }
  return true;
}

int place_exact(PyObject* input_text, const std::vector<Token>& tokens, PyObject* regex_list) {
  std::u32string text = to_u32(input_text);
  std::vector<std::u32string> token_texts;
  token_texts.reserve(tokens.size());
  for (const Token& t : tokens) token_texts.push_back(to_u32(t.text.get()));
  std::vector<Py_ssize_t> starts;
  if (static_cast<Py_ssize_t>(text.size()) >= kReleaseLockFrom) {
    bool out_of_memory = false;
    Py_BEGIN_ALLOW_THREADS
    try {
      place_native(text, token_texts, starts);
    } catch (const std::bad_alloc&) {
      out_of_memory = true;
    }
    Py_END_ALLOW_THREADS
    if (out_of_memory) {
      PyErr_NoMemory();
      return -1;
    }
  } else {
    place_native(text, token_texts, starts);
  }
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (starts[i] < 0) continue;
    Ref start = Ref::steal(PyLong_FromSsize_t(starts[i]));
    if (!start) return -1;
    Ref end = Ref::steal(PyLong_FromSsize_t(starts[i] + static_cast<Py_ssize_t>(token_texts[i].size())));
    if (!end) return -1;
    Ref record = Ref::steal(make_record(tokens[i].label, tokens[i].text.get(), start.get(), end.get()));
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
    Ref label = Ref::steal(get_item(record.get(), s_label));
    if (!label) return nullptr;
    int wanted = PySequence_Contains(regex_labels, label.get());
    if (wanted < 0) return nullptr;
    if (wanted && PyList_Append(selected.get(), record.get()) < 0) return nullptr;
  }
  return selected.release();
}

// Whether `labels` is an exact list or tuple of exact str, whose `in` test has no
// side effects and gives the same answer for the same label every time.
bool plain_label_container(PyObject* labels) {
  if (!PyList_CheckExact(labels) && !PyTuple_CheckExact(labels)) return false;
  PyObject** items = PySequence_Fast_ITEMS(labels);
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(labels);
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (!PyUnicode_CheckExact(items[i])) return false;
  }
  return true;
}

// The matcher's pattern for each place of the collection order.
constexpr matcher::Pattern kMatcherOrder[kPatternCount] = {
    matcher::Pattern::IpAddress, matcher::Pattern::Date, matcher::Pattern::Time,
    matcher::Pattern::TimeZone, matcher::Pattern::PortNumber};

constexpr core::Imported kImportedOrder[kPatternCount] = {
    core::Imported::RE_IP_ADDRESS, core::Imported::RE_DATE, core::Imported::RE_TIME,
    core::Imported::RE_TIME_ZONE, core::Imported::RE_PORT_NUMBER};

// The spans findall of one standard pattern yields in an exact str.
void native_findall(matcher::Pattern which, PyObject* text, std::vector<matcher::Span>& out) {
  const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
  const void* data = PyUnicode_DATA(text);
  switch (PyUnicode_KIND(text)) {
    case PyUnicode_1BYTE_KIND:
      matcher::findall(which, static_cast<const Py_UCS1*>(data), n, out);
      break;
    case PyUnicode_2BYTE_KIND:
      matcher::findall(which, static_cast<const Py_UCS2*>(data), n, out);
      break;
    default:
      matcher::findall(which, static_cast<const Py_UCS4*>(data), n, out);
      break;
  }
}

// Placement for short texts with few tokens, where building an automaton costs more
// than it saves: a direct search of each token's text over the unmasked characters.
// Same result as the automaton: the tokens are substrings of the text without "*".
constexpr Py_ssize_t kDirectPlacementMaxText = 2048;
constexpr size_t kDirectPlacementMaxTokens = 24;

template <class Char>
void place_direct(const Char* s, Py_ssize_t n, const std::vector<matcher::Span>& tokens,
                  std::vector<Py_ssize_t>& starts) {
  starts.assign(tokens.size(), -1);
  uint8_t masked_small[kDirectPlacementMaxText];
  std::fill(masked_small, masked_small + n, uint8_t{0});
  for (size_t k = 0; k < tokens.size(); ++k) {
    const Char* tok = s + tokens[k].start;
    const Py_ssize_t len = tokens[k].end - tokens[k].start;
    for (Py_ssize_t p = 0; p + len <= n; ++p) {
      if (s[p] != tok[0] || masked_small[p]) continue;
      Py_ssize_t i = 1;
      while (i < len && s[p + i] == tok[i] && !masked_small[p + i]) ++i;
      if (i < len) continue;
      std::fill(masked_small + p, masked_small + p + len, uint8_t{1});
      starts[k] = p;
      break;
    }
  }
}

template <class Char>
void scan_and_place(const Char* s, Py_ssize_t n, std::vector<matcher::Span>& spans,
                    std::vector<int>& labels, std::vector<Py_ssize_t>& starts) {
  std::vector<matcher::Span> found[matcher::kPatternCount];
  matcher::findall_all(s, n, found);
  size_t total = 0;
  for (const auto& f : found) total += f.size();
  spans.reserve(total);
  labels.reserve(total);
  for (int i = 0; i < kPatternCount; ++i) {
    for (const matcher::Span& sp : found[static_cast<int>(kMatcherOrder[i])]) {
      spans.push_back(sp);
      labels.push_back(i);
    }
  }
  if (n <= kDirectPlacementMaxText && spans.size() <= kDirectPlacementMaxTokens) {
    place_direct(s, n, spans, starts);
  } else {
    placement::place_substrings(s, n, spans, starts);
  }
}

// The whole call on the module's own matcher: exact str text, own patterns.
PyObject* predict_native(PyObject* input_text, PyObject* regex_labels) {
  const Py_ssize_t n = PyUnicode_GET_LENGTH(input_text);
  const int kind = PyUnicode_KIND(input_text);
  const void* data = PyUnicode_DATA(input_text);
  std::vector<matcher::Span> spans;
  std::vector<int> labels;
  std::vector<Py_ssize_t> starts;
  auto run = [&] {
    switch (kind) {
      case PyUnicode_1BYTE_KIND:
        scan_and_place(static_cast<const Py_UCS1*>(data), n, spans, labels, starts);
        break;
      case PyUnicode_2BYTE_KIND:
        scan_and_place(static_cast<const Py_UCS2*>(data), n, spans, labels, starts);
        break;
      default:
        scan_and_place(static_cast<const Py_UCS4*>(data), n, spans, labels, starts);
        break;
    }
  };
  if (n >= kReleaseLockFrom) {
    // The text is immutable and held by the caller for the whole call. No C++
    // exception may leave the region without the lock: it is caught here and
    // reported once the lock is held again.
    bool out_of_memory = false;
    Py_BEGIN_ALLOW_THREADS
    try {
      run();
    } catch (const std::bad_alloc&) {
      out_of_memory = true;
    }
    Py_END_ALLOW_THREADS
    if (out_of_memory) return PyErr_NoMemory();
  } else {
    run();
  }

  // Which labels are wanted: once per label when the container's test is plain,
  // otherwise once per record as the records come.
  int wanted[kPatternCount];
  const bool plain = plain_label_container(regex_labels);
  if (plain) {
    for (int i = 0; i < kPatternCount; ++i) {
      wanted[i] = PySequence_Contains(regex_labels, kCollectionOrder[i].label->get());
      if (wanted[i] < 0) return nullptr;
    }
  }
  Ref selected = Ref::steal(PyList_New(0));
  if (!selected) return nullptr;
  for (size_t k = 0; k < spans.size(); ++k) {
    if (starts[k] < 0) continue;
    PyObject* label = kCollectionOrder[labels[k]].label->get();
    if (plain && !wanted[labels[k]]) continue;
    const Py_ssize_t len = spans[k].end - spans[k].start;
    Ref text = Ref::steal(PyUnicode_Substring(input_text, spans[k].start, spans[k].end));
    if (!text) return nullptr;
    Ref start = Ref::steal(PyLong_FromSsize_t(starts[k]));
    if (!start) return nullptr;
    Ref end = Ref::steal(PyLong_FromSsize_t(starts[k] + len));
    if (!end) return nullptr;
    Ref record = Ref::steal(make_record_from_template(labels[k], text.get(), start.get(), end.get()));
    if (!record) return nullptr;
    if (!plain) {
      int w = PySequence_Contains(regex_labels, label);
      if (w < 0) return nullptr;
      if (!w) continue;
    }
    if (PyList_Append(selected.get(), record.get()) < 0) return nullptr;
  }
  return selected.release();
}

}  // namespace

int prepare_regexp_predict() {
  for (int i = 0; i < kPatternCount; ++i) {
    if (g_record_templates[i] != nullptr) continue;
    g_record_templates[i] = make_record(kCollectionOrder[i].label->get(), Py_None, Py_None, Py_None);
    if (g_record_templates[i] == nullptr) return -1;
  }
  return 0;
}

PyObject* regexp_predict(PyObject* const* args) {
  PyObject* input_text = args[0];
  PyObject* regex_labels = args[1];

  // Each pattern global is looked up once, in the collection order, as the
  // statements do. While every one is the standard pattern the import bound
  // and the text an exact str, the whole collection and placement run on the
  // module's own matcher; a lookup that finds anything else switches to the
  // pattern-by-pattern collection from there on, with the lookups already made.
  const bool exact_text = PyUnicode_CheckExact(input_text) && matcher::compiled();
  Ref patterns[kPatternCount];
  int looked_up = 0;
  bool all_standard = exact_text;
  while (looked_up < kPatternCount) {
    const int i = looked_up++;
    patterns[i] = Ref::steal(core::lookup_global(kCollectionOrder[i].pattern_name->get()));
    if (!patterns[i]) return nullptr;
    if (!exact_text || patterns[i].get() != core::imported(kImportedOrder[i])) {
      all_standard = false;
      break;
    }
  }
  if (all_standard) return predict_native(input_text, regex_labels);

  std::vector<Token> tokens;
  std::vector<matcher::Span> spans;
  for (int i = 0; i < kPatternCount; ++i) {
    if (i >= looked_up) {
      patterns[i] = Ref::steal(core::lookup_global(kCollectionOrder[i].pattern_name->get()));
      if (!patterns[i]) return nullptr;
    }
    PyObject* label = kCollectionOrder[i].label->get();
    if (exact_text && patterns[i].get() == core::imported(kImportedOrder[i])) {
      // findall of the standard pattern on an exact str: the matched texts
      spans.clear();
      native_findall(kMatcherOrder[i], input_text, spans);
      for (const matcher::Span& sp : spans) {
        Ref text = Ref::steal(sp.start < 0 ? PyUnicode_New(0, 0)
                                           : PyUnicode_Substring(input_text, sp.start, sp.end));
        if (!text) return nullptr;
        tokens.push_back(Token{std::move(text), label});
      }
      continue;
    }
    Ref found = Ref::steal(PyObject_CallMethodOneArg(patterns[i].get(), s_findall, input_text));
    if (!found || append_found(found.get(), label, tokens) < 0) return nullptr;
  }
  for (Ref& p : patterns) p.reset();

  Ref regex_list = Ref::steal(PyList_New(0));
  if (!regex_list) return nullptr;
  int rc = (PyUnicode_CheckExact(input_text) && all_exact_str(tokens))
               ? place_exact(input_text, tokens, regex_list.get())
               : place_faithfully(input_text, tokens, regex_list.get());
  if (rc < 0) return nullptr;
  return select(regex_list.get(), regex_labels);
}

}  // namespace entities
