// normalize_turkish_characters(s)
// The folded form of a name: twelve Turkish letters replaced by their ASCII
// base letters, then the whole string lower-cased.
//
// Native path when `s` is an exact str: folded from its code points.
#include "places/common.hpp"

#include "core/text.hpp"

namespace places {
namespace {

using core::Ref;

// The folding table's two sides, position by position.
core::Name s_sources{"\xC3\xA7\xC4\x9F\xC4\xB1\xC3\xB6\xC5\x9F\xC3\xBC"
                      "\xC3\x87\xC4\x9E\xC4\xB0\xC3\x96\xC5\x9E\xC3\x9C"};  // çğıöşüÇĞİÖŞÜ
core::Name s_targets{"cgiosuCGIOSU"};

// The largest code point of ASCII, the widest a folded ASCII str needs.
constexpr Py_UCS4 kMaxAscii = 0x7F;

// The target of one of the twelve letters, or the letter itself.
inline Py_UCS4 translate_char(Py_UCS4 c) noexcept {
  switch (c) {
    case 0x00E7: return 'c';  // ç
    case 0x011F: return 'g';  // ğ
    case 0x0131: return 'i';  // ı
    case 0x00F6: return 'o';  // ö
    case 0x015F: return 's';  // ş
    case 0x00FC: return 'u';  // ü
    case 0x00C7: return 'C';  // Ç
    case 0x011E: return 'G';  // Ğ
    case 0x0130: return 'I';  // İ
    case 0x00D6: return 'O';  // Ö
    case 0x015E: return 'S';  // Ş
    case 0x00DC: return 'U';  // Ü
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
  if (c <= kMaxAscii) {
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
  PyObject* out = PyUnicode_New(n, kMaxAscii);
  if (out == nullptr) return nullptr;
  const Py_UCS1* src = PyUnicode_1BYTE_DATA(s);
  Py_UCS1* dst = PyUnicode_1BYTE_DATA(out);
  for (Py_ssize_t i = 0; i < n; ++i) dst[i] = static_cast<Py_UCS1>(ascii_lower(src[i]));
  return out;
}

// Writes f(c) for every character of s into a new str whose maximum
// character is maxchar (which must be the exact maximum of the output).
template <class F>
PyObject* map_into(PyObject* s, Py_UCS4 maxchar, F f) {
  PyObject* out = PyUnicode_New(PyUnicode_GET_LENGTH(s), maxchar);
  if (out == nullptr) return nullptr;
  const int kind = PyUnicode_KIND(out);
  void* dst = PyUnicode_DATA(out);
  core::visit_kind(s, [&](const auto* src, Py_ssize_t n) {
    for (Py_ssize_t i = 0; i < n; ++i) PyUnicode_WRITE(kind, dst, i, f(src[i]));
  });
  return out;
}

// s.translate(map) for an exact str s, computed directly.
PyObject* translate_native(PyObject* s) {
  const Py_UCS4 maxchar = core::visit_kind(s, [](const auto* src, Py_ssize_t n) {
    Py_UCS4 m = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
      const Py_UCS4 t = translate_char(src[i]);
      if (t > m) m = t;
    }
    return m;
  });
  return map_into(s, maxchar, [](Py_UCS4 c) { return translate_char(c); });
}

// The largest folded character of s, when fold_char folds every character of
// it; false when one of them is left to str.lower.
bool folded_maximum(PyObject* s, Py_UCS4& maxchar) noexcept {
  return core::visit_kind(s, [&maxchar](const auto* src, Py_ssize_t n) {
    Py_UCS4 m = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
      Py_UCS4 o;
      if (!fold_char(src[i], o)) return false;
      if (o > m) m = o;
    }
    maxchar = m;
    return true;
  });
}

core::Native native(PyObject* s, Ref& out) {
  if (const core::Native t = core::exact_str(s); t != core::Native::Done) return t;
  out = Ref::steal(fold_native(s));
  return out ? core::Native::Done : core::Native::Error;
}

// `s.translate(map).lower()` through the object's own methods, for anything
// the native path declines (str subclasses included).
PyObject* faithful(PyObject* s) {
  Ref table = Ref::steal(PyObject_CallMethodObjArgs(
      reinterpret_cast<PyObject*>(&PyUnicode_Type), s_maketrans, s_sources.get(),
      s_targets.get(), nullptr));
  if (!table) return nullptr;
  Ref translated = Ref::steal(PyObject_CallMethodOneArg(s, s_translate, table.get()));
  if (!translated) return nullptr;
  return PyObject_CallMethodNoArgs(translated.get(), s_lower);
}

}  // namespace

PyObject* fold_native(PyObject* s) {
  assert(core::compat::unicode_is_ready(s));
  if (PyUnicode_IS_ASCII(s)) return fold_ascii(s);
  Py_UCS4 maxchar = 0;
  if (folded_maximum(s, maxchar)) {
    return map_into(s, maxchar, [](Py_UCS4 c) {
      Py_UCS4 o = c;
      fold_char(c, o);
      return o;
    });
  }
  // Full Unicode lower-casing (context rules, multi-character mappings) is
  // CPython's own: translate here, lower-case there.
  Ref translated = Ref::steal(translate_native(s));
  if (!translated) return nullptr;
  return PyObject_CallMethodNoArgs(translated.get(), s_lower);
}

PyObject* normalize_turkish_characters(PyObject* const* args) {
  Ref out;
  return core::answer(core::Path::normalize_turkish_characters, native(args[0], out), out, [args] { return faithful(args[0]); });
}

}  // namespace places
