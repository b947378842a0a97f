// The module's own matcher for its five entity patterns.
//
// The pattern texts are parsed at import into a small backtracking program
// (classes with precomputed Latin-1 bitmaps, \b and one-character look-around
// as assertions, bounded quantifiers unrolled into priority splits), which
// matches with the rules of Python's re for str patterns without flags:
// leftmost match, alternatives in order, greedy quantifiers that give back,
// findall resuming where the previous match ended.  \d, \s and word
// characters come from the running interpreter's own Unicode predicates, as
// they do in sre, so results agree with re on every supported version.
//
// Nothing here touches Python objects; the scanners may run without the GIL.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace entities::matcher {

enum class Pattern { IpAddress, PortNumber, Date, Time, TimeZone };
inline constexpr int kPatternCount = 5;

struct Span {
  Py_ssize_t start, end;
};

// A compiled pattern (opaque).
struct Program;
struct ProgramDeleter {
  void operator()(Program* p) const noexcept;
};
using ProgramPtr = std::unique_ptr<Program, ProgramDeleter>;

// compile(): parses a pattern of the supported subset of re's language:
// (?:...), at most one capturing group, |, [...] with ranges and escapes (\d
// \s \w among them), ".", \b, \d, \s, \w, (?<!x) and (?!x) of one character,
// and the greedy quantifiers ?, {m}, {m,n}, {,n} over items that cannot match
// empty.
// Returns null with a message in *error for anything else.  Needs no GIL
// beyond what the Unicode predicates need (none).
ProgramPtr compile(std::string_view pattern_utf8, std::string* error);

// compile_all(): compiles the five pattern texts once, at import.  False on an
// internal error (a pattern text the parser does not accept).
bool compile_all();
bool compiled() noexcept;
const Program& program(Pattern p) noexcept;

// findall(): appends the spans re.findall would yield, left to right.  With a
// capturing group the span is the group's (the port pattern's group spans the
// whole match); a group that did not take part gives {-1, -1}.  The program
// overload runs the backtracking program (any pattern of the subset); the
// Pattern overload runs the five patterns' automaton (entities/dfa.hpp), or
// the program where the automaton could not be built.
template <class Char>
void findall(const Program& prog, const Char* s, Py_ssize_t n, std::vector<Span>& out);
template <class Char>
void findall(Pattern p, const Char* s, Py_ssize_t n, std::vector<Span>& out);

// findall_all(): the five findall results in one pass over the text;
// out[i] receives the spans of Pattern(i).  findall_all_reference() gives the
// same from the five backtracking programs, which the automaton is tested
// against.
template <class Char>
void findall_all(const Char* s, Py_ssize_t n, std::vector<Span> (&out)[kPatternCount]);
template <class Char>
void findall_all_reference(const Char* s, Py_ssize_t n, std::vector<Span> (&out)[kPatternCount]);

extern template void findall<Py_UCS1>(const Program&, const Py_UCS1*, Py_ssize_t, std::vector<Span>&);
extern template void findall<Py_UCS2>(const Program&, const Py_UCS2*, Py_ssize_t, std::vector<Span>&);
extern template void findall<Py_UCS4>(const Program&, const Py_UCS4*, Py_ssize_t, std::vector<Span>&);
extern template void findall<Py_UCS1>(Pattern, const Py_UCS1*, Py_ssize_t, std::vector<Span>&);
extern template void findall<Py_UCS2>(Pattern, const Py_UCS2*, Py_ssize_t, std::vector<Span>&);
extern template void findall<Py_UCS4>(Pattern, const Py_UCS4*, Py_ssize_t, std::vector<Span>&);
extern template void findall_all<Py_UCS1>(const Py_UCS1*, Py_ssize_t, std::vector<Span> (&)[kPatternCount]);
extern template void findall_all<Py_UCS2>(const Py_UCS2*, Py_ssize_t, std::vector<Span> (&)[kPatternCount]);
extern template void findall_all<Py_UCS4>(const Py_UCS4*, Py_ssize_t, std::vector<Span> (&)[kPatternCount]);
extern template void findall_all_reference<Py_UCS1>(const Py_UCS1*, Py_ssize_t, std::vector<Span> (&)[kPatternCount]);
extern template void findall_all_reference<Py_UCS2>(const Py_UCS2*, Py_ssize_t, std::vector<Span> (&)[kPatternCount]);
extern template void findall_all_reference<Py_UCS4>(const Py_UCS4*, Py_ssize_t, std::vector<Span> (&)[kPatternCount]);

}  // namespace entities::matcher
