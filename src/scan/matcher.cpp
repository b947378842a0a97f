// The five compiled programs and their automaton, and the scans' choice
// between the two: the automaton where it could be built, the backtracking
// programs otherwise.
#include <vector>

#include "scan/dfa.hpp"
#include "scan/matcher.hpp"
#include "scan/program.hpp"

namespace scan {

namespace {

ProgramPtr g_programs[kPatternCount];
bool g_compiled = false;

}  // namespace

void ProgramDeleter::operator()(Program* p) const noexcept { delete p; }

bool compile_all(const PatternText (&texts)[kPatternCount]) {
  if (g_compiled) return true;
  for (int i = 0; i < kPatternCount; ++i) {
    g_programs[i] = compile(texts[i].text, nullptr);
    if (!g_programs[i]) return false;
    // The one-pass scanner relies on every match starting a word, and the
    // findall results on the groups being those of the caller's pattern.
    if (!g_programs[i]->word_start || g_programs[i]->groups != texts[i].groups) return false;
  }
  const Program* programs[kPatternCount];
  for (int i = 0; i < kPatternCount; ++i) programs[i] = g_programs[i].get();
  prepare_backtracking(programs);
  // The automaton serves the scans; where it cannot be built, the programs do.
  dfa::build(programs);
  g_compiled = true;
  return true;
}

bool compiled() noexcept { return g_compiled; }

bool automaton_built() noexcept { return dfa::built(); }

const Program& program(int pattern) noexcept { return *g_programs[pattern]; }

template <class Char>
void findall(int pattern, const Char* s, Index n, Buffer<Span>& out) {
  if (!dfa::built()) return findall(program(pattern), s, n, out);
  Buffer<Span>* outs[kPatternCount] = {};
  outs[pattern] = &out;
  dfa::run(1u << pattern, s, n, outs);
}

template <class Char>
bool findall_all(const Char* s, Index n, Buffer<Span> (&out)[kPatternCount]) {
  if (!dfa::built()) {
    findall_all_backtracking(s, n, out);
    return false;
  }
  Buffer<Span>* outs[kPatternCount];
  for (int p = 0; p < kPatternCount; ++p) outs[p] = &out[p];
  dfa::run((1u << kPatternCount) - 1, s, n, outs);
  return true;
}

#define UQ_SCAN_MATCHER_WIDTH(Char)                                    \
  template void findall<Char>(int, const Char*, Index, Buffer<Span>&); \
  template bool findall_all<Char>(const Char*, Index, Buffer<Span> (&)[kPatternCount]);
UQ_SCAN_EACH_WIDTH(UQ_SCAN_MATCHER_WIDTH)
#undef UQ_SCAN_MATCHER_WIDTH

}  // namespace scan
