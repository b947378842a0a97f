// _uq_matcher_probe: a test-only window onto the entity matcher and the token
// placement, so that they can be compared with re and with a plain model.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "core/host_hash.hpp"
#include "entities/patterns.hpp"
#include "scan/matcher.hpp"
#include "scan/placement.hpp"
#include "scan/placement_parts.hpp"

namespace {

namespace mt = scan;
namespace pl = scan;

template <class F>
auto visit(PyObject* text, F&& f) {
  const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
  const void* d = PyUnicode_DATA(text);
  switch (PyUnicode_KIND(text)) {
    case PyUnicode_1BYTE_KIND:
      return f(static_cast<const Py_UCS1*>(d), n);
    case PyUnicode_2BYTE_KIND:
      return f(static_cast<const Py_UCS2*>(d), n);
    default:
      return f(static_cast<const Py_UCS4*>(d), n);
  }
}

PyObject* spans_to_list(PyObject* text, const mt::Buffer<mt::Span>& spans) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(spans.size()));
  if (!list) return nullptr;
  for (size_t i = 0; i < spans.size(); ++i) {
    PyObject* s = spans[i].start < 0 ? PyUnicode_FromString("")
                                     : PyUnicode_Substring(text, spans[i].start, spans[i].end);
    if (!s) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), s);
  }
  return list;
}

bool get_text(PyObject* o, const char* what) {
  if (!PyUnicode_Check(o)) {
    PyErr_Format(PyExc_TypeError, "%s must be str", what);
    return false;
  }
  return PyUnicode_READY(o) == 0;
}

// findall(index, text) -> list of str
PyObject* probe_findall(PyObject*, PyObject* args) {
  int index;
  PyObject* text;
  if (!PyArg_ParseTuple(args, "iU", &index, &text)) return nullptr;
  if (index < 0 || index >= mt::kPatternCount) {
    PyErr_SetString(PyExc_ValueError, "pattern index out of range");
    return nullptr;
  }
  mt::Buffer<mt::Span> out;
  visit(text, [&](auto* s, Py_ssize_t n) { mt::findall(index, s, n, out); });
  return spans_to_list(text, out);
}

// findall_backtracking(index, text) -> list of str, by the pattern's backtracking
// program, which the automaton of findall() is checked against
PyObject* probe_findall_backtracking(PyObject*, PyObject* args) {
  int index;
  PyObject* text;
  if (!PyArg_ParseTuple(args, "iU", &index, &text)) return nullptr;
  if (index < 0 || index >= mt::kPatternCount) {
    PyErr_SetString(PyExc_ValueError, "pattern index out of range");
    return nullptr;
  }
  mt::Buffer<mt::Span> out;
  visit(text, [&](auto* s, Py_ssize_t n) { mt::findall(mt::program(index), s, n, out); });
  return spans_to_list(text, out);
}

PyObject* lists_of_spans(PyObject* text, const mt::Buffer<mt::Span> (&out)[mt::kPatternCount]) {
  PyObject* res = PyList_New(mt::kPatternCount);
  if (!res) return nullptr;
  for (int i = 0; i < mt::kPatternCount; ++i) {
    PyObject* l = spans_to_list(text, out[i]);
    if (!l) {
      Py_DECREF(res);
      return nullptr;
    }
    PyList_SET_ITEM(res, i, l);
  }
  return res;
}

// findall_all(text) -> [list of str] * 5, in Pattern order
PyObject* probe_findall_all(PyObject*, PyObject* args) {
  PyObject* text;
  if (!PyArg_ParseTuple(args, "U", &text)) return nullptr;
  mt::Buffer<mt::Span> out[mt::kPatternCount];
  visit(text, [&](auto* s, Py_ssize_t n) { mt::findall_all(s, n, out); });
  return lists_of_spans(text, out);
}

// findall_all_backtracking(text) -> the same by the five backtracking programs
PyObject* probe_findall_all_backtracking(PyObject*, PyObject* args) {
  PyObject* text;
  if (!PyArg_ParseTuple(args, "U", &text)) return nullptr;
  mt::Buffer<mt::Span> out[mt::kPatternCount];
  visit(text, [&](auto* s, Py_ssize_t n) { mt::findall_all_backtracking(s, n, out); });
  return lists_of_spans(text, out);
}

// findall_pattern(pattern, text) -> list of str, for any pattern of the subset
PyObject* probe_findall_pattern(PyObject*, PyObject* args) {
  const char* pattern;
  Py_ssize_t plen;
  PyObject* text;
  if (!PyArg_ParseTuple(args, "s#U", &pattern, &plen, &text)) return nullptr;
  std::string error;
  mt::ProgramPtr prog = mt::compile(std::string_view(pattern, static_cast<size_t>(plen)), &error);
  if (!prog) {
    PyErr_SetString(PyExc_ValueError, error.c_str());
    return nullptr;
  }
  mt::Buffer<mt::Span> out;
  visit(text, [&](auto* s, Py_ssize_t n) { mt::findall(*prog, s, n, out); });
  return spans_to_list(text, out);
}

bool read_spans(PyObject* seq, Py_ssize_t n, mt::Buffer<mt::Span>& spans) {
  PyObject* fast = PySequence_Fast(seq, "spans must be a sequence");
  if (!fast) return false;
  const Py_ssize_t m = PySequence_Fast_GET_SIZE(fast);
  for (Py_ssize_t i = 0; i < m; ++i) {
    Py_ssize_t a, b;
    if (!PyArg_ParseTuple(PySequence_Fast_GET_ITEM(fast, i), "nn", &a, &b)) {
      Py_DECREF(fast);
      return false;
    }
    if (a < 0 || b <= a || b > n) {
      Py_DECREF(fast);
      PyErr_SetString(PyExc_ValueError, "span out of range or empty");
      return false;
    }
    spans.push_back({a, b});
  }
  Py_DECREF(fast);
  return true;
}

PyObject* starts_to_list(const pl::Buffer<Py_ssize_t>& starts) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(starts.size()));
  if (!list) return nullptr;
  for (size_t i = 0; i < starts.size(); ++i) {
    PyObject* v = PyLong_FromSsize_t(starts[i]);
    if (!v) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), v);
  }
  return list;
}

// place(text, [(start, end), ...], way=None) -> list of start or -1, by the
// placement of the module's native path (the direct search, the split pass or
// the automaton, as the text and its tokens choose); way "split" or
// "automaton" makes that one place the tokens whatever the text (None where
// the split pass declines)
PyObject* probe_place(PyObject*, PyObject* args) {
  PyObject* text;
  PyObject* seq;
  const char* way = nullptr;
  if (!PyArg_ParseTuple(args, "UO|z", &text, &seq, &way)) return nullptr;
  mt::Buffer<mt::Span> spans;
  if (!read_spans(seq, PyUnicode_GET_LENGTH(text), spans)) return nullptr;
  if (way != nullptr && spans.empty()) return PyList_New(0);
  pl::Buffer<Py_ssize_t> starts;
  bool placed = true;
  if (way == nullptr) {
    visit(text, [&](auto* s, Py_ssize_t n) { pl::place_substrings(s, n, spans, starts); });
  } else if (std::strcmp(way, "split") == 0 || std::strcmp(way, "automaton") == 0) {
    const bool split = way[0] == 's';
    visit(text, [&](auto* s, Py_ssize_t n) {
      starts.assign(spans.size(), -1);
      pl::detail::Alphabet abc;
      abc.build(s, spans);
      const pl::detail::Scratch scratch = pl::detail::thread_scratch();
      if (split)
        placed = pl::detail::place_substrings_split(scratch, s, n, spans, abc, starts, nullptr);
      else
        pl::detail::place_by_automaton(scratch, s, n, spans, abc, starts, nullptr);
    });
  } else {
    PyErr_SetString(PyExc_ValueError, "way must be None, 'split' or 'automaton'");
    return nullptr;
  }
  if (!placed) Py_RETURN_NONE;
  return starts_to_list(starts);
}

// place_path(text, [(start, end), ...]) -> "direct", "split" or "automaton":
// the way place() goes for these tokens
PyObject* probe_place_path(PyObject*, PyObject* args) {
  PyObject* text;
  PyObject* seq;
  if (!PyArg_ParseTuple(args, "UO", &text, &seq)) return nullptr;
  mt::Buffer<mt::Span> spans;
  if (!read_spans(seq, PyUnicode_GET_LENGTH(text), spans)) return nullptr;
  pl::Buffer<Py_ssize_t> starts;
  pl::PlacementPath path = pl::PlacementPath::Direct;
  visit(text, [&](auto* s, Py_ssize_t n) { path = pl::place_substrings(s, n, spans, starts); });
  return PyUnicode_FromString(path == pl::PlacementPath::Direct  ? "direct"
                              : path == pl::PlacementPath::Split ? "split"
                                                                 : "automaton");
}

// places_directly(text_length, token_count) -> whether place() searches directly
PyObject* probe_places_directly(PyObject*, PyObject* args) {
  Py_ssize_t n, count;
  if (!PyArg_ParseTuple(args, "nn", &n, &count)) return nullptr;
  return PyBool_FromLong(pl::places_directly(n, static_cast<size_t>(count)));
}

// place_general(text, [token, ...]) -> list of start or -1, by the placement of
// the module's faithful path for exact str tokens
PyObject* probe_place_general(PyObject*, PyObject* args) {
  PyObject* text;
  PyObject* seq;
  if (!PyArg_ParseTuple(args, "UO", &text, &seq)) return nullptr;
  PyObject* fast = PySequence_Fast(seq, "tokens must be a sequence");
  if (!fast) return nullptr;
  std::vector<pl::TokenText> tokens;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast); ++i) {
    PyObject* t = PySequence_Fast_GET_ITEM(fast, i);
    if (!get_text(t, "token")) {
      Py_DECREF(fast);
      return nullptr;
    }
    tokens.push_back({PyUnicode_DATA(t), PyUnicode_GET_LENGTH(t), static_cast<int>(PyUnicode_KIND(t))});
  }
  pl::Buffer<Py_ssize_t> starts;
  visit(text, [&](auto* s, Py_ssize_t n) { pl::place_general(s, n, tokens, starts); });
  Py_DECREF(fast);
  return starts_to_list(starts);
}

double best_of(int repeat, const auto& body) {
  double best = 1e300;
  for (int r = 0; r < repeat; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    body();
    auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
  }
  return best;
}

// time_findall_all(text, repeat, backtracking=False) -> (best seconds, number of
// spans), of the automaton or of the backtracking programs
PyObject* probe_time_findall_all(PyObject*, PyObject* args) {
  PyObject* text;
  int repeat;
  int backtracking = 0;
  if (!PyArg_ParseTuple(args, "Ui|p", &text, &repeat, &backtracking)) return nullptr;
  size_t found = 0;
  // Kept from one round to the next, as RegExp_Predict keeps them per thread.
  mt::Buffer<mt::Span> out[mt::kPatternCount];
  double t = best_of(repeat, [&] {
    for (auto& v : out) v.clear();
    visit(text, [&](auto* s, Py_ssize_t n) {
      if (backtracking)
        mt::findall_all_backtracking(s, n, out);
      else
        mt::findall_all(s, n, out);
    });
    found = 0;
    for (auto& v : out) found += v.size();
  });
  return Py_BuildValue("(dn)", t, static_cast<Py_ssize_t>(found));
}

// time_place(text, spans, repeat) -> best seconds
PyObject* probe_time_place(PyObject*, PyObject* args) {
  PyObject* text;
  PyObject* seq;
  int repeat;
  if (!PyArg_ParseTuple(args, "UOi", &text, &seq, &repeat)) return nullptr;
  mt::Buffer<mt::Span> spans;
  if (!read_spans(seq, PyUnicode_GET_LENGTH(text), spans)) return nullptr;
  double t = best_of(repeat, [&] {
    pl::Buffer<Py_ssize_t> starts;
    visit(text, [&](auto* s, Py_ssize_t n) { pl::place_substrings(s, n, spans, starts); });
  });
  return PyFloat_FromDouble(t);
}

// host_slots(multiplier, offset, shift, keys) -> [slot of each key]: the slots
// that core::host_hash::slot gives the keys (ints, taken modulo 2**64 as the
// tables take line numbers) in a table of 2**(64 - shift) slots under that secret.
PyObject* probe_host_slots(PyObject*, PyObject* args) {
  unsigned long long multiplier, offset;
  int shift;
  PyObject* keys;
  if (!PyArg_ParseTuple(args, "KKiO", &multiplier, &offset, &shift, &keys)) return nullptr;
  if (shift < 1 || shift > 63) {
    PyErr_SetString(PyExc_ValueError, "shift must be in 1..63");
    return nullptr;
  }
  PyObject* seq = PySequence_Fast(keys, "keys must be a sequence");
  if (seq == nullptr) return nullptr;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
  PyObject* out = PyList_New(n);
  if (out == nullptr) {
    Py_DECREF(seq);
    return nullptr;
  }
  const core::host_hash::Secret saved = core::host_hash::g_secret;
  core::host_hash::g_secret = core::host_hash::Secret{multiplier | 1u, offset};
  for (Py_ssize_t k = 0; k < n; ++k) {
    const unsigned long long key = PyLong_AsUnsignedLongLongMask(PySequence_Fast_GET_ITEM(seq, k));
    PyObject* slot = nullptr;
    if (!PyErr_Occurred()) slot = PyLong_FromSize_t(core::host_hash::slot(key, shift));
    if (slot == nullptr) {
      core::host_hash::g_secret = saved;
      Py_DECREF(out);
      Py_DECREF(seq);
      return nullptr;
    }
    PyList_SET_ITEM(out, k, slot);
  }
  core::host_hash::g_secret = saved;
  Py_DECREF(seq);
  return out;
}

PyMethodDef methods[] = {
    {"host_slots", probe_host_slots, METH_VARARGS, nullptr},
    {"findall", probe_findall, METH_VARARGS, nullptr},
    {"findall_all", probe_findall_all, METH_VARARGS, nullptr},
    {"findall_backtracking", probe_findall_backtracking, METH_VARARGS, nullptr},
    {"findall_all_backtracking", probe_findall_all_backtracking, METH_VARARGS, nullptr},
    {"findall_pattern", probe_findall_pattern, METH_VARARGS, nullptr},
    {"place", probe_place, METH_VARARGS, nullptr},
    {"place_general", probe_place_general, METH_VARARGS, nullptr},
    {"places_directly", probe_places_directly, METH_VARARGS, nullptr},
    {"place_path", probe_place_path, METH_VARARGS, nullptr},
    {"time_findall_all", probe_time_findall_all, METH_VARARGS, nullptr},
    {"time_place", probe_time_place, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef def = {PyModuleDef_HEAD_INIT, "_uq_matcher_probe", nullptr, -1, methods,
                   nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__uq_matcher_probe(void) {
  if (!mt::compile_all(entities::patterns::kScanTexts)) {
    PyErr_SetString(PyExc_RuntimeError, "the entity patterns did not compile");
    return nullptr;
  }
  PyObject* m = PyModule_Create(&def);
  if (m == nullptr) return nullptr;
  // The limits of the direct search, for the tests on either side of them.
  if (PyModule_AddIntConstant(m, "DIRECT_MAX_TEXT", static_cast<long>(pl::kDirectMaxText)) < 0 ||
      PyModule_AddIntConstant(m, "DIRECT_MAX_TOKENS", static_cast<long>(pl::kDirectMaxTokens)) < 0 ||
      PyModule_AddIntConstant(m, "PREFIX_LENGTH", static_cast<long>(pl::detail::kPrefixLength)) < 0 ||
      PyModule_AddIntConstant(m, "TABLE_MAX_ENTRIES", static_cast<long>(pl::detail::kTableMaxEntries)) < 0) {
    Py_DECREF(m);
    return nullptr;
  }
  return m;
}
