// The backtracking scanner over the engine's programs: the reference that the
// engine's automaton is checked against (matcher probe, libFuzzer target).
#pragma once

#include <cstdint>
#include <vector>

#include "scan/matcher.hpp"

namespace scan::reference {

// Appends the spans re.findall would yield for the program, left to right
// (the group's span where it has one; {-1, -1} where the group took no part).
// Any program of the subset that compile() accepts.
template <class Char>
void findall(const Program& prog, const Char* s, Index n, Buffer<Span>& out);

// The engine's programs run side by side over one text, as the automaton
// runs them: out[i], of engine.size() buffers, receives the spans of pattern i.
class Backtracker {
 public:
  explicit Backtracker(const Engine& engine);
  template <class Char>
  void findall_all(const Char* s, Index n, Buffer<Span>* out) const;

 private:
  std::vector<const Program*> programs_;
  uint8_t start_class_[256] = {};  // per character below U+0100: kWordChar | kMayStart
  bool start_high_ = false;
};

#define UQ_SCAN_BACKTRACK_WIDTH(Char)                                                    \
  extern template void findall<Char>(const Program&, const Char*, Index, Buffer<Span>&); \
  extern template void Backtracker::findall_all<Char>(const Char*, Index, Buffer<Span>*) const;
UQ_SCAN_EACH_WIDTH(UQ_SCAN_BACKTRACK_WIDTH)
#undef UQ_SCAN_BACKTRACK_WIDTH

}  // namespace scan::reference
