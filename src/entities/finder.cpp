#include "entities/finder.hpp"

#include "core/path_counts.hpp"
#include "core/text.hpp"
#include "entities/pattern_names.hpp"
#include "scan/matcher.hpp"

namespace entities {

namespace {

using core::Name;
using core::Ref;

Name s_findall("findall");

// Appends the spans that findall of the standard pattern `which` yields in an
// exact str: the group's span for a pattern with one, {-1, -1} where the
// group took no part.
void engine_spans(Pattern which, PyObject* text, scan::Buffer<scan::Span>& spans) {
  core::visit_kind(text, [&](const auto* s, Py_ssize_t n) {
    patterns::engine().findall(static_cast<int>(which), s, n, spans);
  });
}

// What `findall` of one of the standard patterns returns for an exact str: a
// new list of the matched texts (of the group's text for a pattern with one).
// New reference, or nullptr with an exception set.
PyObject* matched_texts(Pattern which, PyObject* text) {
  scan::Buffer<scan::Span> spans;
  engine_spans(which, text, spans);
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(spans.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < spans.size(); ++i) {
    const scan::Span sp = spans[i];
    // a group that took no part in the match gives the empty string, as in re
    PyObject* item = sp.start < 0 ? PyUnicode_New(0, 0) : PyUnicode_Substring(text, sp.start, sp.end);
    if (item == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

}  // namespace

int not_empty(PyObject* value) {
  // An exact list compared with an empty list differs exactly when it has items.
  if (PyList_CheckExact(value)) return PyList_GET_SIZE(value) != 0;
  Ref empty = Ref::steal(PyList_New(0));
  if (!empty) return -1;
  Ref r = Ref::steal(PyObject_RichCompare(value, empty.get(), Py_NE));
  if (!r) return -1;
  return PyObject_IsTrue(r.get());
}

int Finder::bind(Pattern which) {
  which_ = which;
  pattern_ = Ref::steal(core::lookup_global(patterns::names(which).global));
  if (!pattern_) return -1;
  // The import kept the pattern only when it is the standard one.
  standard_ = patterns::is_standard(which, pattern_.get());
  if (standard_) return 0;  // a compiled pattern's method cannot be replaced: taken when needed
  method_ = Ref::steal(PyObject_GetAttr(pattern_.get(), s_findall));
  return method_ ? 0 : -1;
}

int Finder::any(PyObject* text) {
  if (standard_ && PyUnicode_CheckExact(text)) {
    if (core::ready(text) < 0) return -1;
    core::count(core::Path::pattern_findall);
    scan::Buffer<scan::Span> found;
    engine_spans(which_, text, found);
    return found.empty() ? 0 : 1;
  }
  Ref hits = Ref::steal(findall_by_call(text));
  if (!hits) return -1;
  return not_empty(hits.get());
}

PyObject* Finder::operator()(PyObject* text) {
  Ref out;
  return core::answer(core::Path::pattern_findall, findall_by_engine(text, out), out,
                      [&] { return findall_by_call(text); });
}

core::Native Finder::findall_by_engine(PyObject* text, Ref& out) {
  if (!standard_) return core::Native::Declined;
  if (const core::Native t = core::exact_str(text); t != core::Native::Done) return t;
  out = Ref::steal(matched_texts(which_, text));
  return out ? core::Native::Done : core::Native::Error;
}

PyObject* Finder::findall_by_call(PyObject* text) {
  if (!method_) {
    method_ = Ref::steal(PyObject_GetAttr(pattern_.get(), s_findall));
    if (!method_) return nullptr;
  }
  return PyObject_CallOneArg(method_.get(), text);
}

}  // namespace entities
