// libFuzzer target: the engine of the module's five pattern texts against
// Python's re on raw code points.
//
// The input bytes become a text of code points (ASCII bytes stand for
// themselves, other bytes pick from characters that the patterns' classes
// treat specially: non-ASCII digits, spaces, word characters, the Turkish
// letters, characters beyond the BMP). The text is matched by findall() and
// findall_all() of the engine at its canonical width and by the compiled re
// pattern of the same text in an embedded interpreter; every pattern's list
// of matched strings must be the same, and the automaton's spans those of the
// backtracking reference (backtrack.hpp).
#include <Python.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include "backtrack.hpp"
#include "entities/patterns.hpp"
#include "scan/matcher.hpp"

namespace m = scan;

namespace {

// The fuzzed patterns are the module's.
constexpr int kPatterns = entities::kPatternCount;
PyObject* g_compiled[kPatterns];
std::unique_ptr<const m::Engine> g_engine;
std::unique_ptr<m::reference::Backtracker> g_reference;


// Characters a non-ASCII input byte may stand for.
const Py_UCS4 kSpecial[] = {
    0x00A0, 0x0660, 0x0663, 0x06F5, 0x0966, 0xFF11, 0x1D7CE, 0x2028, 0x3000, 0x00B2,
    0x00E7, 0x011F, 0x0131, 0x00F6, 0x015F, 0x00FC, 0x00C7, 0x011E, 0x0130, 0x00D6,
    0x015E, 0x00DC, 0x00E9, 0x03A3, 0x0394, 0x4E00, 0x1F600, 0x10400, 0x0085, 0x200B,
    0x00AA, 0x02B0, 0x0300, 0x2160, 0x00FF, 0x0100, 0xFFFF, 0x10FFFF, 0xD800, 0x1E9E,
};

[[noreturn]] void fail(const char* what, PyObject* text) {
  std::fprintf(stderr, "mismatch: %s\n", what);
  PyObject_Print(text, stderr, 0);
  std::fprintf(stderr, "\n");
  if (PyErr_Occurred()) PyErr_Print();
  std::abort();
}

PyObject* spans_to_list(PyObject* text, const m::Buffer<m::Span>& spans) {
  PyObject* out = PyList_New(0);
  for (const m::Span& s : spans) {
    PyObject* piece = s.start < 0 ? PyUnicode_FromString("")
                                  : PyUnicode_Substring(text, s.start, s.end);
    PyList_Append(out, piece);
    Py_DECREF(piece);
  }
  return out;
}

bool same_spans(const m::Buffer<m::Span>& a, const m::Buffer<m::Span>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].start != b[i].start || a[i].end != b[i].end) return false;
  return true;
}

// The automaton (findall, findall_all) against re's lists of strings and
// against the backtracking programs' spans (findall of the program,
// findall_all_backtracking), which must be the same positions, not only the
// same strings.
template <class Char>
void check_width(PyObject* text, const Char* data, Py_ssize_t n) {
  m::Buffer<m::Span> all[kPatterns], all_backtracking[kPatterns];
  g_engine->findall_all(data, n, all);
  g_reference->findall_all(data, n, all_backtracking);
  for (int p = 0; p < kPatterns; ++p) {
    PyObject* expected = PyObject_CallMethod(g_compiled[p], "findall", "O", text);
    if (expected == nullptr) fail("re.findall raised", text);
    m::Buffer<m::Span> one, backtracking;
    g_engine->findall(p, data, n, one);
    m::reference::findall(g_engine->program(p), data, n, backtracking);
    PyObject* got_one = spans_to_list(text, one);
    PyObject* got_all = spans_to_list(text, all[p]);
    PyObject* got_backtracking = spans_to_list(text, backtracking);
    if (PyObject_RichCompareBool(expected, got_one, Py_EQ) != 1) fail(entities::patterns::kRows[p].text, text);
    if (PyObject_RichCompareBool(expected, got_all, Py_EQ) != 1) fail("findall_all", text);
    if (PyObject_RichCompareBool(expected, got_backtracking, Py_EQ) != 1) fail("the backtracking program", text);
    if (!same_spans(one, backtracking) || !same_spans(all[p], backtracking) || !same_spans(all_backtracking[p], backtracking))
      fail("spans of the automaton and of the backtracking program", text);
    Py_DECREF(expected);
    Py_DECREF(got_one);
    Py_DECREF(got_all);
    Py_DECREF(got_backtracking);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Py_InitializeEx(0);
  PyObject* re = PyImport_ImportModule("re");
  if (re == nullptr) { PyErr_Print(); std::abort(); }
  for (int p = 0; p < kPatterns; ++p) {
    g_compiled[p] = PyObject_CallMethod(re, "compile", "s", entities::patterns::kRows[p].text);
    if (g_compiled[p] == nullptr) { PyErr_Print(); std::abort(); }
  }
  std::string_view texts[kPatterns];
  for (int p = 0; p < kPatterns; ++p) texts[p] = entities::patterns::kRows[p].text;
  g_engine = m::Engine::build(texts, nullptr);
  if (!g_engine) std::abort();
  g_reference = std::make_unique<m::reference::Backtracker>(*g_engine);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  std::vector<Py_UCS4> cps;
  cps.reserve(size);
  for (size_t i = 0; i < size; ++i) {
    uint8_t b = data[i];
    if (b < 0x80) {
      cps.push_back(b);
    } else if (b < 0xC0) {
      cps.push_back(kSpecial[(b - 0x80) % (sizeof kSpecial / sizeof kSpecial[0])]);
    } else if (i + 1 < size) {
      // Two bytes: any code point of the BMP's lower part, surrogates included.
      cps.push_back(static_cast<Py_UCS4>(((b & 0x3F) << 8) | data[++i]) + 0x80);
    }
  }
  PyObject* text = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, cps.data(),
                                             static_cast<Py_ssize_t>(cps.size()));
  if (text == nullptr) { PyErr_Clear(); return 0; }
  Py_ssize_t n = PyUnicode_GET_LENGTH(text);
  switch (PyUnicode_KIND(text)) {
    case PyUnicode_1BYTE_KIND: check_width(text, PyUnicode_1BYTE_DATA(text), n); break;
    case PyUnicode_2BYTE_KIND: check_width(text, PyUnicode_2BYTE_DATA(text), n); break;
    default: check_width(text, PyUnicode_4BYTE_DATA(text), n); break;
  }
  Py_DECREF(text);
  return 0;
}
