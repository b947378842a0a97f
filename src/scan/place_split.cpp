// The split pass: the short token texts found through one transition table,
// the long ones by their first kPrefixLength characters (see
// scan/placement.hpp).
#include <algorithm>
#include <cstdint>
#include <vector>

#include "scan/hash_table.hpp"
#include "scan/placement.hpp"
#include "scan/placement_parts.hpp"

namespace scan::detail {

namespace {

// Whether a[0, len) equals b[0, len); token texts are short, so a loop beats
// a call of memcmp.
template <class Char>
inline bool same_chars(const Char* a, const Char* b, Index len) noexcept {
  for (Index i = 0; i < len; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

// A text's hash, built a character at a time (FNV-1a) and then finished with
// its length, so that the hashes of all prefixes of a text come in one pass.
inline constexpr uint64_t kTextHashStart = 0xcbf29ce484222325ull;
inline uint64_t text_hash_step(uint64_t h, uint32_t c) noexcept {
  return (h ^ c) * 0x100000001b3ull;
}
inline uint64_t text_hash_end(uint64_t h, Index len) noexcept {
  return h + static_cast<uint64_t>(len) * 0x9E3779B97F4A7C15ull;
}
template <class Char>
inline uint64_t text_hash(const Char* a, Index len) noexcept {
  uint64_t h = kTextHashStart;
  for (Index i = 0; i < len; ++i) h = text_hash_step(h, a[i]);
  return text_hash_end(h, len);
}

}  // namespace

// The characters after the prefix of a long text that are kept as packed
// codes for the comparison after a hit.
inline constexpr Index kPackedRestMax = 64 / kPackedCodeBits;

template <class Char>
bool place_substrings_split(const Char* s, Index n, const std::vector<Span>& tokens, const Alphabet& abc,
                            std::vector<Index>& starts, std::vector<int32_t>* ids) {
  if (abc.size() > kPackedMaxCodes) return false;
  const size_t width = abc.size() + 1;

  // Distinct texts, numbered by first appearance; id_start is the start of a
  // token with that text (the text is read from there).  by_hash finds a text
  // by its hash: texts of equal hash take the keys that follow it.
  // The buffers and tables, kept per thread (see placement_parts.hpp).
  struct Prefix {
    int32_t first = -1;
    int32_t count = 0;
    uint64_t lengths = 0;
  };
  struct LongText {
    int32_t len, next;
    uint64_t rest;
  };
  struct Scratch {
    std::vector<LongText> long_texts;
    std::vector<int32_t> token_id, id_len, go, term, fail, emit, next_emit, queue, same_prefix, prefix_of;
    std::vector<Index> id_start;
    std::vector<Prefix> prefixes;
    std::vector<uint32_t> walk;
    std::vector<Occurrence> occ;
    HashTable<uint64_t> by_hash, by_prefix, long_by_hash;
  };
  thread_local Scratch sc;
  TrimOnExit done{[] {
    for (auto* v : {&sc.token_id, &sc.id_len, &sc.go, &sc.term, &sc.fail, &sc.emit, &sc.next_emit, &sc.queue,
                    &sc.same_prefix, &sc.prefix_of})
      trim_scratch(*v);
    trim_scratch(sc.long_texts), trim_scratch(sc.id_start), trim_scratch(sc.prefixes), trim_scratch(sc.walk), trim_scratch(sc.occ);
    for (auto* t : {&sc.by_hash, &sc.by_prefix, &sc.long_by_hash}) t->trim(kKeepScratchBytes);
  }};
  std::vector<int32_t>& token_id = sc.token_id;
  token_id.resize(tokens.size());
  std::vector<int32_t>& id_len = sc.id_len;
  id_len.clear();
  std::vector<Index>& id_start = sc.id_start;
  id_start.clear();
  HashTable<uint64_t>& by_hash = sc.by_hash;
  by_hash.reset(tokens.size());
  for (size_t k = 0; k < tokens.size(); ++k) {
    const Index a = tokens[k].start, len = tokens[k].end - a;
    const uint64_t h = text_hash(s + a, len);
    int32_t id = -1;
    for (uint64_t key = h;; ++key) {
      if (key - h > kMaxEqualHashes) return false;
      const size_t sl = by_hash.slot(key);
      const int32_t found = by_hash.val(sl);
      if (found < 0) {
        id = static_cast<int32_t>(id_len.size());
        by_hash.set(sl, key, id);
        id_len.push_back(static_cast<int32_t>(len));
        id_start.push_back(a);
        break;
      }
      if (id_len[found] == len && same_chars(s + a, s + id_start[found], len)) {
        id = found;
        break;
      }
    }
    token_id[k] = id;
  }
  const size_t distinct = id_len.size();

  // The short texts: a trie whose rows of `width` transitions (code 0, the
  // characters in no token, among them) become those of the automaton.
  size_t short_chars = 1, long_count = 0;
  for (size_t d = 0; d < distinct; ++d) {
    if (id_len[d] < kPrefixLength)
      short_chars += static_cast<size_t>(id_len[d]);
    else if (id_len[d] > kPrefixLength + kLongMaxExtra)
      return false;
    else
      ++long_count;
  }
  // The limit is on the nodes made: texts that share their prefixes (numbers of
  // a few digits, say) make far fewer nodes than they have characters.
  const size_t max_nodes = kTableMaxEntries / width;
  std::vector<int32_t>& go = sc.go;
  go.assign(width, -1);
  std::vector<int32_t>& term = sc.term;
  term.assign(1, -1);
  go.reserve(std::min(short_chars, max_nodes) * width);
  term.reserve(std::min(short_chars, max_nodes));
  for (size_t d = 0; d < distinct; ++d) {
    if (id_len[d] >= kPrefixLength) continue;
    size_t v = 0;
    for (Index i = id_start[d]; i < id_start[d] + id_len[d]; ++i) {
      const uint32_t code = abc.code(s[i]);
      int32_t nx = go[v * width + code];
      if (nx < 0) {
        if (term.size() >= max_nodes) return false;
        nx = static_cast<int32_t>(term.size());
        go[v * width + code] = nx;
        term.push_back(-1);
        go.resize(go.size() + width, -1);
      }
      v = static_cast<size_t>(nx);
    }
    term[v] = static_cast<int32_t>(d);
  }
  // Breadth first, so that a node's failure node has its row complete: a
  // missing transition takes the failure node's.  emit[v] is the deepest node
  // on v's failure chain (v itself included) that ends a text, or 0.
  const size_t nodes = term.size();
  std::vector<int32_t>&fail = sc.fail, &emit = sc.emit, &next_emit = sc.next_emit;
  fail.assign(nodes, 0), emit.assign(nodes, 0), next_emit.assign(nodes, 0);
  {
    std::vector<int32_t>& queue = sc.queue;
    queue.clear();
    queue.reserve(nodes);
    for (size_t c = 0; c < width; ++c) {
      int32_t& to = go[c];
      if (to < 0) {
        to = 0;
      } else {
        queue.push_back(to);
      }
    }
    for (size_t head = 0; head < queue.size(); ++head) {
      const size_t v = static_cast<size_t>(queue[head]);
      const size_t f = static_cast<size_t>(fail[v]);
      emit[v] = term[v] >= 0 ? static_cast<int32_t>(v) : emit[f];
      next_emit[v] = emit[f];
      for (size_t c = 0; c < width; ++c) {
        int32_t& to = go[v * width + c];
        if (to < 0) {
          to = go[f * width + c];
        } else {
          fail[static_cast<size_t>(to)] = go[f * width + c];
          queue.push_back(to);
        }
      }
    }
  }

  // The long texts' prefixes, by the packed codes of their first
  // kPrefixLength characters.  For each prefix: its texts (linked through
  // same_prefix), how many, and their lengths (bit j for kPrefixLength + j
  // characters).  long_by_hash finds the texts of the prefixes that have more
  // than kPrefixListMax by their hash, texts of equal hash under the keys that
  // follow it.  Once all are counted, by_prefix holds for a prefix of few
  // texts twice its first text, for one of many twice its number plus one, so
  // that a hit reads no more than the table before it compares.
  constexpr uint64_t kKeyMask = (uint64_t{1} << (kPackedCodeBits * kPrefixLength)) - 1;
  HashTable<uint64_t>& by_prefix = sc.by_prefix;
  by_prefix.reset(long_count, true);
  std::vector<Prefix>& prefixes = sc.prefixes;
  prefixes.clear();
  std::vector<int32_t>&same_prefix = sc.same_prefix, &prefix_of = sc.prefix_of;
  same_prefix.assign(distinct, -1), prefix_of.assign(distinct, -1);
  // What a hit on a prefix of few texts reads of each, in one place: its
  // length, the next text of the prefix, and the codes after the prefix where
  // they fit one word (so that the hit compares them with no read of the text
  // where that text was found).
  std::vector<LongText>& long_texts = sc.long_texts;
  long_texts.resize(distinct);
  for (size_t d = 0; d < distinct; ++d) {
    if (id_len[d] < kPrefixLength) continue;
    uint64_t key = 0;
    for (Index i = id_start[d]; i < id_start[d] + kPrefixLength; ++i) key = (key << kPackedCodeBits) | abc.code(s[i]);
    const size_t sl = by_prefix.slot(key);
    if (by_prefix.val(sl) < 0) {
      by_prefix.set(sl, key, static_cast<int32_t>(prefixes.size()));
      prefixes.emplace_back();
    }
    prefix_of[d] = by_prefix.val(sl);
    Prefix& pre = prefixes[static_cast<size_t>(prefix_of[d])];
    same_prefix[d] = pre.first;
    pre.first = static_cast<int32_t>(d);
    ++pre.count;
    pre.lengths |= uint64_t{1} << (id_len[d] - kPrefixLength);
    LongText& lt = long_texts[d];
    lt.len = id_len[d];
    lt.next = same_prefix[d];
    lt.rest = 0;
    if (id_len[d] - kPrefixLength <= kPackedRestMax)
      for (Index i = id_start[d] + kPrefixLength; i < id_start[d] + id_len[d]; ++i)
        lt.rest = (lt.rest << kPackedCodeBits) | abc.code(s[i]);
  }
  size_t hashed = 0;
  for (const Prefix& pre : prefixes) hashed += pre.count > kPrefixListMax ? static_cast<size_t>(pre.count) : 0;
  HashTable<uint64_t>& long_by_hash = sc.long_by_hash;
  long_by_hash.reset(hashed, true);
  for (size_t d = 0; d < distinct && hashed > 0; ++d) {
    if (prefix_of[d] < 0 || prefixes[static_cast<size_t>(prefix_of[d])].count <= kPrefixListMax) continue;
    for (uint64_t at = text_hash(s + id_start[d], id_len[d]);; ++at) {
      const size_t sl = long_by_hash.slot(at);
      if (long_by_hash.val(sl) < 0) {
        long_by_hash.set(sl, at, static_cast<int32_t>(d));
        break;
      }
    }
  }
  if (distinct > static_cast<size_t>(INT32_MAX / 2)) return false;
  by_prefix.remap([&](int32_t p) {
    const Prefix& pre = prefixes[static_cast<size_t>(p)];
    return pre.count <= kPrefixListMax ? 2 * pre.first : 2 * p + 1;
  });

  // The walk reads one entry a character: each entry is the row offset of the
  // next node, with kEmits set where that node's emit is not 0.
  constexpr uint32_t kEmits = uint32_t{1} << 31;
  std::vector<uint32_t>& walk = sc.walk;
  walk.resize(go.size());
  for (size_t e = 0; e < go.size(); ++e) {
    const size_t to = static_cast<size_t>(go[e]);
    walk[e] = static_cast<uint32_t>(to * width) | (emit[to] > 0 ? kEmits : 0);
  }
  std::vector<Occurrence>& occ = sc.occ;
  occ.clear();
  occ.reserve(tokens.size() * 2);
  Index budget = kHitBudgetPerChar * n + kHitBudgetPerToken * static_cast<Index>(tokens.size());
  uint32_t row = 0;
  uint64_t key = 0;
  Index run = 0;  // characters since the last one of code 0
  for (Index i = 0; i < n; ++i) {
    const uint32_t code = abc.code(s[i]);
    if (code == 0) {  // every node goes back to the root, which ends no text
      row = 0;
      run = 0;
      continue;
    }
    const uint32_t entry = walk[row + code];
    row = entry & ~kEmits;
    if (entry & kEmits) {
      for (int32_t v = emit[row / width]; v > 0; v = next_emit[v]) {
        const int32_t d = term[v];
        occ.push_back({d, static_cast<int32_t>(i + 1 - id_len[d])});
      }
    }
    key = ((key << kPackedCodeBits) | code) & kKeyMask;
    if (++run < kPrefixLength || long_count == 0) continue;
    const int32_t hit = by_prefix.find(key);
    if (hit < 0) continue;
    // Some long text begins with the last kPrefixLength characters.
    const Index q = i + 1 - kPrefixLength;
    if (!(hit & 1)) {
      // The codes of up to kPackedRestMax characters after the prefix, as far
      // as the run of token characters goes.
      uint64_t after = 0;
      Index known = 0;
      for (Index j = i + 1; j < n && known < kPackedRestMax; ++j, ++known) {
        const uint32_t c = abc.code(s[j]);
        if (c == 0) break;
        after = (after << kPackedCodeBits) | c;
      }
      for (int32_t d = hit >> 1; d >= 0;) {
        const LongText& lt = long_texts[d];
        const Index extra = lt.len - kPrefixLength;
        const bool found = extra <= kPackedRestMax
                               ? extra <= known && after >> (kPackedCodeBits * (known - extra)) == lt.rest
                               : q + lt.len <= n && same_chars(s + i + 1, s + id_start[d] + kPrefixLength, extra);
        if (found)
          occ.push_back({d, static_cast<int32_t>(q)});
        else
          budget -= extra + 1;
        d = lt.next;
      }
    } else {
      // Hash the text from the hit on and, at each length that a text of the
      // prefix has, look the hash up among the long texts.
      uint64_t lengths = prefixes[static_cast<size_t>(hit >> 1)].lengths;
      uint64_t h = kTextHashStart;
      for (Index j = q; j <= i; ++j) h = text_hash_step(h, s[j]);
      for (Index len = kPrefixLength; lengths != 0 && q + len <= n; ++len, lengths >>= 1) {
        if (len > kPrefixLength) h = text_hash_step(h, s[q + len - 1]);
        --budget;
        if (!(lengths & 1)) continue;
        const uint64_t at = text_hash_end(h, len);
        for (uint64_t key_of = at;; ++key_of) {
          const int32_t d = long_by_hash.find(key_of);
          if (d < 0) break;
          if (id_len[d] == len && same_chars(s + q, s + id_start[d], len)) {
            occ.push_back({d, static_cast<int32_t>(q)});
            break;
          }
          budget -= len;
        }
      }
    }
    if (budget < 0) return false;
  }
  if (ids != nullptr) *ids = token_id;
  place_occurrences(n, tokens.size(), token_id, id_len, occ, starts);
  return true;
}

#define UQ_INSTANTIATE(Char) \
  template bool place_substrings_split<Char>(const Char*, Index, const std::vector<Span>&, const Alphabet&, \
                                            std::vector<Index>&, std::vector<int32_t>*);
UQ_SCAN_EACH_WIDTH(UQ_INSTANTIATE)
#undef UQ_INSTANTIATE

}  // namespace scan::detail
