// What the text engine takes from the interpreter: the widths of a str's code
// units and its length type, and the three Unicode predicates that \d, \s and
// word characters must share with the running re (sre asks the same database,
// so results agree with re on every supported version). The only file of
// scan/ that includes the interpreter's header; everything else is plain C++
// over code units.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

// The headers must be those of the running interpreter's build: a debug interpreter
// counts references in its own way (Py_REF_DEBUG), and a module compiled against
// the release headers looks like a leak on every call and checks nothing. The build
// passes the interpreter's own answer (src/scan/CMakeLists.txt).
#if defined(UQ_PYTHON_REF_DEBUG) && UQ_PYTHON_REF_DEBUG && !defined(Py_REF_DEBUG)
#error "the interpreter is a debug build (sys.gettotalrefcount) but its headers were found without Py_REF_DEBUG: the release pyconfig.h was included"
#elif defined(UQ_PYTHON_REF_DEBUG) && !UQ_PYTHON_REF_DEBUG && defined(Py_REF_DEBUG)
#error "the interpreter is a release build but its headers were found with Py_REF_DEBUG: a debug pyconfig.h was included"
#endif

#include <cstdint>

namespace scan {

using Index = Py_ssize_t;  // a length or an offset in a text
inline constexpr Index kIndexMax = PY_SSIZE_T_MAX;
using Char1 = Py_UCS1;     // the code units of the three widths a str stores
using Char2 = Py_UCS2;
using Char4 = Py_UCS4;

// M(Char1) M(Char2) M(Char4): the engine's templates over code units are
// instantiated, and declared so, once for each width.
#define UQ_SCAN_EACH_WIDTH(M) M(Char1) M(Char2) M(Char4)

// Width in bytes of a token text's code units (a str's kind).
inline constexpr int kWidth1 = PyUnicode_1BYTE_KIND;
inline constexpr int kWidth2 = PyUnicode_2BYTE_KIND;
inline constexpr int kWidth4 = PyUnicode_4BYTE_KIND;

inline bool is_decimal(Char4 c) noexcept { return Py_UNICODE_ISDECIMAL(c); }
inline bool is_space(Char4 c) noexcept { return Py_UNICODE_ISSPACE(c); }
inline bool is_alnum(Char4 c) noexcept { return Py_UNICODE_ISALNUM(c); }

}  // namespace scan
