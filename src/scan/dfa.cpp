// Construction and scan of the five patterns' g_automaton.
#include "scan/dfa.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <map>
#include <new>
#include <unordered_map>
#include <utility>

#include "platform/compiler.hpp"
#ifdef UQ_HAVE_SSE2
#define UQ_DFA_SSE2 1
#endif

#include "scan/program.hpp"

namespace scan::dfa {

namespace {

// Classes of characters, with one more column for "no character" (before
// the start and past the end of the text).
constexpr int kMaxClasses = 63;
// A table entry holds the next state's row (state times the row stride) in
// its low 24 bits and the patterns whose match ends before the character in
// the bits above.
constexpr uint32_t kRowMask = 0xFFFFFF;
constexpr int kMatchShift = 24;
constexpr size_t kMaxStates = 1 << 16;
// ASCII ranges tested per block of sixteen characters.
constexpr int kMaxRanges = 4;
// The lowest character above U+007F that can start a match is looked for up
// to here; characters from here on are all candidates if any can start.
constexpr uint32_t kThresholdScan = 0x3000;
constexpr unsigned kAll = (1u << kPatternCount) - 1;
// The most transitions a run from a start can take (the automaton has no
// cycle: every thread moves on through an unrolled program).
constexpr int kMaxRun = 128;

// Numbers distinct keys in the order they are first seen: keys[id] is the key
// of id.
template <class Key>
struct Numbering {
  std::map<Key, int> ids;
  std::vector<Key> keys;

  int id_of(Key key) {
    auto it = ids.find(key);
    if (it != ids.end()) return it->second;
    const int id = static_cast<int>(keys.size());
    ids.emplace(key, id);
    keys.push_back(std::move(key));
    return id;
  }
};

// High characters (U+0100 and above) fall in a class by the three
// predicates the programs' classes are made of: decimal, space, word.
constexpr unsigned kDecimal = 4, kSpace = 2, kWord = 1;

struct Automaton {
  int ncls = 0;     // character classes; column `ncls` is "no character"
  int stride = 0;   // ncls + 1
  uint8_t low[256] = {};
  uint8_t high[8] = {};
  std::vector<uint8_t> word;   // per column: a word character
  std::vector<uint8_t> start;  // per column: can start a match
  std::vector<uint32_t> table;      // row + column -> entry
  std::vector<uint32_t> start_row;  // patterns * stride + column before -> row
  // The candidate search: ASCII ranges of characters that can start a match
  // (-1: too many, every character is a candidate) and of word characters,
  // and the lowest character above U+007F that can start one.
  int start_ranges = 0, word_ranges = 0;
  uint8_t start_lo[kMaxRanges] = {}, start_hi[kMaxRanges] = {};
  uint8_t word_lo[kMaxRanges] = {}, word_hi[kMaxRanges] = {};
  uint32_t threshold = 0x110000;
};

Automaton g_automaton;
bool g_built = false;

inline unsigned high_signature(Char4 c) noexcept {
  return (is_decimal(c) ? kDecimal : 0) | (is_space(c) ? kSpace : 0) |
         (is_word_high(c) ? kWord : 0);
}

UQ_NOINLINE UQ_COLD unsigned high_class(Char4 c) noexcept { return g_automaton.high[high_signature(c)]; }

// The class of every character below U+10000, so that a scan of a two-byte
// str reads one table a character with no test of its width. Filled at
// import with the automaton (65,536 lookups in the Unicode database, about a
// millisecond): a table filled on the first wide scan would need a guard
// that a scan on another thread, running without the interpreter lock, could
// hold at the moment of a fork, and the child's first wide scan would then
// wait for a fill that no thread finishes.
uint8_t g_wide[0x10000];

unsigned class_from_tables(Char4 c) noexcept { return c < 256 ? g_automaton.low[c] : high_class(c); }

void fill_wide() noexcept {
  for (uint32_t c = 0; c < 0x10000; ++c) g_wide[c] = static_cast<uint8_t>(class_from_tables(c));
}

template <class Char>
inline unsigned class_of(Char c) noexcept {
  if constexpr (sizeof(Char) == 1)
    return g_automaton.low[c];
  else if constexpr (sizeof(Char) == 2)
    return g_wide[c];
  else
    return c < 0x10000 ? g_wide[c] : high_class(c);
}

// ------------------------------------------------------------ construction

// The classes of the characters: those that every class of every program
// and the word predicate treat alike.
struct Classes {
  std::vector<const CharSet*> sets;        // every program's classes, in order
  int offset[kPatternCount] = {};          // the first of each program's
  std::vector<uint8_t> member;             // set * stride + column
};

bool high_member(const CharSet& cs, unsigned sig) {
  const bool raw = (cs.digit && (sig & kDecimal)) || (cs.space && (sig & kSpace)) || (cs.word && (sig & kWord));
  return raw != cs.negate;
}

bool make_classes(const Program* const (&progs)[kPatternCount], Classes& cl) {
  for (int p = 0; p < kPatternCount; ++p) {
    cl.offset[p] = static_cast<int>(cl.sets.size());
    for (const CharSet& cs : progs[p]->sets) {
      // Above U+00FF a class must be a function of the three predicates.
      for (const auto& r : cs.ranges)
        if (r.second >= 256) return false;
      cl.sets.push_back(&cs);
    }
  }
  const size_t nsets = cl.sets.size();
  Numbering<std::vector<uint8_t>> columns;
  const auto& keys = columns.keys;
  auto intern = [&](const std::vector<uint8_t>& key) { return columns.id_of(key); };
  std::vector<uint8_t> key(nsets + 1);
  for (uint32_t c = 0; c < 256; ++c) {
    for (size_t j = 0; j < nsets; ++j) key[j] = cl.sets[j]->low.test(c);
    key[nsets] = g_word_low.test(c);
    g_automaton.low[c] = static_cast<uint8_t>(intern(key));
  }
  for (unsigned sig = 0; sig < 8; ++sig) {
    for (size_t j = 0; j < nsets; ++j) key[j] = high_member(*cl.sets[j], sig);
    key[nsets] = (sig & kWord) != 0;
    g_automaton.high[sig] = static_cast<uint8_t>(intern(key));
  }
  if (keys.size() > static_cast<size_t>(kMaxClasses)) return false;
  g_automaton.ncls = static_cast<int>(keys.size());
  g_automaton.stride = g_automaton.ncls + 1;
  cl.member.assign(nsets * g_automaton.stride, 0);
  g_automaton.word.assign(g_automaton.stride, 0);
  for (int k = 0; k < g_automaton.ncls; ++k) {
    for (size_t j = 0; j < nsets; ++j) cl.member[j * g_automaton.stride + k] = keys[k][j];
    g_automaton.word[k] = keys[k][nsets];
  }
  return true;
}

// The group, if any, opens before the first character and closes after the
// last on every path: its span is the match's.
bool group_is_whole_match(const Program& p) {
  if (p.groups == 0) return true;
  std::vector<uint8_t> seen(p.code.size() * 3, 0);
  std::vector<std::pair<int, int>> stack{{p.start, 0}};
  while (!stack.empty()) {
    auto [pc, phase] = stack.back();
    stack.pop_back();
    if (seen[pc * 3 + phase]) continue;
    seen[pc * 3 + phase] = 1;
    const Inst& in = p.code[pc];
    switch (in.op) {
      case kSave:
        if (in.slot != phase) return false;
        stack.push_back({in.x, phase + 1});
        break;
      case kChar:
        if (phase != 1) return false;
        stack.push_back({in.x, phase});
        break;
      case kMatch:
        if (phase != 2) return false;
        break;
      case kSplit:
        stack.push_back({in.x, phase});
        stack.push_back({in.y, phase});
        break;
      default:
        stack.push_back({in.x, phase});
        break;
    }
  }
  return true;
}

// One pattern's g_automaton.  A state is the class signature of the previous
// character (whether it is a word character and in each look-behind class,
// kept only while an assertion can still read it) and the program counters
// of the threads waiting for the next character, in priority order.
struct Component {
  const Program* prog = nullptr;
  const Classes* cl = nullptr;
  int offset = 0;
  std::vector<int> behind_bit;      // program set -> bit of the signature (0: none)
  std::vector<uint32_t> class_sig;  // column -> signature
  std::vector<uint8_t> needs_prev;  // pc -> an assertion on the previous character comes before the next character
  Numbering<std::vector<int>> states;  // state -> {signature, pcs...}
  std::vector<int> next;               // state * stride + column
  std::vector<uint8_t> match;          // state * stride + column
  std::vector<int> start_by_prev;      // column before -> start state
  // scratch for step()
  std::vector<uint32_t> seen, added;
  uint32_t stamp = 0;
  std::vector<int> stack;

  bool member(int set, int k) const { return k < g_automaton.ncls && cl->member[(offset + set) * g_automaton.stride + k]; }

  int intern(uint32_t sig, const std::vector<int>& pcs) {
    if (pcs.empty()) return 0;
    bool prev = false;
    for (int pc : pcs) prev = prev || needs_prev[pc];
    std::vector<int> key;
    key.reserve(pcs.size() + 1);
    key.push_back(prev ? static_cast<int>(sig) : 0);
    key.insert(key.end(), pcs.begin(), pcs.end());
    return states.id_of(std::move(key));
  }

  // The threads of `key` at a position before a character of column k: the
  // threads waiting after it, and whether a match ends at the position
  // (the threads after the matching one are cut, as backtracking never
  // reaches them).
  bool step(const std::vector<int>& key, int k, std::vector<int>& out) {
    const Program& p = *prog;
    const uint32_t sig = static_cast<uint32_t>(key[0]);
    const bool prev_word = sig & 1u;
    const bool next_word = g_automaton.word[k];
    out.clear();
    ++stamp;
    for (size_t t = 1; t < key.size(); ++t) {
      stack.assign(1, key[t]);
      while (!stack.empty()) {
        const int pc = stack.back();
        stack.pop_back();
        if (seen[pc] == stamp) continue;
        seen[pc] = stamp;
        const Inst& in = p.code[pc];
        switch (in.op) {
          case kChar:
            if (member(in.set, k) && added[in.x] != stamp) {
              added[in.x] = stamp;
              out.push_back(in.x);
            }
            break;
          case kSplit:
            stack.push_back(in.y);
            stack.push_back(in.x);
            break;
          case kBound:
            if (prev_word != next_word) stack.push_back(in.x);
            break;
          case kNotBehind:
            if (!((sig >> behind_bit[in.set]) & 1u)) stack.push_back(in.x);
            break;
          case kNotAhead:
            if (!member(in.set, k)) stack.push_back(in.x);
            break;
          case kSave:
            stack.push_back(in.x);
            break;
          case kMatch:
            return true;
        }
      }
    }
    return false;
  }

  bool build(const Program& p, const Classes& classes, int off) {
    prog = &p;
    cl = &classes;
    offset = off;
    const size_t m = p.code.size();
    behind_bit.assign(p.sets.size(), 0);
    int bits = 1;
    for (const Inst& in : p.code)
      if (in.op == kNotBehind && behind_bit[in.set] == 0) {
        if (bits >= 31) return false;
        behind_bit[in.set] = bits++;
      }
    class_sig.assign(g_automaton.stride, 0);
    for (int k = 0; k < g_automaton.ncls; ++k) {
      uint32_t s = g_automaton.word[k] ? 1u : 0u;
      for (size_t j = 0; j < p.sets.size(); ++j)
        if (behind_bit[j] && member(static_cast<int>(j), k)) s |= 1u << behind_bit[j];
      class_sig[k] = s;
    }
    // Successors are emitted before their instruction: one pass in index order.
    needs_prev.assign(m, 0);
    for (size_t pc = 0; pc < m; ++pc) {
      const Inst& in = p.code[pc];
      switch (in.op) {
        case kBound:
        case kNotBehind:
          needs_prev[pc] = 1;
          break;
        case kChar:
        case kMatch:
          break;
        case kSplit:
          needs_prev[pc] = needs_prev[in.x] || needs_prev[in.y];
          break;
        default:
          needs_prev[pc] = needs_prev[in.x];
          break;
      }
    }
    seen.assign(m, 0);
    added.assign(m, 0);
    states.keys.push_back({});  // state 0: no thread left
    start_by_prev.assign(g_automaton.stride, 0);
    for (int k = 0; k < g_automaton.stride; ++k) start_by_prev[k] = intern(class_sig[k], {p.start});
    // Columns that this program's classes and the word predicate treat alike
    // step alike: each state steps once per kind of column.
    std::vector<int> same(g_automaton.stride);
    for (int k = 0; k < g_automaton.stride; ++k) {
      same[k] = k;
      for (int e = 0; e < k && same[k] == k; ++e) {
        bool alike = g_automaton.word[e] == g_automaton.word[k] && (e < g_automaton.ncls) == (k < g_automaton.ncls);
        for (size_t j = 0; alike && j < p.sets.size(); ++j)
          alike = member(static_cast<int>(j), e) == member(static_cast<int>(j), k);
        if (alike) same[k] = e;
      }
    }
    std::vector<int> out;
    for (size_t s = 0; s < states.keys.size(); ++s) {
      if (states.keys.size() > kMaxStates) return false;
      next.resize((s + 1) * g_automaton.stride, 0);
      match.resize((s + 1) * g_automaton.stride, 0);
      if (s == 0) continue;
      const std::vector<int> key = states.keys[s];  // the states grow below
      for (int k = 0; k < g_automaton.stride; ++k) {
        if (same[k] != k) {
          match[s * g_automaton.stride + k] = match[s * g_automaton.stride + same[k]];
          next[s * g_automaton.stride + k] = next[s * g_automaton.stride + same[k]];
          continue;
        }
        const bool hit = step(key, k, out);
        match[s * g_automaton.stride + k] = hit;
        next[s * g_automaton.stride + k] = k < g_automaton.ncls ? intern(class_sig[k], out) : 0;
      }
    }
    return true;
  }
};

struct TupleHash {
  size_t operator()(const std::array<int, kPatternCount>& t) const noexcept {
    size_t h = 0;
    for (int v : t) h = h * 0x9E3779B97F4A7C15ull + static_cast<size_t>(v) + 1;
    return h;
  }
};

// The sets of patterns a scan is asked for: one pattern, or all five.  The
// product has states for the runs of those sets only (a run takes every
// wanted pattern along, so no other set is ever started).
bool scanned_together(unsigned mask) { return mask == kAll || std::has_single_bit(mask); }

bool make_product(Component (&comp)[kPatternCount]) {
  using Tuple = std::array<int, kPatternCount>;
  std::unordered_map<Tuple, uint32_t, TupleHash> ids;
  std::vector<Tuple> states;
  auto intern = [&](const Tuple& t) -> uint32_t {
    if (t == Tuple{}) return 0;  // the usual end of a run: no lookup
    auto it = ids.find(t);
    if (it != ids.end()) return it->second;
    const uint32_t id = static_cast<uint32_t>(states.size());
    ids.emplace(t, id);
    states.push_back(t);
    return id;
  };
  ids.reserve(4096);
  states.reserve(4096);
  states.push_back(Tuple{});  // state 0: every pattern's threads gone
  const int stride = g_automaton.stride;
  g_automaton.table.reserve(4096 * static_cast<size_t>(stride));
  g_automaton.start_row.assign((kAll + 1) * stride, 0);
  for (unsigned mask = 1; mask <= kAll; ++mask) {
    if (!scanned_together(mask)) continue;
    for (int k = 0; k < stride; ++k) {
      Tuple t{};
      for (int p = 0; p < kPatternCount; ++p)
        if (mask & (1u << p)) t[p] = comp[p].start_by_prev[k];
      g_automaton.start_row[mask * stride + k] = intern(t) * stride;
    }
  }
  g_automaton.table.assign(stride, 0);
  for (size_t s = 1; s < states.size(); ++s) {
    if (states.size() > kMaxStates || states.size() * stride > kRowMask) return false;
    g_automaton.table.resize((s + 1) * stride, 0);
    for (int k = 0; k < stride; ++k) {
      Tuple t{};
      uint32_t hits = 0;
      for (int p = 0; p < kPatternCount; ++p) {
        const size_t at = static_cast<size_t>(states[s][p]) * stride + k;
        t[p] = comp[p].next[at];
        if (comp[p].match[at]) hits |= 1u << p;
      }
      g_automaton.table[s * stride + k] = (hits << kMatchShift) | (intern(t) * stride);
    }
  }
  // The longest run from each state, depth first (0: not yet known, -1: on
  // the path being followed, which would be a cycle).
  std::vector<int> depth(states.size(), 0);
  std::vector<std::pair<uint32_t, int>> path;
  for (size_t root = 1; root < states.size(); ++root) {
    if (depth[root] != 0) continue;
    path.assign(1, {static_cast<uint32_t>(root), 0});
    depth[root] = -1;
    while (!path.empty()) {
      auto& [st, k] = path.back();
      if (k == stride) {
        int d = 0;
        for (int c = 0; c < stride; ++c) {
          const uint32_t to = (g_automaton.table[st * stride + c] & kRowMask) / stride;
          if (to) d = std::max(d, depth[to]);
        }
        depth[st] = d + 1;
        if (depth[st] > kMaxRun) return false;
        path.pop_back();
        continue;
      }
      const uint32_t to = (g_automaton.table[st * stride + k++] & kRowMask) / stride;
      if (to == 0 || depth[to] > 0) continue;
      if (depth[to] < 0) return false;
      depth[to] = -1;
      path.push_back({to, 0});
    }
  }
  return true;
}

// The candidate search's tables, from the classes and the g_automaton.
void make_search() {
  const int stride = g_automaton.stride;
  g_automaton.start.assign(stride, 0);
  for (int k = 0; k < g_automaton.ncls; ++k)
    for (int before = 0; before < stride; ++before)
      if (g_automaton.table[g_automaton.start_row[kAll * stride + before] + k] != 0) g_automaton.start[k] = 1;
  auto ranges = [](auto&& in, uint8_t* lo, uint8_t* hi) {
    int count = 0;
    for (int c = 0; c < 128; ++c) {
      if (!in(c) || (c > 0 && in(c - 1))) continue;
      int e = c;
      while (e + 1 < 128 && in(e + 1)) ++e;
      if (count == kMaxRanges) return -1;
      lo[count] = static_cast<uint8_t>(c);
      hi[count] = static_cast<uint8_t>(e);
      ++count;
    }
    return count;
  };
  g_automaton.start_ranges = ranges([](int c) { return g_automaton.start[g_automaton.low[c]] != 0; }, g_automaton.start_lo, g_automaton.start_hi);
  g_automaton.word_ranges = ranges([](int c) { return g_automaton.word[g_automaton.low[c]] != 0; }, g_automaton.word_lo, g_automaton.word_hi);
  if (g_automaton.word_ranges < 0) g_automaton.word_ranges = 0;  // then no ASCII character rules a candidate out
  bool high_starts = false;
  for (unsigned sig = 0; sig < 8; ++sig) high_starts = high_starts || g_automaton.start[g_automaton.high[sig]];
  g_automaton.threshold = high_starts ? kThresholdScan : 0x110000;
  for (uint32_t c = 128; c < kThresholdScan; ++c)
    if (g_automaton.start[class_from_tables(c)]) {
      g_automaton.threshold = c;
      break;
    }
}

bool build_all(const Program* const (&progs)[kPatternCount]) {
  for (const Program* p : progs)
    if (!p->word_start || !group_is_whole_match(*p)) return false;
  Classes cl;
  if (!make_classes(progs, cl)) return false;
  Component comp[kPatternCount];
  for (int p = 0; p < kPatternCount; ++p)
    if (!comp[p].build(*progs[p], cl, cl.offset[p])) return false;
  if (!make_product(comp)) return false;
  make_search();
  return true;
}

// ------------------------------------------------------------ scanning

// Bits of the characters of one block of sixteen that may start a match,
// ruling out those after an ASCII word character (including the one before
// the block, `carry`); every bit is checked again before a run.
#ifdef UQ_DFA_SSE2
// Sixteen characters as bytes: ASCII as it is, anything above as 0x80.
inline __m128i squash16(__m128i v) {
  const __m128i ascii = _mm_cmpeq_epi16(_mm_subs_epu16(v, _mm_set1_epi16(0x7F)), _mm_setzero_si128());
  return _mm_or_si128(_mm_and_si128(v, ascii), _mm_andnot_si128(ascii, _mm_set1_epi16(0x80)));
}
inline __m128i squash32(__m128i v) {
  const __m128i big = _mm_cmpgt_epi32(v, _mm_set1_epi32(0x7F));
  return _mm_or_si128(_mm_andnot_si128(big, v), _mm_and_si128(big, _mm_set1_epi32(0x80)));
}

// The search's constants as vectors, made once per scan: each test a fixed
// number of ranges (the ranges found, the first repeated), and a mask that
// drops a test without ranges.
struct Search {
  __m128i start_lo[kMaxRanges], start_d[kMaxRanges], word_lo[kMaxRanges], word_d[kMaxRanges];
  uint32_t start_keep, start_all, word_keep;
  __m128i threshold8, threshold16, threshold32;
  bool high8, high16;

  Search() {
    auto fill = [](int count, const uint8_t* lo, const uint8_t* hi, __m128i* vlo, __m128i* vd) {
      for (int r = 0; r < kMaxRanges; ++r) {
        const int q = count > 0 ? (r < count ? r : 0) : 0;
        vlo[r] = _mm_set1_epi8(static_cast<char>(count > 0 ? lo[q] : 0));
        vd[r] = _mm_set1_epi8(static_cast<char>(count > 0 ? hi[q] - lo[q] : 0));
      }
    };
    fill(g_automaton.start_ranges, g_automaton.start_lo, g_automaton.start_hi, start_lo, start_d);
    fill(g_automaton.word_ranges, g_automaton.word_lo, g_automaton.word_hi, word_lo, word_d);
    start_keep = g_automaton.start_ranges > 0 ? 0xFFFF : 0;
    start_all = g_automaton.start_ranges < 0 ? 0xFFFF : 0;
    word_keep = g_automaton.word_ranges > 0 ? 0xFFFF : 0;
    high8 = g_automaton.threshold < 256;
    high16 = g_automaton.threshold <= 0xFFFF;
    threshold8 = _mm_set1_epi8(static_cast<char>(high8 ? g_automaton.threshold - 1 : 0));
    threshold16 = _mm_set1_epi16(static_cast<short>(high16 ? g_automaton.threshold - 1 : 0));
    threshold32 = _mm_set1_epi32(static_cast<int>(g_automaton.threshold - 1));
  }
};

inline uint32_t any_in(__m128i b, const __m128i* lo, const __m128i* d) {
  const __m128i z = _mm_setzero_si128();
  __m128i acc = z;
  for (int r = 0; r < kMaxRanges; ++r)
    acc = _mm_or_si128(acc, _mm_cmpeq_epi8(_mm_subs_epu8(_mm_sub_epi8(b, lo[r]), d[r]), z));
  return static_cast<uint32_t>(_mm_movemask_epi8(acc));
}

template <class Char>
inline uint32_t candidates(const Search& q, const Char* s, uint32_t& carry) {
  __m128i b;
  uint32_t high = 0;
  const __m128i zero = _mm_setzero_si128();
  if constexpr (sizeof(Char) == 1) {
    b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
    if (q.high8)
      high = ~static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_subs_epu8(b, q.threshold8), zero))) & 0xFFFF;
  } else if constexpr (sizeof(Char) == 2) {
    const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
    const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 8));
    b = _mm_packus_epi16(squash16(v0), squash16(v1));
    if (q.high16) {
      const __m128i z0 = _mm_cmpeq_epi16(_mm_subs_epu16(v0, q.threshold16), zero);
      const __m128i z1 = _mm_cmpeq_epi16(_mm_subs_epu16(v1, q.threshold16), zero);
      high = ~static_cast<uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(z0, z1))) & 0xFFFF;
    }
  } else {
    __m128i v[4], z[4];
    for (int j = 0; j < 4; ++j) {
      v[j] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 4 * j));
      z[j] = _mm_cmpgt_epi32(v[j], q.threshold32);
      v[j] = squash32(v[j]);
    }
    b = _mm_packus_epi16(_mm_packs_epi32(v[0], v[1]), _mm_packs_epi32(v[2], v[3]));
    high = static_cast<uint32_t>(
        _mm_movemask_epi8(_mm_packs_epi16(_mm_packs_epi32(z[0], z[1]), _mm_packs_epi32(z[2], z[3]))));
  }
  const uint32_t start = (any_in(b, q.start_lo, q.start_d) & q.start_keep) | q.start_all;
  const uint32_t word = any_in(b, q.word_lo, q.word_d) & q.word_keep;
  const uint32_t cand = (start | high) & ~((word << 1) | carry);
  carry = (word >> 15) & 1u;
  return cand;
}
#endif

// The same for the last, shorter block (or every block without SSE2).
template <class Char>
inline uint32_t candidates_tail(const Char* s, Index len, uint32_t& carry) {
  uint32_t cand = 0, word = 0;
  for (Index j = 0; j < len; ++j) {
    const uint32_t c = s[j];
    if (c < 128) {
      const unsigned k = g_automaton.low[c];
      if (g_automaton.start[k]) cand |= 1u << j;
      if (g_automaton.word[k]) word |= 1u << j;
    } else if (c >= g_automaton.threshold) {
      cand |= 1u << j;
    }
  }
  cand &= ~((word << 1) | carry);
  carry = (word >> (len - 1)) & 1u;
  return cand;
}

// Candidate starts are gathered a block at a time and run in batches: four
// runs side by side, so that the table loads of one run overlap those of the
// others instead of each waiting for the last.  A run from a start does not
// depend on the matches before it (the automaton is a product of the
// patterns' own automata, and every wanted pattern takes part in every run),
// so the runs are made first and the matches taken afterwards, in the order
// of the starts, each pattern from where its last match ended.
constexpr int kLanes = 4;
constexpr int kBatch = 64;

struct Ends {
  unsigned got;                    // the patterns that matched from the start
  Index last[kPatternCount];  // where each one's last match ended
};

struct Batch {
  int count = 0;
  Index start[kBatch + kLanes];
  uint32_t row[kBatch + kLanes];
  Ends ends[kBatch + kLanes];
};

// Notes that the patterns in `m` have a match from the lane's start that ends
// before `pos`; a later end in the same run replaces it (the states keep the
// threads cut so that the last end seen is the one a backtracking run takes).
UQ_NOINLINE void note(Ends& out, unsigned m, Index pos) noexcept {
  out.got |= m;
  for (; m; m &= m - 1) out.last[std::countr_zero(m)] = pos;
}

// One transition of one lane, on the character `at` after its start `q`
// (none at the end of the text when `kChecked`).
template <bool kChecked, class Char>
UQ_ALWAYS_INLINE void step(const Char* s, const Char* end, const uint32_t* table, const Char* q,
                                        size_t at, size_t& row, Ends& out) {
  const size_t k = !kChecked || q + at < end ? class_of(q[at]) : static_cast<size_t>(g_automaton.ncls);
  const uint32_t e = table[row + k];
  if (e > kRowMask) [[unlikely]]
    note(out, e >> kMatchShift, q + at - s);
  row = e & kRowMask;
}

// Runs four starts side by side until every run has ended; a lane whose run
// ended reads the dead state's row, which leads nowhere and matches nothing.
template <bool kChecked, class Char>
inline void run_lanes(const Char* s, const Char* end, const uint32_t* table, Batch& b, int j) {
  size_t r0 = b.row[j], r1 = b.row[j + 1], r2 = b.row[j + 2], r3 = b.row[j + 3];
  const Char *q0 = s + b.start[j], *q1 = s + b.start[j + 1], *q2 = s + b.start[j + 2], *q3 = s + b.start[j + 3];
  for (int l = 0; l < kLanes; ++l) b.ends[j + l].got = 0;
  for (size_t at = 0; (r0 | r1 | r2 | r3) != 0; ++at) {
    step<kChecked>(s, end, table, q0, at, r0, b.ends[j]);
    step<kChecked>(s, end, table, q1, at, r1, b.ends[j + 1]);
    step<kChecked>(s, end, table, q2, at, r2, b.ends[j + 2]);
    step<kChecked>(s, end, table, q3, at, r3, b.ends[j + 3]);
  }
}

// Runs the batch's starts kLanes at a time.  A run is no longer than kMaxRun
// characters, so only a batch that starts that close to the end of the text
// needs the test for its end.
template <class Char>
inline void run_batch(const Char* s, Index n, Batch& b) {
  const uint32_t* table = g_automaton.table.data();
  for (int j = b.count; j % kLanes != 0; ++j) {
    b.start[j] = b.start[b.count - 1];
    b.row[j] = 0;
  }
  const bool near_end = b.start[b.count - 1] > n - kMaxRun;
  for (int j = 0; j < b.count; j += kLanes) {
    if (near_end)
      run_lanes<true>(s, s + n, table, b, j);
    else
      run_lanes<false>(s, s + n, table, b, j);
  }
}

// Runs the batch, then takes its matches in the order of the starts: a
// pattern's match counts when it starts where or after its last one ended.
template <class Char>
inline void flush(const Char* s, Index n, Batch& b, Index* resume,
                  Buffer<Span>* const (&out)[kPatternCount]) {
  if (b.count == 0) return;
  run_batch(s, n, b);
  for (int j = 0; j < b.count; ++j) {
    const Index i = b.start[j];
    unsigned got = b.ends[j].got;
    while (got) {
      const int p = std::countr_zero(got);
      got &= got - 1;
      if (resume[p] > i) continue;
      out[p]->push_back({i, b.ends[j].last[p]});
      resume[p] = b.ends[j].last[p];
    }
  }
  b.count = 0;
}

// Adds the candidate at `i` to the batch, with its start row, when a match
// can begin there: the block test lets through every character from the
// threshold up and knows only the ASCII word characters before a candidate.
template <class Char>
inline void add(const Char* s, Index i, uint32_t start_rows, Batch& b) {
  if (!g_automaton.start[class_of(s[i])]) return;
  const unsigned before = i > 0 ? class_of(s[i - 1]) : static_cast<unsigned>(g_automaton.ncls);
  if (g_automaton.word[before]) return;
  b.start[b.count] = i;
  b.row[b.count] = g_automaton.start_row[start_rows + before];
  ++b.count;
}

}  // namespace

bool build(const Program* const (&programs)[kPatternCount]) {
  if (g_built) return true;
  try {
    g_built = build_all(programs);
  } catch (const std::bad_alloc&) {
    g_built = false;  // a degrading catch: no memory, no automaton (core/cpp_exceptions.hpp lists them)
  }
  if (g_built) {
    fill_wide();
  } else {
    g_automaton = Automaton{};
  }
  return g_built;
}

bool built() noexcept { return g_built; }

template <class Char>
void run(unsigned want, const Char* s, Index n, Buffer<Span>* const (&out)[kPatternCount]) {
  Index resume[kPatternCount] = {};
  uint32_t carry = 0;
  Batch batch;
  const uint32_t rows = want * static_cast<uint32_t>(g_automaton.stride);
  Index b = 0;
#ifdef UQ_DFA_SSE2
  const Search search;
  for (; n - b >= 16; b += 16) {
    for (uint32_t cand = candidates(search, s + b, carry); cand; cand &= cand - 1)
      add(s, b + std::countr_zero(cand), rows, batch);
    if (batch.count > kBatch - 16) flush(s, n, batch, resume, out);
  }
#endif
  for (; b < n; b += 16) {
    for (uint32_t cand = candidates_tail(s + b, n - b < 16 ? n - b : 16, carry); cand; cand &= cand - 1)
      add(s, b + std::countr_zero(cand), rows, batch);
    if (batch.count > kBatch - 16) flush(s, n, batch, resume, out);
  }
  flush(s, n, batch, resume, out);
}

#define UQ_INSTANTIATE(Char) \
  template void run<Char>(unsigned, const Char*, Index, Buffer<Span>* const (&)[kPatternCount]);
UQ_SCAN_EACH_WIDTH(UQ_INSTANTIATE)
#undef UQ_INSTANTIATE

}  // namespace scan::dfa
