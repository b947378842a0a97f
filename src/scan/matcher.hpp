// The text engine: a list of pattern texts made into one value that finds
// their matches.
//
// Each text is parsed into a small program (classes with precomputed Latin-1
// bitmaps, \b and one-character look-around as assertions, bounded
// quantifiers unrolled into priority splits) with the rules of Python's re
// for str patterns without flags: leftmost match, alternatives in order,
// greedy quantifiers that give back, findall resuming where the previous
// match ended. The programs are then joined into one deterministic automaton
// (scan/dfa.hpp), with its tables of character classes, which makes every
// scan. An engine is built whole or not at all: where a text is one the
// parser does not accept, or the automaton cannot model its program, there
// is no engine and the caller answers by other means.
//
// Plain C++ over code units: an engine is read only once built, and its
// scans may run without the interpreter lock, on any thread.
//
// An engine is a value its owner keeps (the entities layer's, built at
// import: entities/pattern_names.hpp). The process-wide state of
// scan/ is listed in scan/state.hpp.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "scan/buffer.hpp"
#include "scan/unicode.hpp"

namespace scan {

// The most patterns one engine takes (the automaton's entries hold the set
// of patterns that matched in eight bits).
inline constexpr int kMaxPatterns = 8;

struct Span {
  Index start, end;
};

// A compiled pattern (opaque; scan/program.hpp).
struct Program;
struct ProgramDeleter {
  void operator()(Program* p) const noexcept;
};
using ProgramPtr = std::unique_ptr<Program, ProgramDeleter>;

// compile(): parses a pattern of the supported subset of re's language:
// (?:...), at most one capturing group, |, [...] with ranges and escapes (\d
// \s \w among them), ".", \b, \d, \s, \w, (?<!x) and (?!x) of one character,
// and the greedy quantifiers ?, {m}, {m,n}, {,n} over items that cannot match
// empty. Returns null with a message in *error for anything else.
ProgramPtr compile(std::string_view pattern_utf8, std::string* error);

namespace dfa {
struct Automaton;
}

class Engine {
 public:
  // build(): the engine of `texts` (UTF-8), pattern i being texts[i]: their
  // programs, the automaton of all of them and its class tables. Null, with
  // the reason in *why when given, where a text does not compile, where a
  // match of one need not start a word or its group need not span the whole
  // match, where there are more than kMaxPatterns, or where the automaton
  // would be too large. May throw std::bad_alloc.
  static std::unique_ptr<const Engine> build(std::span<const std::string_view> texts, std::string* why);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  int size() const noexcept { return static_cast<int>(programs_.size()); }
  // The capturing groups of pattern i's text (0 or 1).
  int groups(int pattern) const noexcept;
  const Program& program(int pattern) const noexcept { return *programs_[static_cast<size_t>(pattern)]; }

  // findall(): appends the spans re.findall yields for pattern `pattern`,
  // left to right (with a group, its span, which is the whole match's).
  template <class Char>
  void findall(int pattern, const Char* s, Index n, Buffer<Span>& out) const;
  // findall_all(): the findall results of every pattern in one pass over the
  // text; out[i], of size() buffers, receives the spans of pattern i.
  template <class Char>
  void findall_all(const Char* s, Index n, Buffer<Span>* out) const;

 private:
  Engine();
  std::vector<ProgramPtr> programs_;
  std::unique_ptr<dfa::Automaton> automaton_;
};

#define UQ_SCAN_MATCHER_WIDTH(Char)                                                         \
  extern template void Engine::findall<Char>(int, const Char*, Index, Buffer<Span>&) const; \
  extern template void Engine::findall_all<Char>(const Char*, Index, Buffer<Span>*) const;
UQ_SCAN_EACH_WIDTH(UQ_SCAN_MATCHER_WIDTH)
#undef UQ_SCAN_MATCHER_WIDTH

}  // namespace scan
