// _uq_matcher_probe: a test-only window onto the text engine and the token
// placement, so that they can be compared with re and with a plain model.
// An engine is a capsule made by engine(texts) from any pattern texts; its
// scans are checked against the backtracking reference (backtrack.hpp).
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "backtrack.hpp"
#include "core/host_hash.hpp"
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

// An engine and the backtracking reference over its programs.
struct ProbeEngine {
  std::unique_ptr<const mt::Engine> engine;
  std::unique_ptr<mt::reference::Backtracker> reference;
};

constexpr const char kEngineCapsule[] = "_uq_matcher_probe.engine";

void free_engine(PyObject* capsule) {
  delete static_cast<ProbeEngine*>(PyCapsule_GetPointer(capsule, kEngineCapsule));
}

// engine([text, ...]) -> an engine of those pattern texts (a capsule), or
// ValueError with the reason it could not be built
PyObject* probe_engine(PyObject*, PyObject* args) {
  PyObject* seq;
  if (!PyArg_ParseTuple(args, "O", &seq)) return nullptr;
  PyObject* fast = PySequence_Fast(seq, "texts must be a sequence");
  if (!fast) return nullptr;
  std::vector<std::string_view> texts;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast); ++i) {
    Py_ssize_t len;
    const char* utf8 = PyUnicode_Check(PySequence_Fast_GET_ITEM(fast, i))
                           ? PyUnicode_AsUTF8AndSize(PySequence_Fast_GET_ITEM(fast, i), &len)
                           : nullptr;
    if (utf8 == nullptr) {
      if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "pattern texts must be str");
      Py_DECREF(fast);
      return nullptr;
    }
    texts.emplace_back(utf8, static_cast<size_t>(len));
  }
  std::string why;
  auto held = std::make_unique<ProbeEngine>();
  held->engine = mt::Engine::build(texts, &why);
  Py_DECREF(fast);
  if (!held->engine) {
    PyErr_SetString(PyExc_ValueError, why.c_str());
    return nullptr;
  }
  held->reference = std::make_unique<mt::reference::Backtracker>(*held->engine);
  PyObject* capsule = PyCapsule_New(held.get(), kEngineCapsule, free_engine);
  if (capsule) held.release();
  return capsule;
}

const ProbeEngine* get_engine(PyObject* capsule) {
  return static_cast<const ProbeEngine*>(PyCapsule_GetPointer(capsule, kEngineCapsule));
}

// The engine and the pattern index of (engine, index, text), checked.
const ProbeEngine* engine_and_index(PyObject* args, int& index, PyObject*& text) {
  PyObject* capsule;
  if (!PyArg_ParseTuple(args, "OiU", &capsule, &index, &text)) return nullptr;
  const ProbeEngine* e = get_engine(capsule);
  if (e == nullptr) return nullptr;
  if (index < 0 || index >= e->engine->size()) {
    PyErr_SetString(PyExc_ValueError, "pattern index out of range");
    return nullptr;
  }
  return e;
}

// findall(engine, index, text) -> list of str, by the engine's automaton
PyObject* probe_findall(PyObject*, PyObject* args) {
  int index;
  PyObject* text;
  const ProbeEngine* e = engine_and_index(args, index, text);
  if (e == nullptr) return nullptr;
  mt::Buffer<mt::Span> out;
  visit(text, [&](auto* s, Py_ssize_t n) { e->engine->findall(index, s, n, out); });
  return spans_to_list(text, out);
}

// findall_backtracking(engine, index, text) -> list of str, by the pattern's
// backtracking program, which the automaton of findall() is checked against
PyObject* probe_findall_backtracking(PyObject*, PyObject* args) {
  int index;
  PyObject* text;
  const ProbeEngine* e = engine_and_index(args, index, text);
  if (e == nullptr) return nullptr;
  mt::Buffer<mt::Span> out;
  visit(text, [&](auto* s, Py_ssize_t n) { mt::reference::findall(e->engine->program(index), s, n, out); });
  return spans_to_list(text, out);
}

PyObject* lists_of_spans(PyObject* text, const std::vector<mt::Buffer<mt::Span>>& out) {
  PyObject* res = PyList_New(static_cast<Py_ssize_t>(out.size()));
  if (!res) return nullptr;
  for (size_t i = 0; i < out.size(); ++i) {
    PyObject* l = spans_to_list(text, out[i]);
    if (!l) {
      Py_DECREF(res);
      return nullptr;
    }
    PyList_SET_ITEM(res, static_cast<Py_ssize_t>(i), l);
  }
  return res;
}

// findall_all(engine, text) -> a list of str per pattern, in pattern order;
// with backtracking, by the reference's one pass over the programs
PyObject* findall_all_by(PyObject* args, bool backtracking) {
  PyObject* capsule;
  PyObject* text;
  if (!PyArg_ParseTuple(args, "OU", &capsule, &text)) return nullptr;
  const ProbeEngine* e = get_engine(capsule);
  if (e == nullptr) return nullptr;
  std::vector<mt::Buffer<mt::Span>> out(static_cast<size_t>(e->engine->size()));
  visit(text, [&](auto* s, Py_ssize_t n) {
    if (backtracking)
      e->reference->findall_all(s, n, out.data());
    else
      e->engine->findall_all(s, n, out.data());
  });
  return lists_of_spans(text, out);
}

PyObject* probe_findall_all(PyObject*, PyObject* args) { return findall_all_by(args, false); }

// findall_all_backtracking(engine, text) -> the same by the backtracking programs
PyObject* probe_findall_all_backtracking(PyObject*, PyObject* args) { return findall_all_by(args, true); }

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
  visit(text, [&](auto* s, Py_ssize_t n) { mt::reference::findall(*prog, s, n, out); });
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

// time_findall_all(engine, text, repeat, backtracking=False) -> (best seconds,
// number of spans), of the automaton or of the backtracking programs
PyObject* probe_time_findall_all(PyObject*, PyObject* args) {
  PyObject* capsule;
  PyObject* text;
  int repeat;
  int backtracking = 0;
  if (!PyArg_ParseTuple(args, "OUi|p", &capsule, &text, &repeat, &backtracking)) return nullptr;
  const ProbeEngine* e = get_engine(capsule);
  if (e == nullptr) return nullptr;
  size_t found = 0;
  // Kept from one round to the next, as RegExp_Predict keeps them per thread.
  std::vector<mt::Buffer<mt::Span>> out(static_cast<size_t>(e->engine->size()));
  double t = best_of(repeat, [&] {
    for (auto& v : out) v.clear();
    visit(text, [&](auto* s, Py_ssize_t n) {
      if (backtracking)
        e->reference->findall_all(s, n, out.data());
      else
        e->engine->findall_all(s, n, out.data());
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
    {"engine", probe_engine, METH_VARARGS, nullptr},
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
