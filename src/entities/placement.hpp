// Token placement: for each collected token, in collection order, the lowest
// offset at which its text occurs in the working copy of the text where every
// token placed before is overwritten by '*'; placing a token masks that
// occurrence.  Offsets stay those of the original text.
//
// There are two contracts, with one implementation each.
//
// place_substrings() serves tokens that are non-empty substrings of the text
// without '*' (what the five patterns yield).  Masking then only removes
// occurrences: an occurrence in the working copy is exactly an occurrence in
// the original text none of whose characters is masked, and once an
// occurrence is masked it stays so.  A short text with few tokens is searched
// directly, token by token, over the unmasked characters.  Otherwise all
// occurrences of all distinct token texts are found in one pass over the text
// and each distinct text walks its own sorted occurrence list with a cursor
// that never goes back.  The pass finds the short texts with a transition
// table (a deterministic Aho-Corasick automaton, small because the texts are)
// and the long ones by their first kPrefixLength characters, looked up at
// every offset and then compared one by one (or, for a prefix of many texts,
// hashed at each of their lengths); where that cannot serve (too many
// distinct characters to pack, a table too large, a text too long, or the
// work after prefix hits piling up), one Aho-Corasick automaton of all the
// texts does.  Each is linear in the text plus the occurrences and the token
// lengths (the prefix lookup within its bound on the work after hits).
//
// place_general() is exact for any token strings (empty ones, ones with '*',
// ones that are not in the text): it masks a private copy and searches it
// once per token, each token text without '*' from where the previous search
// for the same text ended.
//
// Neither touches Python objects; both may run without the GIL.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/host_hash.hpp"
#include "entities/matcher.hpp"

namespace entities::placement {

using matcher::Span;

namespace detail {

// Child edges of the trie: one open-addressing table keyed by
// node * alphabet + code, grown as nodes are added.
template <class Key>
class EdgeTable {
 public:
  EdgeTable() { rehash(1024); }
  int32_t find(Key key) const noexcept {
    for (size_t h = hash(key);; h = (h + 1) & mask_) {
      const Slot& sl = slots_[h];
      if (sl.key == key) return sl.val;
      if (sl.key == kEmpty) return -1;
    }
  }
  void insert(Key key, int32_t child) {
    if (2 * (size_ + 1) > slots_.size()) rehash(slots_.size() * 2);
    put(key, child);
    ++size_;
  }

 private:
  struct Slot {
    Key key;
    int32_t val;
  };
  static constexpr Key kEmpty = static_cast<Key>(~Key{0});
  // The keys follow the token texts, which the host chooses: the slot is
  // keyed by the process's secret.
  size_t hash(Key key) const noexcept { return core::host_hash::slot(static_cast<uint64_t>(key), shift_); }
  void put(Key key, int32_t val) noexcept {
    size_t h = hash(key);
    while (slots_[h].key != kEmpty) h = (h + 1) & mask_;
    slots_[h] = {key, val};
  }
  void rehash(size_t cap) {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(cap, Slot{kEmpty, -1});
    mask_ = cap - 1;
    shift_ = 64;
    for (size_t c = cap; c > 1; c >>= 1) --shift_;
    for (const Slot& sl : old)
      if (sl.key != kEmpty) put(sl.key, sl.val);
  }
  std::vector<Slot> slots_;
  size_t mask_ = 0, size_ = 0;
  int shift_ = 64;
};

// The characters that occur in tokens, numbered from 1; 0 for all others
// (no occurrence of any token can contain such a character).
class Alphabet {
 public:
  uint32_t code(uint32_t c) const noexcept {
    if (c < 256) return low_[c];
    if (high_.empty()) return 0;
    auto it = std::lower_bound(high_.begin(), high_.end(), std::pair<uint32_t, uint32_t>{c, 0});
    return it != high_.end() && it->first == c ? it->second : 0;
  }
  template <class Char>
  void build(const Char* s, const std::vector<Span>& tokens) {
    std::fill(std::begin(low_), std::end(low_), 0u);
    std::vector<uint32_t> high;
    for (const Span& t : tokens)
      for (Py_ssize_t i = t.start; i < t.end; ++i) {
        const uint32_t c = s[i];
        if (c < 256) {
          if (!low_[c]) low_[c] = ++size_;
        } else {
          high.push_back(c);
        }
      }
    std::sort(high.begin(), high.end());
    high.erase(std::unique(high.begin(), high.end()), high.end());
    for (uint32_t c : high) high_.push_back({c, ++size_});
  }
  uint32_t size() const noexcept { return size_; }

 private:
  uint32_t low_[256];
  std::vector<std::pair<uint32_t, uint32_t>> high_;
  uint32_t size_ = 0;
};

// Alphabets up to this size (with the code for all other characters) keep the
// children of a branching node in a row of its own rather than the edge table.
inline constexpr uint32_t kRowMaxWidth = 64;

// One trie node.  The first two children sit in the node itself (most nodes
// lie on the path of one token and have one child; a token's nodes are made
// one after another, so walking it reads memory in order); further children
// go to the shared edge table.
struct TrieNode {
  int32_t fail = 0;
  int32_t out = -1;   // nearest proper suffix node that ends a token
  int32_t term = -1;  // distinct token id when a token ends here
  int32_t depth = 0;
  uint32_t code[2] = {0, 0};
  int32_t next[2] = {-1, -1};
};

// One occurrence of a distinct token text in the text.
struct Occurrence {
  int32_t id;
  Py_ssize_t start;
};

// The placement proper, from every occurrence of every distinct text (listed
// in text order for each text): the occurrences grouped by text, then the
// tokens in collection order, each taking the first occurrence after its
// text's cursor none of whose characters is masked, the masked characters
// kept as a bitmap.
inline void place_occurrences(Py_ssize_t n, size_t token_count, const std::vector<int32_t>& token_id,
                              const std::vector<int32_t>& id_len, const std::vector<Occurrence>& occ,
                              std::vector<Py_ssize_t>& starts) {
  const size_t distinct = id_len.size();
  std::vector<size_t> first(distinct + 1, 0);
  for (const Occurrence& o : occ) ++first[static_cast<size_t>(o.id) + 1];
  for (size_t d = 1; d <= distinct; ++d) first[d] += first[d - 1];
  std::vector<Py_ssize_t> pos(occ.size());
  {
    std::vector<size_t> fill(first.begin(), first.end() - 1);
    for (const Occurrence& o : occ) pos[fill[o.id]++] = o.start;
  }
  std::vector<uint64_t> masked(static_cast<size_t>(n) / 64 + 1, 0);
  auto any_masked = [&](Py_ssize_t a, Py_ssize_t b) {
    for (Py_ssize_t i = a; i < b;) {
      const uint64_t w = masked[static_cast<size_t>(i) >> 6] >> (i & 63);
      const Py_ssize_t take = std::min<Py_ssize_t>(64 - (i & 63), b - i);
      const uint64_t m = take == 64 ? ~uint64_t{0} : (uint64_t{1} << take) - 1;
      if (w & m) return true;
      i += take;
    }
    return false;
  };
  auto mask = [&](Py_ssize_t a, Py_ssize_t b) {
    for (Py_ssize_t i = a; i < b; ++i) masked[static_cast<size_t>(i) >> 6] |= uint64_t{1} << (i & 63);
  };
  std::vector<size_t> cursor(first.begin(), first.end() - 1);
  for (size_t k = 0; k < token_count; ++k) {
    const int32_t id = token_id[k];
    const Py_ssize_t len = id_len[id];
    size_t& cur = cursor[id];
    const size_t stop = first[static_cast<size_t>(id) + 1];
    while (cur < stop) {
      const Py_ssize_t p = pos[cur++];
      if (any_masked(p, p + len)) continue;
      mask(p, p + len);
      starts[k] = p;
      break;
    }
  }
}

template <class Key, class Char>
void place_substrings_automaton(const Char* s, Py_ssize_t n, const std::vector<Span>& tokens, const Alphabet& abc,
                           std::vector<Py_ssize_t>& starts, std::vector<int32_t>* ids) {
  const Key width = static_cast<Key>(abc.size()) + 1;
  EdgeTable<Key> edges;
  std::vector<int32_t> root(width, -1);  // children of the root, by code
  size_t total = 1;
  for (const Span& tk : tokens) total += static_cast<size_t>(tk.end - tk.start);
  std::vector<TrieNode> t(1);
  std::vector<int32_t> parent{-1};
  std::vector<uint32_t> via{0};     // code of the edge from the parent
  // Children beyond the two in the node: for a small alphabet in a row of
  // the node's own (one read, and the rows of the few branching nodes near
  // the root stay in the cache), otherwise in the shared edge table.
  const bool dense = width <= kRowMaxWidth;
  std::vector<int32_t> row_of{-1};  // the node's row in `rows`, or -1
  std::vector<int32_t> rows;
  std::vector<uint8_t> more{0};     // children in the edge table
  t.reserve(total);
  auto child = [&](int32_t node, uint32_t code) -> int32_t {
    if (node == 0) return root[code];
    const TrieNode& nd = t[node];
    if (nd.code[0] == code) return nd.next[0];
    if (nd.code[1] == code) return nd.next[1];
    if (dense) {
      const int32_t r = row_of[node];
      return r < 0 ? -1 : rows[static_cast<size_t>(r) * width + code];
    }
    return more[node] ? edges.find(static_cast<Key>(node) * width + code) : -1;
  };
  auto add_child = [&](int32_t node, uint32_t code, int32_t nx) {
    if (node == 0) {
      root[code] = nx;
      return;
    }
    TrieNode& nd = t[node];
    for (int j = 0; j < 2; ++j)
      if (nd.code[j] == 0) {
        nd.code[j] = code;
        nd.next[j] = nx;
        return;
      }
    if (dense) {
      if (row_of[node] < 0) {
        row_of[node] = static_cast<int32_t>(rows.size() / width);
        rows.resize(rows.size() + width, -1);
      }
      rows[static_cast<size_t>(row_of[node]) * width + code] = nx;
      return;
    }
    more[node] = 1;
    edges.insert(static_cast<Key>(node) * width + code, nx);
  };

  // Trie of the distinct token texts.  Node 0 is the root.
  std::vector<int32_t> token_id(tokens.size());
  std::vector<int32_t> id_len;
  for (size_t k = 0; k < tokens.size(); ++k) {
    int32_t v = 0;
    for (Py_ssize_t i = tokens[k].start; i < tokens[k].end; ++i) {
      const uint32_t code = abc.code(s[i]);
      int32_t nx = child(v, code);
      if (nx < 0) {
        nx = static_cast<int32_t>(t.size());
        TrieNode nd;
        nd.depth = t[v].depth + 1;
        t.push_back(nd);
        parent.push_back(v);
        via.push_back(code);
        more.push_back(0);
        row_of.push_back(-1);
        add_child(v, code, nx);
      }
      v = nx;
    }
    if (t[v].term < 0) {
      t[v].term = static_cast<int32_t>(id_len.size());
      id_len.push_back(t[v].depth);
    }
    token_id[k] = t[v].term;
  }
  if (ids != nullptr) *ids = token_id;

  // Failure links and output links, in order of depth.
  const size_t nodes = t.size();
  {
    int32_t max_depth = 0;
    for (const TrieNode& nd : t) max_depth = std::max(max_depth, nd.depth);
    std::vector<int32_t> count(static_cast<size_t>(max_depth) + 2, 0), order(nodes);
    for (const TrieNode& nd : t) ++count[nd.depth + 1];
    for (size_t d = 1; d < count.size(); ++d) count[d] += count[d - 1];
    for (size_t v = 0; v < nodes; ++v) order[count[t[v].depth]++] = static_cast<int32_t>(v);
    for (size_t j = 1; j < nodes; ++j) {
      const int32_t v = order[j];
      const int32_t u = parent[v];
      int32_t f = 0;
      if (u != 0) {
        f = t[u].fail;
        for (;;) {
          const int32_t nx = child(f, via[v]);
          if (nx >= 0) {
            f = nx;
            break;
          }
          if (f == 0) break;
          f = t[f].fail;
        }
      }
      t[v].fail = f;
      t[v].out = t[f].term >= 0 ? f : t[f].out;
    }
  }

  // All occurrences (in text order for each distinct text).
  std::vector<Occurrence> occ;
  occ.reserve(tokens.size() * 2);
  int32_t state = 0;
  for (Py_ssize_t i = 0; i < n; ++i) {
    const uint32_t code = abc.code(s[i]);
    if (code == 0) {
      state = 0;
      continue;
    }
    for (;;) {
      const int32_t nx = child(state, code);
      if (nx >= 0) {
        state = nx;
        break;
      }
      if (state == 0) break;
      state = t[state].fail;
    }
    for (int32_t v = t[state].term >= 0 ? state : t[state].out; v > 0; v = t[v].out)
      occ.push_back({t[v].term, i + 1 - t[v].depth});
  }
  place_occurrences(n, tokens.size(), token_id, id_len, occ, starts);
}

// The automaton of all the texts, with edge keys node * (alphabet + 1) + code
// of 32 bits where they fit (in all usual cases).
template <class Char>
void place_by_automaton(const Char* s, Py_ssize_t n, const std::vector<Span>& tokens, const Alphabet& abc,
                        std::vector<Py_ssize_t>& starts, std::vector<int32_t>* ids) {
  uint64_t total = 1;
  for (const Span& t : tokens) total += static_cast<uint64_t>(t.end - t.start);
  if (total * (static_cast<uint64_t>(abc.size()) + 1) < 0xFFFFFFFFull)
    place_substrings_automaton<uint32_t>(s, n, tokens, abc, starts, ids);
  else
    place_substrings_automaton<uint64_t>(s, n, tokens, abc, starts, ids);
}

// Texts of at least this many characters are found by their prefix of this
// length; shorter ones by the transition table.
inline constexpr Py_ssize_t kPrefixLength = 8;
// Character codes packed into a prefix key: 6 bits each, so at most 63 codes.
inline constexpr uint32_t kPackedCodeBits = 6;
inline constexpr uint32_t kPackedMaxCodes = (1u << kPackedCodeBits) - 1;
static_assert(kPackedCodeBits * kPrefixLength < 64, "a prefix key must fit 64 bits");
// The transition table of the short texts holds at most this many entries
// (nodes times codes, 4 bytes each).
inline constexpr size_t kTableMaxEntries = size_t{1} << 21;
// Long texts are at most this much longer than kPrefixLength (their lengths
// after a prefix are kept as the bits of one word).
inline constexpr Py_ssize_t kLongMaxExtra = 63;
// Work after prefix hits (characters hashed, lookups, characters compared
// that were not an occurrence) allowed per character of the text and per
// token.
inline constexpr Py_ssize_t kHitBudgetPerChar = 16;
inline constexpr Py_ssize_t kHitBudgetPerToken = 64;
// Different texts of one hash that a text may meet before the split pass
// gives way to the automaton.
inline constexpr uint64_t kMaxEqualHashes = 64;
// Up to this many long texts of one prefix are compared one by one after a
// hit; beyond, the text after the hit is hashed and looked up at each length.
inline constexpr int32_t kPrefixListMax = 8;

// Whether a[0, len) equals b[0, len); token texts are short, so a loop beats
// a call of memcmp.
template <class Char>
inline bool same_chars(const Char* a, const Char* b, Py_ssize_t len) noexcept {
  for (Py_ssize_t i = 0; i < len; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

// A text's hash, built a character at a time (FNV-1a) and then finished with
// its length, so that the hashes of all prefixes of a text come in one pass.
inline constexpr uint64_t kTextHashStart = 0xcbf29ce484222325ull;
inline uint64_t text_hash_step(uint64_t h, uint32_t c) noexcept {
  return (h ^ c) * 0x100000001b3ull;
}
inline uint64_t text_hash_end(uint64_t h, Py_ssize_t len) noexcept {
  return h + static_cast<uint64_t>(len) * 0x9E3779B97F4A7C15ull;
}
template <class Char>
inline uint64_t text_hash(const Char* a, Py_ssize_t len) noexcept {
  uint64_t h = kTextHashStart;
  for (Py_ssize_t i = 0; i < len; ++i) h = text_hash_step(h, a[i]);
  return text_hash_end(h, len);
}

// Open addressing from 64-bit keys to a value, sized for `count` keys (at
// most half full), the slots keyed by the process's secret (the keys follow
// the token texts, which the host chooses).  find() reads a bitmap of the keys' hashes first (32 bits a
// key), so that most absent keys cost one read of it; a table made without
// it is only asked through slot().
class KeyTable {
 public:
  KeyTable(size_t count, bool with_filter) {
    size_t cap = 16;
    while (cap < 2 * count) cap *= 2;
    slots_.assign(cap, Slot{0, -1});
    mask_ = cap - 1;
    filter_.assign(with_filter ? std::max<size_t>(cap / 4, 64) : 1, 0);
    filter_mask_ = filter_.size() * 64 - 1;
  }
  // The slot of `key`: val(slot) < 0 when the key is absent.
  size_t slot(uint64_t key) const noexcept {
    size_t h = static_cast<size_t>(core::host_hash::mix(key)) & mask_;
    while (slots_[h].val >= 0 && slots_[h].key != key) h = (h + 1) & mask_;
    return h;
  }
  int32_t val(size_t slot) const noexcept { return slots_[slot].val; }
  // Every value v of the table becomes f(v), which must not be negative.
  template <class F>
  void remap(F f) {
    for (Slot& sl : slots_)
      if (sl.val >= 0) sl.val = f(sl.val);
  }
  void set(size_t slot, uint64_t key, int32_t v) noexcept {
    slots_[slot] = {key, v};
    const uint64_t bit = (core::host_hash::mix(key) >> 20) & filter_mask_;
    filter_[bit >> 6] |= uint64_t{1} << (bit & 63);
  }
  // The value of `key`, or -1.
  int32_t find(uint64_t key) const noexcept {
    const uint64_t m = core::host_hash::mix(key);
    const uint64_t bit = (m >> 20) & filter_mask_;
    if (!((filter_[bit >> 6] >> (bit & 63)) & 1)) return -1;
    for (size_t h = static_cast<size_t>(m) & mask_;; h = (h + 1) & mask_) {
      if (slots_[h].val < 0 || slots_[h].key == key) return slots_[h].val;
    }
  }

 private:
  struct Slot {
    uint64_t key;
    int32_t val;
  };
  std::vector<Slot> slots_;
  size_t mask_ = 0;
  std::vector<uint64_t> filter_;
  uint64_t filter_mask_ = 0;
};

// The split pass (see the top of this file).  False, having written nothing,
// where it cannot serve; the caller then uses place_substrings_automaton.
template <class Char>
bool place_substrings_split(const Char* s, Py_ssize_t n, const std::vector<Span>& tokens, const Alphabet& abc,
                            std::vector<Py_ssize_t>& starts, std::vector<int32_t>* ids) {
  if (abc.size() > kPackedMaxCodes) return false;
  const size_t width = abc.size() + 1;

  // Distinct texts, numbered by first appearance; id_start is the start of a
  // token with that text (the text is read from there).  by_hash finds a text
  // by its hash: texts of equal hash take the keys that follow it.
  std::vector<int32_t> token_id(tokens.size());
  std::vector<int32_t> id_len;
  std::vector<Py_ssize_t> id_start;
  KeyTable by_hash(tokens.size(), false);
  for (size_t k = 0; k < tokens.size(); ++k) {
    const Py_ssize_t a = tokens[k].start, len = tokens[k].end - a;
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
  if (short_chars > kTableMaxEntries / width) return false;
  std::vector<int32_t> go(width, -1);
  std::vector<int32_t> term{-1};
  go.reserve(short_chars * width);
  term.reserve(short_chars);
  for (size_t d = 0; d < distinct; ++d) {
    if (id_len[d] >= kPrefixLength) continue;
    size_t v = 0;
    for (Py_ssize_t i = id_start[d]; i < id_start[d] + id_len[d]; ++i) {
      const uint32_t code = abc.code(s[i]);
      int32_t nx = go[v * width + code];
      if (nx < 0) {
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
  std::vector<int32_t> fail(nodes, 0), emit(nodes, 0), next_emit(nodes, 0);
  {
    std::vector<int32_t> queue;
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
  struct Prefix {
    int32_t first = -1;
    int32_t count = 0;
    uint64_t lengths = 0;
  };
  constexpr uint64_t kKeyMask = (uint64_t{1} << (kPackedCodeBits * kPrefixLength)) - 1;
  KeyTable by_prefix(long_count, true);
  std::vector<Prefix> prefixes;
  std::vector<int32_t> same_prefix(distinct, -1);
  std::vector<int32_t> prefix_of(distinct, -1);
  for (size_t d = 0; d < distinct; ++d) {
    if (id_len[d] < kPrefixLength) continue;
    uint64_t key = 0;
    for (Py_ssize_t i = id_start[d]; i < id_start[d] + kPrefixLength; ++i) key = (key << kPackedCodeBits) | abc.code(s[i]);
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
  }
  size_t hashed = 0;
  for (const Prefix& pre : prefixes) hashed += pre.count > kPrefixListMax ? static_cast<size_t>(pre.count) : 0;
  KeyTable long_by_hash(hashed, true);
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
  std::vector<uint32_t> walk(go.size());
  for (size_t e = 0; e < go.size(); ++e) {
    const size_t to = static_cast<size_t>(go[e]);
    walk[e] = static_cast<uint32_t>(to * width) | (emit[to] > 0 ? kEmits : 0);
  }
  std::vector<Occurrence> occ;
  occ.reserve(tokens.size() * 2);
  Py_ssize_t budget = kHitBudgetPerChar * n + kHitBudgetPerToken * static_cast<Py_ssize_t>(tokens.size());
  uint32_t row = 0;
  uint64_t key = 0;
  Py_ssize_t run = 0;  // characters since the last one of code 0
  for (Py_ssize_t i = 0; i < n; ++i) {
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
        occ.push_back({d, i + 1 - id_len[d]});
      }
    }
    key = ((key << kPackedCodeBits) | code) & kKeyMask;
    if (++run < kPrefixLength || long_count == 0) continue;
    const int32_t hit = by_prefix.find(key);
    if (hit < 0) continue;
    // Some long text begins with the last kPrefixLength characters.
    const Py_ssize_t q = i + 1 - kPrefixLength;
    if (!(hit & 1)) {
      for (int32_t d = hit >> 1; d >= 0; d = same_prefix[d]) {
        const Py_ssize_t len = id_len[d];
        if (q + len <= n && same_chars(s + i + 1, s + id_start[d] + kPrefixLength, len - kPrefixLength))
          occ.push_back({d, q});
        else
          budget -= len - kPrefixLength + 1;
      }
    } else {
      // Hash the text from the hit on and, at each length that a text of the
      // prefix has, look the hash up among the long texts.
      uint64_t lengths = prefixes[static_cast<size_t>(hit >> 1)].lengths;
      uint64_t h = kTextHashStart;
      for (Py_ssize_t j = q; j <= i; ++j) h = text_hash_step(h, s[j]);
      for (Py_ssize_t len = kPrefixLength; lengths != 0 && q + len <= n; ++len, lengths >>= 1) {
        if (len > kPrefixLength) h = text_hash_step(h, s[q + len - 1]);
        --budget;
        if (!(lengths & 1)) continue;
        const uint64_t at = text_hash_end(h, len);
        for (uint64_t key_of = at;; ++key_of) {
          const int32_t d = long_by_hash.find(key_of);
          if (d < 0) break;
          if (id_len[d] == len && same_chars(s + q, s + id_start[d], len)) {
            occ.push_back({d, q});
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

// The direct search of place_substrings: each token's text compared at every
// offset over the unmasked characters, the masked ones in a small array.
template <class Char>
void place_substrings_direct(const Char* s, Py_ssize_t n, const std::vector<Span>& tokens,
                             std::vector<Py_ssize_t>& starts);

}  // namespace detail

// Up to this text length and token count, place_substrings searches directly:
// building the automaton would cost more than it saves.
inline constexpr Py_ssize_t kDirectMaxText = 2048;
inline constexpr size_t kDirectMaxTokens = 24;

inline constexpr bool places_directly(Py_ssize_t n, size_t tokens) noexcept {
  return n <= kDirectMaxText && tokens <= kDirectMaxTokens;
}

namespace detail {

template <class Char>
void place_substrings_direct(const Char* s, Py_ssize_t n, const std::vector<Span>& tokens,
                             std::vector<Py_ssize_t>& starts) {
  uint8_t masked[kDirectMaxText];
  std::fill(masked, masked + n, uint8_t{0});
  for (size_t k = 0; k < tokens.size(); ++k) {
    const Char* tok = s + tokens[k].start;
    const Py_ssize_t len = tokens[k].end - tokens[k].start;
    // The token's own span is an occurrence of its text: while none of it is
    // masked, the first unmasked occurrence lies at or before it, and the
    // search ends there.
    const bool own_free = std::find(masked + tokens[k].start, masked + tokens[k].end, uint8_t{1}) == masked + tokens[k].end;
    const Py_ssize_t last = own_free ? tokens[k].start : n - len;
    for (Py_ssize_t p = 0; p <= last; ++p) {
      if (s[p] != tok[0] || masked[p]) continue;
      Py_ssize_t i = 1;
      while (i < len && s[p + i] == tok[i] && !masked[p + i]) ++i;
      if (i < len) continue;
      std::fill(masked + p, masked + p + len, uint8_t{1});
      starts[k] = p;
      break;
    }
  }
}

}  // namespace detail

// Which way place_substrings went: the direct search, the split pass, or the
// automaton of all the texts.
enum class PlacementPath { Direct, Split, Automaton };

// starts[k] receives the offset of tokens[k], or -1 when every occurrence of
// its text is already masked.  Each token must be a non-empty span of the
// text that contains no '*'.  When `ids` is given, ids[k] receives a number
// shared by the tokens of equal text only (0, 1, ... by first appearance), or
// -1 for every token when the text was searched directly.
template <class Char>
PlacementPath place_substrings(const Char* s, Py_ssize_t n, const std::vector<Span>& tokens,
                               std::vector<Py_ssize_t>& starts, std::vector<int32_t>* ids = nullptr) {
  starts.assign(tokens.size(), -1);
  if (ids != nullptr) ids->assign(tokens.size(), -1);
  if (tokens.empty()) return PlacementPath::Direct;
  if (places_directly(n, tokens.size())) {
    detail::place_substrings_direct(s, n, tokens, starts);
    return PlacementPath::Direct;
  }
  detail::Alphabet abc;
  abc.build(s, tokens);
  if (detail::place_substrings_split(s, n, tokens, abc, starts, ids)) return PlacementPath::Split;
  detail::place_by_automaton(s, n, tokens, abc, starts, ids);
  return PlacementPath::Automaton;
}

namespace detail {
// The resume points of place_general are keyed by token texts the host
// chooses: hashed with the process's secret rather than the library's fixed hash.
struct SecretStringHash {
  size_t operator()(const std::string& s) const noexcept {
    return static_cast<size_t>(core::host_hash::bytes(s.data(), s.size()));
  }
};
}  // namespace detail

// A token string of any kind (PyUnicode kind 1, 2 or 4), any content.
struct TokenText {
  const void* data;
  Py_ssize_t len;
  int kind;
};

// The masked-copy placement, exact for any tokens: the empty token is found at
// 0 and masks nothing; tokens with '*' may meet the asterisks of earlier ones.
// A token text without '*' resumes where the previous search for it ended:
// masking only removes its occurrences, so none lies before that point.
template <class Char>
void place_general(const Char* s, Py_ssize_t n, const std::vector<TokenText>& tokens, std::vector<Py_ssize_t>& starts) {
  starts.assign(tokens.size(), -1);
  std::vector<Char> work(s, s + n);
  std::vector<Char> tok;
  std::unordered_map<std::string, Py_ssize_t, detail::SecretStringHash> resume;  // by the token's code units
  constexpr uint32_t kMax = sizeof(Char) == 1 ? 0xFFu : sizeof(Char) == 2 ? 0xFFFFu : 0xFFFFFFFFu;
  for (size_t k = 0; k < tokens.size(); ++k) {
    const TokenText& t = tokens[k];
    if (t.len > n) continue;
    if (t.len == 0) {
      starts[k] = 0;
      continue;
    }
    tok.clear();
    bool representable = true;
    bool has_star = false;
    for (Py_ssize_t i = 0; i < t.len; ++i) {
      const uint32_t c = t.kind == PyUnicode_1BYTE_KIND   ? static_cast<const Py_UCS1*>(t.data)[i]
                         : t.kind == PyUnicode_2BYTE_KIND ? static_cast<const Py_UCS2*>(t.data)[i]
                                                          : static_cast<const Py_UCS4*>(t.data)[i];
      if (c > kMax) {
        representable = false;
        break;
      }
      has_star |= c == '*';
      tok.push_back(static_cast<Char>(c));
    }
    if (!representable) continue;  // a character the text cannot hold: no occurrence
    Py_ssize_t from = 0;
    std::string key;
    if (!has_star) {
      key.assign(reinterpret_cast<const char*>(tok.data()), tok.size() * sizeof(Char));
      auto it = resume.find(key);
      if (it != resume.end()) from = it->second;
    }
    auto it = std::search(work.begin() + from, work.end(),
                          std::boyer_moore_horspool_searcher(tok.begin(), tok.end()));
    const Py_ssize_t at = it == work.end() ? -1 : it - work.begin();
    if (!has_star) resume[std::move(key)] = at < 0 ? n : at + t.len;
    if (at < 0) continue;
    std::fill(it, it + static_cast<std::ptrdiff_t>(tok.size()), static_cast<Char>('*'));
    starts[k] = at;
  }
}

}  // namespace entities::placement
