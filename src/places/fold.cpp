// normalize_turkish_characters(s)
// The folded form of a name: twelve Turkish letters replaced by their ASCII
// base letters, then the whole string lower-cased.
#include "places/common.hpp"

namespace places {
namespace {

// The folding table's two sides, position by position.
core::Name s_sources{"\xC3\xA7\xC4\x9F\xC4\xB1\xC3\xB6\xC5\x9F\xC3\xBC"
                      "\xC3\x87\xC4\x9E\xC4\xB0\xC3\x96\xC5\x9E\xC3\x9C"};  // çğıöşüÇĞİÖŞÜ
core::Name s_targets{"cgiosuCGIOSU"};

// The target of one of the twelve letters, or the letter itself.
inline Py_UCS4 translate_char(Py_UCS4 c) noexcept {
  switch (c) {
    case 0x00E7: return 'c';
    case 0x011F: return 'g';
    case 0x0131: return 'i';
    case 0x00F6: return 'o';
    case 0x015F: return 's';
    case 0x00FC: return 'u';
    case 0x00C7: return 'C';
    case 0x011E: return 'G';
    case 0x0130: return 'I';
    case 0x00D6: return 'O';
    case 0x015E: return 'S';
    case 0x00DC: return 'U';
    default: return c;
  }
}

inline Py_UCS4 ascii_lower(Py_UCS4 c) noexcept {
  return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
}

// Folds one character when that needs no context and no multi-character
// mapping; returns false for a character whose lower-casing is left to
// str.lower (anything outside ASCII and the twelve letters that lower-cases
// to something else, the capital sigma with its final-form rule included).
inline bool fold_char(Py_UCS4 c, Py_UCS4& out) noexcept {
  if (c < 0x80) {
    out = ascii_lower(c);
    return true;
  }
  Py_UCS4 t = translate_char(c);
  if (t != c) {
    out = ascii_lower(t);
    return true;
  }
  if (Py_UNICODE_TOLOWER(c) != c) return false;
  out = c;
  return true;
}

PyObject* fold_ascii(PyObject* s) {
  Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  PyObject* out = PyUnicode_New(n, 127);
  if (out == nullptr) return nullptr;
  const Py_UCS1* src = PyUnicode_1BYTE_DATA(s);
  Py_UCS1* dst = PyUnicode_1BYTE_DATA(out);
  for (Py_ssize_t i = 0; i < n; ++i) {
    Py_UCS1 c = src[i];
    dst[i] = (c >= 'A' && c <= 'Z') ? static_cast<Py_UCS1>(c + ('a' - 'A')) : c;
  }
  return out;
}

// Writes f(c) for every character of s into a new str whose maximum
// character is maxchar (which must be the exact maximum of the output).
template <class F>
PyObject* map_into(PyObject* s, Py_UCS4 maxchar, F f) {
  Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  PyObject* out = PyUnicode_New(n, maxchar);
  if (out == nullptr) return nullptr;
  int skind = PyUnicode_KIND(s);
  const void* sdata = PyUnicode_DATA(s);
  int dkind = PyUnicode_KIND(out);
  void* ddata = PyUnicode_DATA(out);
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyUnicode_WRITE(dkind, ddata, i, f(PyUnicode_READ(skind, sdata, i)));
  }
  return out;
}

// s.translate(map) for an exact str s, computed directly.
PyObject* translate_exact(PyObject* s) {
  Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  int kind = PyUnicode_KIND(s);
  const void* data = PyUnicode_DATA(s);
  Py_UCS4 maxchar = 0;
  for (Py_ssize_t i = 0; i < n; ++i) {
    Py_UCS4 t = translate_char(PyUnicode_READ(kind, data, i));
    if (t > maxchar) maxchar = t;
  }
  return map_into(s, maxchar, translate_char);
}

template <class Char>
bool scan(const Char* data, Py_ssize_t n, Py_UCS4& maxchar) noexcept {
  Py_UCS4 m = 0;
  for (Py_ssize_t i = 0; i < n; ++i) {
    Py_UCS4 o;
    if (!fold_char(data[i], o)) return false;
    if (o > m) m = o;
  }
  maxchar = m;
  return true;
}

}  // namespace

PyObject* fold_exact(PyObject* s) {
  if (PyUnicode_IS_ASCII(s)) return fold_ascii(s);
  Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  Py_UCS4 maxchar = 0;
  bool direct;
  switch (PyUnicode_KIND(s)) {
    case PyUnicode_1BYTE_KIND: direct = scan(PyUnicode_1BYTE_DATA(s), n, maxchar); break;
    case PyUnicode_2BYTE_KIND: direct = scan(PyUnicode_2BYTE_DATA(s), n, maxchar); break;
    default: direct = scan(PyUnicode_4BYTE_DATA(s), n, maxchar); break;
  }
  if (direct) {
    return map_into(s, maxchar, [](Py_UCS4 c) {
      Py_UCS4 o = c;
      fold_char(c, o);
      return o;
    });
  }
  // Full Unicode lower-casing (context rules, multi-character mappings) is
  // CPython's own: translate here, lower-case there.
  core::Ref translated = core::Ref::steal(translate_exact(s));
  if (!translated) return nullptr;
  return PyObject_CallMethodNoArgs(translated.get(), s_lower);
}

PyObject* normalize_turkish_characters(PyObject* const* args) {
  PyObject* s = args[0];
  if (PyUnicode_CheckExact(s)) return fold_exact(s);

  // Anything else (str subclasses included) goes through its own methods.
  core::Ref table = core::Ref::steal(PyObject_CallMethodObjArgs(
      reinterpret_cast<PyObject*>(&PyUnicode_Type), s_maketrans, s_sources.get(),
      s_targets.get(), nullptr));
  if (!table) return nullptr;
  core::Ref translated = core::Ref::steal(PyObject_CallMethodOneArg(s, s_translate, table.get()));
  if (!translated) return nullptr;
  return PyObject_CallMethodNoArgs(translated.get(), s_lower);
}

}  // namespace places
