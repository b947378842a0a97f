// The backtracking scanner: a program run anchored at each candidate start,
// alternatives and greedy repeats tried in order on an explicit stack, with
// findall's resumption after each match; and an engine's programs run side by
// side over one text. The reference the engine's automaton is tested and
// fuzzed against; the module does not ship it.
#include "backtrack.hpp"

#include <algorithm>
#include <cassert>
#include <vector>

#include "scan/program.hpp"

namespace scan::reference {

namespace {

// Word characters for \b, as sre has them for str patterns.
inline bool is_word(Char4 c) noexcept { return c < 256 ? word_low().test(c) : is_word_high(c); }

struct Backtrack {
  int32_t pc;
  Index pos, cap0, cap1;
};

// Whether the code at `pc` can match from a position holding `c`
// (c == kAtEnd: the end of the text).
inline bool can_start(const Program& p, int32_t pc, uint32_t c) noexcept {
  const uint8_t f = p.first_flags[pc];
  if (f & kFirstNullable) return true;
  if (c < 256) return p.first[pc].test(c);
  return c != kAtEnd && (f & kFirstHigh);
}

// Runs the program anchored at `start`; on success sets the match end and the
// group span (-1 when the group did not take part).
template <class Char, bool kCaptures>
bool run(const Program& p, Backtrack* stack, const Char* s, Index n, Index start, Index& end,
         Index& cap0, Index& cap1) {
  const Inst* code = p.code.data();
  const CharSet* sets = p.sets.data();
  int sp = 0;
  int pc = p.start;
  Index pos = start;
  cap0 = cap1 = -1;
  for (;;) {
    const Inst& in = code[pc];
    switch (in.op) {
      case kChar:
        if (pos < n) {
          const uint32_t c = s[pos];
          const CharSet& cs = sets[in.set];
          bool hit;
          if constexpr (sizeof(Char) == 1)
            hit = cs.low.test(c);
          else
            hit = c < 256 ? cs.low.test(c) : cs.has_high(c);
          if (hit) {
            ++pos;
            pc = in.x;
            continue;
          }
        }
        break;
      case kSplit: {
        const uint32_t c = pos < n ? static_cast<uint32_t>(s[pos]) : kAtEnd;
        const bool x_ok = can_start(p, in.x, c);
        const bool y_ok = can_start(p, in.y, c);
        if (x_ok) {
          if (y_ok) {
            if constexpr (kCaptures)
              stack[sp++] = {in.y, pos, cap0, cap1};
            else
              stack[sp++] = {in.y, pos, -1, -1};
          }
          pc = in.x;
          continue;
        }
        if (y_ok) {
          pc = in.y;
          continue;
        }
        break;
      }
      case kBound: {
        const bool before = pos > 0 && is_word(s[pos - 1]);
        const bool after = pos < n && is_word(s[pos]);
        if (before != after) {
          pc = in.x;
          continue;
        }
        break;
      }
      case kNotBehind:
        if (pos > 0 && sets[in.set].has(s[pos - 1])) break;
        pc = in.x;
        continue;
      case kNotAhead:
        if (pos < n && sets[in.set].has(s[pos])) break;
        pc = in.x;
        continue;
      case kSave:
        if constexpr (kCaptures) (in.slot == 0 ? cap0 : cap1) = pos;
        pc = in.x;
        continue;
      case kMatch:
        end = pos;
        return true;
    }
    if (sp == 0) return false;
    const Backtrack& b = stack[--sp];
    pc = b.pc;
    pos = b.pos;
    if constexpr (kCaptures) {
      cap0 = b.cap0;
      cap1 = b.cap1;
    }
  }
}

// The cheap necessary conditions before running the program at `i`.
template <class Char>
inline bool prefilter(const Program& p, const Char* s, Index n, Index i) {
  if (n - i < p.min_len) return false;
  for (int k = 0; k < p.nfilter; ++k) {
    const uint32_t c = s[i + k];
    if constexpr (sizeof(Char) == 1) {
      if (!p.filter[k].test(c)) return false;
    } else {
      if (c < 256 ? !p.filter[k].test(c) : !p.filter_high[k]) return false;
    }
  }
  return true;
}

template <class Char>
inline bool try_at(const Program& p, Backtrack* stack, const Char* s, Index n, Index i,
                   Buffer<Span>& out, Index& resume) {
  if (!prefilter(p, s, n, i)) return false;
  Index end, c0, c1;
  const bool hit = p.groups ? run<Char, true>(p, stack, s, n, i, end, c0, c1)
                            : run<Char, false>(p, stack, s, n, i, end, c0, c1);
  if (!hit) return false;
  out.push_back(p.groups ? Span{c0, c1} : Span{i, end});
  // Every program consumes at least one character (min_len > 0), so a
  // match is never empty and the search simply resumes at its end.
  assert(end > i);
  resume = end;
  return true;
}

// A backtracking stack of at least `size` entries, kept per thread so that a
// call on a short text neither allocates nor clears one; entries are written
// before they are read.
Backtrack* backtrack_stack(size_t size) {
  thread_local std::vector<Backtrack> stack;
  if (stack.size() < size) stack.resize(size);
  return stack.data();
}

constexpr uint8_t kWordChar = 1;   // a word character
constexpr uint8_t kMayStart = 2;   // a possible first character of one of the patterns

}  // namespace

Backtracker::Backtracker(const Engine& engine) {
  for (int i = 0; i < engine.size(); ++i) programs_.push_back(&engine.program(i));
  for (uint32_t c = 0; c < 256; ++c) {
    uint8_t k = word_low().test(c) ? kWordChar : 0;
    for (const Program* p : programs_)
      if (p->filter[0].test(c)) k |= kMayStart;
    start_class_[c] = k;
  }
  for (const Program* p : programs_)
    if (p->filter_high[0]) start_high_ = true;
}

template <class Char>
void findall(const Program& p, const Char* s, Index n, Buffer<Span>& out) {
  Backtrack* stack = backtrack_stack(static_cast<size_t>(p.splits) + 1);
  Index resume = 0;
  for (Index i = 0; i < n;) {
    if (p.word_start && i > 0 && is_word(s[i - 1])) {
      ++i;
      continue;
    }
    if (try_at(p, stack, s, n, i, out, resume))
      i = resume;
    else
      ++i;
  }
}

template <class Char>
void Backtracker::findall_all(const Char* s, Index n, Buffer<Span>* out) const {
  int splits = 0;
  for (const Program* p : programs_) splits = std::max(splits, p->splits);
  Backtrack* stack = backtrack_stack(static_cast<size_t>(splits) + 1);
  std::vector<Index> resume(programs_.size(), 0);
  bool prev_word = false;
  for (Index i = 0; i < n; ++i) {
    const uint32_t c = s[i];
    unsigned k;
    if constexpr (sizeof(Char) == 1) {
      k = start_class_[c];
    } else if (c < 256) {
      k = start_class_[c];
    } else {
      k = is_word_high(c) ? kWordChar : 0u;
      if (k && start_high_) k |= kMayStart;
    }
    if ((k & kMayStart) && !prev_word) {
      for (size_t p = 0; p < programs_.size(); ++p)
        if (i >= resume[p]) try_at(*programs_[p], stack, s, n, i, out[p], resume[p]);
    }
    prev_word = k & kWordChar;
  }
}

#define UQ_SCAN_BACKTRACK_WIDTH(Char)                                             \
  template void findall<Char>(const Program&, const Char*, Index, Buffer<Span>&); \
  template void Backtracker::findall_all<Char>(const Char*, Index, Buffer<Span>*) const;
UQ_SCAN_EACH_WIDTH(UQ_SCAN_BACKTRACK_WIDTH)
#undef UQ_SCAN_BACKTRACK_WIDTH

}  // namespace scan::reference
