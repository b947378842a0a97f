// The engine: its programs and their automaton, built together.
#include "scan/matcher.hpp"

#include <vector>

#include "scan/dfa.hpp"
#include "scan/program.hpp"

namespace scan {

// Compiles each text to a program, then joins the programs into one automaton that serves every
// scan. Both scan methods only prepare a bit set of wanted patterns and an array of output buffers
// indexed by pattern number, then hand over to dfa::run. They are const and change nothing in the
// engine.
void ProgramDeleter::operator()(Program* p) const noexcept { delete p; }

// Defined here because destroying automaton_ needs the complete dfa::Automaton, which the header
// only forward-declares.
Engine::Engine() = default;
Engine::~Engine() = default;

std::unique_ptr<const Engine> Engine::build(std::span<const std::string_view> texts, std::string* why) {
  auto fail = [why](std::string reason) -> std::unique_ptr<const Engine> {
    if (why) *why = std::move(reason);
    return nullptr;
  };
  // This bound also keeps pattern numbers within the kMaxPatterns-sized arrays of the scans.
  if (texts.empty() || texts.size() > static_cast<size_t>(kMaxPatterns))
    return fail("an engine takes 1 to " + std::to_string(kMaxPatterns) + " patterns");
  std::unique_ptr<Engine> engine(new Engine);
  for (size_t i = 0; i < texts.size(); ++i) {
    std::string error;
    // A failed compile leaves a null entry, but the whole engine is dropped on return.
    engine->programs_.push_back(compile(texts[i], &error));
    if (!engine->programs_.back()) return fail("pattern " + std::to_string(i) + ": " + error);
  }
  // Borrowed pointers in text order, so automaton pattern i is texts[i].
  std::vector<const Program*> programs;
  for (const ProgramPtr& p : engine->programs_) programs.push_back(p.get());
  engine->automaton_ = dfa::build(programs.data(), static_cast<int>(programs.size()));
  if (!engine->automaton_) return fail("the automaton declined the patterns");
  return engine;
}

int Engine::groups(int pattern) const noexcept { return program(pattern).groups; }

template <class Char>
void Engine::findall(int pattern, const Char* s, Index n, Buffer<Span>& out) const {
  Buffer<Span>* outs[kMaxPatterns] = {};
  outs[pattern] = &out;
  // Pattern 2 gives the set 4; the other buffers stay null.
  dfa::run(*automaton_, 1u << pattern, s, n, outs);
}

template <class Char>
void Engine::findall_all(const Char* s, Index n, Buffer<Span>* out) const {
  Buffer<Span>* outs[kMaxPatterns] = {};
  for (int p = 0; p < size(); ++p) outs[p] = &out[p];
  // Three patterns give (1 << 3) - 1 = 7, bits 0 to 2.
  dfa::run(*automaton_, (1u << size()) - 1, s, n, outs);
}

#define UQ_SCAN_MATCHER_WIDTH(Char)                                                  \
  template void Engine::findall<Char>(int, const Char*, Index, Buffer<Span>&) const; \
  template void Engine::findall_all<Char>(const Char*, Index, Buffer<Span>*) const;
UQ_SCAN_EACH_WIDTH(UQ_SCAN_MATCHER_WIDTH)
#undef UQ_SCAN_MATCHER_WIDTH

}  // namespace scan
