// check_entity(entity)
// Validates one entity record against the module's patterns and returns the
// records that stand in its place: the record itself, an address and a port
// split at a colon, a bare port, or what token extraction finds in its text.
//
// No native path for the whole call: the body is the statements in their
// order. Each `findall` of a pattern global is a Finder's (entities/finder.hpp:
// findall_by_engine while the global is the standard pattern the import bound
// and the text an exact str); the re-extraction takes its tokens from the scan
// while the global RegExp_Predict is the module's own function and its native
// path would answer (reextract_by_scan), else calls it.
#include <initializer_list>
#include <vector>

#include "core/cpp_exceptions.hpp"
#include "core/globals.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "entities/finder.hpp"
#include "entities/pattern_names.hpp"
#include "entities/record_items.hpp"
#include "entities/token_scan.hpp"

namespace entities {
namespace {

using core::Name;
using core::Ref;

Name s_colon(":");
Name s_split("split");
Name s_find("find");
Name s_RegExp_Predict("RegExp_Predict");

PyObject* label_of(Pattern p) { return patterns::names(p).label.get(); }

// `obj[i]` for the constant index 0 or 1. New reference, or nullptr with an exception set.
PyObject* item_at(PyObject* obj, int i) { return PyObject_GetItem(obj, core::small_int(i)); }

// `a + len(text)`. New reference, or nullptr with an exception set.
PyObject* add_len(PyObject* a, PyObject* text) {
  const Py_ssize_t n = PyObject_Size(text);
  if (n < 0) return nullptr;
  Ref len = Ref::steal(PyLong_FromSsize_t(n));
  if (!len) return nullptr;
  return PyNumber_Add(a, len.get());
}

// `a + 1`.
PyObject* add_one(PyObject* a) { return PyNumber_Add(a, core::small_int(1)); }

// `findall` of a pattern global on `text`, then `!= []`: 1, 0, or -1.
int finds(Pattern which, PyObject* text) {
  Finder f;
  if (f.bind(which) < 0) return -1;
  return f.any(text);
}

// `findall(entity_split[index])` of a pattern global, then `!= []`: the
// global is looked up before the part is read, as the call's operands are
// evaluated. 1, 0, or -1.
int part_finds(Pattern which, PyObject* parts, int index) {
  Finder f;
  if (f.bind(which) < 0) return -1;
  Ref part = Ref::steal(item_at(parts, index));
  if (!part) return -1;
  return f.any(part.get());
}

// Appends a new record with the six keys in the given order. 0, or -1.
int append_record(PyObject* list, const KeyOrder6& order, PyObject* const (&values)[6]) {
  Ref rec = Ref::steal(new_record(order, values));
  return rec ? PyList_Append(list, rec.get()) : -1;
}

// entity["start"] + len(entity_split[0]): the end of the address part, and
// one before the port's start. The two operands are read in the statements'
// order into `base` and `first`, which the caller holds as long as it holds
// the sum. New reference, or nullptr with an exception set.
PyObject* first_part_end(PyObject* entity, PyObject* parts, Ref& base, Ref& first) {
  base = Ref::steal(get_item(entity, keys::start));
  if (!base) return nullptr;
  first = Ref::steal(item_at(parts, 0));
  if (!first) return nullptr;
  return add_len(base.get(), first.get());
}

// A whole address: the record rebuilt with its own text and span. 0, or -1.
int append_whole_address(PyObject* out, PyObject* entity, PyObject* label, PyObject* text,
                         PyObject* end) {
  Ref copied[3];  // score, line, start
  if (get_items(entity, {&keys::score, &keys::line, &keys::start}, copied) < 0) return -1;
  PyObject* values[] = {label, text, copied[0].get(), copied[1].get(), copied[2].get(), end};
  return append_record(out, kCheckedKeys, values);
}

// `":" in text`: 1, 0, or -1.
int contains_colon(PyObject* text) {
  if (PyUnicode_CheckExact(text)) {
    const Py_ssize_t at = PyUnicode_FindChar(text, ':', 0, PY_SSIZE_T_MAX, 1);
    if (at == -2) return -1;
    return at >= 0;
  }
  return PySequence_Contains(text, s_colon);
}

// The address before the colon, spanning from the entity's start to the
// end of that part. 0, or -1.
int append_address_part(PyObject* out, PyObject* entity, PyObject* parts) {
  Ref first = Ref::steal(item_at(parts, 0));
  if (!first) return -1;
  Ref copied[3];  // score, line, start
  if (get_items(entity, {&keys::score, &keys::line, &keys::start}, copied) < 0) return -1;
  // entity["start"] and entity_split[0] again, for the end
  Ref start2, first_again;
  Ref new_end = Ref::steal(first_part_end(entity, parts, start2, first_again));
  if (!new_end) return -1;
  PyObject* values[] = {label_of(Pattern::IpAddress), first.get(), copied[0].get(),
                        copied[1].get(), copied[2].get(), new_end.get()};
  return append_record(out, kCheckedKeys, values);
}

// The port after the colon, spanning from one past the end of the address
// part to that plus the port's length. 0, or -1.
int append_port_part(PyObject* out, PyObject* entity, PyObject* parts) {
  Ref second = Ref::steal(item_at(parts, 1));
  if (!second) return -1;
  Ref copied[2];  // score, line
  if (get_items(entity, {&keys::score, &keys::line}, copied) < 0) return -1;
  // start: entity["start"] + len(entity_split[0]) + 1
  Ref start_base, first;
  Ref partial = Ref::steal(first_part_end(entity, parts, start_base, first));
  if (!partial) return -1;
  Ref start = Ref::steal(add_one(partial.get()));
  if (!start) return -1;
  // end: entity["start"] + len(entity_split[0]) + 1 + len(entity_split[1])
  Ref end_base, first_again;
  Ref e1 = Ref::steal(first_part_end(entity, parts, end_base, first_again));
  if (!e1) return -1;
  Ref e2 = Ref::steal(add_one(e1.get()));
  if (!e2) return -1;
  Ref second_again = Ref::steal(item_at(parts, 1));
  if (!second_again) return -1;
  Ref new_end = Ref::steal(add_len(e2.get(), second_again.get()));
  if (!new_end) return -1;
  PyObject* values[] = {label_of(Pattern::PortNumber), second.get(), copied[0].get(),
                        copied[1].get(), start.get(), new_end.get()};
  return append_record(out, kCheckedKeys, values);
}

// An address with a port, split at the colons; only the first two parts
// count, each kept where its pattern finds it. 0, or -1.
int split_address_and_port(PyObject* out, PyObject* entity, PyObject* text) {
  Ref parts = Ref::steal(PyObject_CallMethodOneArg(text, s_split, s_colon));
  if (!parts) return -1;
  int found = part_finds(Pattern::IpAddress, parts.get(), 0);
  if (found < 0) return -1;
  if (found && append_address_part(out, entity, parts.get()) < 0) return -1;
  found = part_finds(Pattern::PortNumber, parts.get(), 1);
  if (found < 0) return -1;
  if (found && append_port_part(out, entity, parts.get()) < 0) return -1;
  return 0;
}

// A bare port: the first match, placed at the first occurrence of its text.
// 0, or -1.
int append_bare_port(PyObject* out, PyObject* entity, PyObject* text) {
  Finder f;
  if (f.bind(Pattern::PortNumber) < 0) return -1;
  Ref ports = Ref::steal(f(text));
  if (!ports) return -1;
  Ref find = Ref::steal(PyObject_GetAttr(text, s_find));
  if (!find) return -1;
  Ref first_port = Ref::steal(item_at(ports.get(), 0));
  if (!first_port) return -1;
  Ref ind = Ref::steal(PyObject_CallOneArg(find.get(), first_port.get()));
  if (!ind) return -1;
  Ref port = Ref::steal(item_at(ports.get(), 0));
  if (!port) return -1;
  Ref copied[3];  // score, line, start
  if (get_items(entity, {&keys::score, &keys::line, &keys::start}, copied) < 0) return -1;
  Ref start = Ref::steal(PyNumber_Add(copied[2].get(), ind.get()));
  if (!start) return -1;
  Ref end_base = Ref::steal(get_item(entity, keys::start));
  if (!end_base) return -1;
  Ref e1 = Ref::steal(PyNumber_Add(end_base.get(), ind.get()));
  if (!e1) return -1;
  Ref port_again = Ref::steal(item_at(ports.get(), 0));
  if (!port_again) return -1;
  Ref new_end = Ref::steal(add_len(e1.get(), port_again.get()));
  if (!new_end) return -1;
  PyObject* values[] = {label_of(Pattern::PortNumber), port.get(), copied[0].get(), copied[1].get(),
                        start.get(), new_end.get()};
  return append_record(out, kCheckedKeys, values);
}

// The "ip address" branch: a whole address, else an address with a port,
// else a bare port. 0, or -1 with an exception set. Every item of the entity
// and of the split parts is read again wherever the statements read it
// again, so that a mapping or sequence of the host's sees every read.
int check_address(PyObject* out, PyObject* entity, PyObject* label, PyObject* text,
                  PyObject* end) {
  int found = finds(Pattern::IpAddress, text);
  if (found < 0) return -1;
  if (found) return append_whole_address(out, entity, label, text, end);
  const int has_colon = contains_colon(text);
  if (has_colon < 0) return -1;
  if (has_colon) return split_address_and_port(out, entity, text);
  found = finds(Pattern::PortNumber, text);
  if (found <= 0) return found;
  return append_bare_port(out, entity, text);
}

// A new list of the given label constants.
PyObject* label_list(std::initializer_list<PyObject*> names) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(names.size()));
  if (list == nullptr) return nullptr;
  Py_ssize_t i = 0;
  for (PyObject* n : names) PyList_SET_ITEM(list, i++, core::new_ref(n));
  return list;
}

// The traceback entry of the token extraction that the native re-extraction
// stands for, when it fails where that function's body would have failed.
constexpr const char kPredictEntry[] = "utils_quenlark_v3_3.RegExp_Predict";

// One token of the extraction: the contents its record would have. Its label
// is the pattern's label constant and its score the integer 1, as in the
// records of RegExp_Predict's native path; its end is never read here.
struct SubRecord {
  PyObject* label;  // borrowed constant
  Ref text;
  Ref start;
};

// Re-extraction without the records: while the global just looked up is the
// module's own RegExp_Predict, whose native path then answers (the text an
// exact str, the five pattern globals still the standard patterns), that
// path's tokens are taken straight from the scan (entities/token_scan.hpp),
// and the records built from them are the only dicts made. The records of
// the call would be new dicts no Python code could see before the call
// returned, so nothing observable is skipped: the entry into the call (its
// recursion check) and every read of the input and every addition on its
// start stay, in the statements' order.
core::Native reextract_by_scan(PyObject* out, PyObject* entity, PyObject* text, PyObject* start,
                               PyObject* predict, std::initializer_list<PyObject*> label_names) {
  if (!core::is_bound(predict, core::FuncId::RegExp_Predict) || !PyUnicode_CheckExact(text)) {
    return core::Native::Declined;
  }
  for (Pattern p : patterns::kCollectionOrder) {
    if (!patterns::still_standard(p)) return core::Native::Declined;
  }
  // What RegExp_Predict's native path would fail with first.
  if (core::ready(text) < 0) {
    core::add_traceback(kPredictEntry);
    return core::Native::Error;
  }
  if (token_scan::releases_lock(PyUnicode_GET_LENGTH(text))) return core::Native::Declined;
  // The labels wanted are constants of the module: `in` compares them by identity.
  auto wanted = [&](Pattern p) {
    for (PyObject* name : label_names) {
      if (name == label_of(p)) return true;
    }
    return false;
  };

  if (Py_EnterRecursiveCall(" while calling a Python object")) {
    core::add_traceback(kPredictEntry);
    return core::Native::Error;
  }
  std::vector<SubRecord> subs;
  bool made = false;
  token_scan::TokensLease lease;
  if (lease.get() == nullptr) {
    PyErr_NoMemory();
  } else if (token_scan::find_tokens(text, *lease.get()) == 0) {
    const token_scan::Tokens& tokens = *lease.get();
    bool failed = false;  // with the exception set
    made = core::run_catching([&] {
      for (size_t k = 0; !failed && k < tokens.starts.size(); ++k) {
        const Py_ssize_t at = tokens.starts[k];
        if (at < 0 || !wanted(tokens.patterns[k])) continue;
        // where it is placed: the same characters as where it was found
        SubRecord sub{label_of(tokens.patterns[k]),
                      Ref::steal(PyUnicode_Substring(text, at, at + static_cast<Py_ssize_t>(tokens.lengths[k]))),
                      Ref::steal(PyLong_FromSsize_t(at))};
        failed = !sub.text || !sub.start;
        if (!failed) subs.push_back(std::move(sub));
      }
    }) == 0 && !failed;
  }
  Py_LeaveRecursiveCall();
  if (!made) {
    core::add_traceback(kPredictEntry);
    return core::Native::Error;
  }

  for (const SubRecord& sub : subs) {
    // as the loop over the records reads them: label, text, the input's line,
    // score, start + the input's start, and again for the end
    Ref line = Ref::steal(get_item(entity, keys::line));
    if (!line) return core::Native::Error;
    Ref new_start = Ref::steal(PyNumber_Add(sub.start.get(), start));
    if (!new_start) return core::Native::Error;
    Ref e1 = Ref::steal(PyNumber_Add(sub.start.get(), start));
    if (!e1) return core::Native::Error;
    Ref new_end = Ref::steal(add_len(e1.get(), sub.text.get()));
    if (!new_end) return core::Native::Error;
    PyObject* values[] = {sub.label, sub.text.get(), line.get(), core::small_int(1), new_start.get(),
                          new_end.get()};
    if (append_record(out, kReextractedKeys, values) < 0) return core::Native::Error;
  }
  return core::Native::Done;
}

// Re-extraction: the records that token extraction finds in the text, shifted
// by the input's start. The global RegExp_Predict is looked up before the
// label list is made, as the call's operands are evaluated; the list is new
// for each call, since the global may be rebound to a function that keeps or
// changes it.
int reextract(PyObject* out, PyObject* entity, PyObject* text, PyObject* start,
              std::initializer_list<PyObject*> label_names) {
  Ref predict = Ref::steal(core::lookup_global(s_RegExp_Predict));
  if (!predict) return -1;
  switch (reextract_by_scan(out, entity, text, start, predict.get(), label_names)) {
    case core::Native::Done:
      return 0;
    case core::Native::Error:
      return -1;
    case core::Native::Declined:
      break;
  }
  Ref labels = Ref::steal(label_list(label_names));
  if (!labels) return -1;
  PyObject* argv[] = {text, labels.get()};
  Ref found = Ref::steal(core::call_function(predict.get(), argv, 2));
  if (!found) return -1;
  const int any = not_empty(found.get());
  if (any <= 0) return any;
  Ref it = Ref::steal(PyObject_GetIter(found.get()));
  if (!it) return -1;
  while (Ref sub = Ref::steal(PyIter_Next(it.get()))) {
    Ref sub_label = Ref::steal(get_item(sub.get(), keys::label));
    if (!sub_label) return -1;
    Ref sub_text = Ref::steal(get_item(sub.get(), keys::text));
    if (!sub_text) return -1;
    Ref line = Ref::steal(get_item(entity, keys::line));
    if (!line) return -1;
    Ref sub_score = Ref::steal(get_item(sub.get(), keys::score));
    if (!sub_score) return -1;
    Ref sub_start = Ref::steal(get_item(sub.get(), keys::start));
    if (!sub_start) return -1;
    Ref new_start = Ref::steal(PyNumber_Add(sub_start.get(), start));
    if (!new_start) return -1;
    Ref sub_start2 = Ref::steal(get_item(sub.get(), keys::start));
    if (!sub_start2) return -1;
    Ref e1 = Ref::steal(PyNumber_Add(sub_start2.get(), start));
    if (!e1) return -1;
    Ref sub_text2 = Ref::steal(get_item(sub.get(), keys::text));
    if (!sub_text2) return -1;
    Ref new_end = Ref::steal(add_len(e1.get(), sub_text2.get()));
    if (!new_end) return -1;
    PyObject* values[] = {sub_label.get(), sub_text.get(),  line.get(),
                          sub_score.get(), new_start.get(), new_end.get()};
    if (append_record(out, kReextractedKeys, values) < 0) return -1;
  }
  return PyErr_Occurred() ? -1 : 0;
}

}  // namespace

PyObject* check_entity(PyObject* const* args) {
  PyObject* entity = args[0];

  Ref out = Ref::steal(PyList_New(0));
  if (!out) return nullptr;
  Ref items[4];
  if (get_items(entity, {&keys::label, &keys::text, &keys::start, &keys::end}, items) < 0)
    return nullptr;
  const Ref& label = items[0];
  const Ref& text = items[1];
  const Ref& start = items[2];
  const Ref& end = items[3];

  int eq = equals(label.get(), label_of(Pattern::IpAddress));
  if (eq < 0) return nullptr;
  if (eq) {
    if (check_address(out.get(), entity, label.get(), text.get(), end.get()) < 0) return nullptr;
    return out.release();
  }

  const std::initializer_list<PyObject*> date_time = {label_of(Pattern::Date), label_of(Pattern::Time),
                                                       label_of(Pattern::TimeZone)};
  for (PyObject* name : date_time) {
    eq = equals(label.get(), name);
    if (eq < 0) return nullptr;
    if (eq) break;
  }
  if (eq) {
    if (reextract(out.get(), entity, text.get(), start.get(), date_time) < 0) {
      return nullptr;
    }
    return out.release();
  }

  eq = equals(label.get(), label_of(Pattern::PortNumber));
  if (eq < 0) return nullptr;
  if (eq) {
    if (reextract(out.get(), entity, text.get(), start.get(), {label_of(Pattern::PortNumber)}) < 0) {
      return nullptr;
    }
  }
  return out.release();
}

}  // namespace entities
