// Token placement: for each collected token, in collection order, the lowest
// offset at which its text occurs in the working copy of the text where every
// token placed before is overwritten by '*'; placing a token masks that
// occurrence.  Offsets stay those of the original text.
//
// place_substrings() serves tokens that are non-empty substrings of the text
// without '*' (what the five patterns yield).  Masking then only removes
// occurrences: an occurrence in the working copy is exactly an occurrence in
// the original text none of whose characters is masked, and once an
// occurrence is masked it stays so.  So all occurrences of all distinct token
// texts are found in one Aho-Corasick pass over the text, and each distinct
// text walks its own sorted occurrence list with a cursor that never goes
// back: linear in the text plus the occurrences and the token lengths.
//
// place_general() is exact for any token strings (empty ones, ones with '*',
// ones that are not in the text): it masks a private copy and searches it
// once per token.
//
// Neither touches Python objects; both may run without the GIL.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <vector>

#include "entities/matcher.hpp"

namespace entities::placement {

using matcher::Span;

namespace detail {

// Child edges of the trie: one open-addressing table keyed by (node, char).
class EdgeTable {
 public:
  explicit EdgeTable(size_t expected) {
    size_t cap = 16;
    while (cap < expected * 2) cap <<= 1;
    keys_.assign(cap, kEmpty);
    vals_.assign(cap, -1);
    mask_ = cap - 1;
  }
  int32_t find(int32_t node, uint32_t c) const noexcept {
    const uint64_t key = make_key(node, c);
    for (size_t h = hash(key);; h = (h + 1) & mask_) {
      if (keys_[h] == key) return vals_[h];
      if (keys_[h] == kEmpty) return -1;
    }
  }
  void insert(int32_t node, uint32_t c, int32_t child) {
    const uint64_t key = make_key(node, c);
    size_t h = hash(key);
    while (keys_[h] != kEmpty) h = (h + 1) & mask_;
    keys_[h] = key;
    vals_[h] = child;
  }

 private:
  static constexpr uint64_t kEmpty = ~uint64_t{0};
  static uint64_t make_key(int32_t node, uint32_t c) noexcept {
    return (static_cast<uint64_t>(static_cast<uint32_t>(node)) << 32) | c;
  }
  size_t hash(uint64_t key) const noexcept {
    return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> 29) & mask_;
  }
  std::vector<uint64_t> keys_;
  std::vector<int32_t> vals_;
  size_t mask_ = 0;
};

}  // namespace detail

// starts[k] receives the offset of tokens[k], or -1 when every occurrence of
// its text is already masked.  Each token must be a non-empty span of the
// text that contains no '*'.
template <class Char>
void place_substrings(const Char* s, Py_ssize_t n, const std::vector<Span>& tokens, std::vector<Py_ssize_t>& starts) {
  starts.assign(tokens.size(), -1);
  if (tokens.empty()) return;

  // Trie of the distinct token texts.  Node 0 is the root.
  size_t total = 0;
  for (const Span& t : tokens) total += static_cast<size_t>(t.end - t.start);
  detail::EdgeTable edges(total + 1);
  int32_t root_low[256];
  std::fill(std::begin(root_low), std::end(root_low), -1);
  std::vector<int32_t> parent{-1}, depth{0}, term{-1};
  std::vector<uint32_t> via{0};
  auto child = [&](int32_t node, uint32_t c) -> int32_t {
    if (node == 0 && c < 256) return root_low[c];
    return edges.find(node, c);
  };
  std::vector<int32_t> token_id(tokens.size());
  std::vector<int32_t> id_len;
  for (size_t k = 0; k < tokens.size(); ++k) {
    int32_t v = 0;
    for (Py_ssize_t i = tokens[k].start; i < tokens[k].end; ++i) {
      const uint32_t c = s[i];
      int32_t nx = child(v, c);
      if (nx < 0) {
        nx = static_cast<int32_t>(parent.size());
        parent.push_back(v);
        depth.push_back(depth[v] + 1);
        term.push_back(-1);
        via.push_back(c);
        if (v == 0 && c < 256)
          root_low[c] = nx;
        else
          edges.insert(v, c, nx);
      }
      v = nx;
    }
    if (term[v] < 0) {
      term[v] = static_cast<int32_t>(id_len.size());
      id_len.push_back(depth[v]);
    }
    token_id[k] = term[v];
  }

  // Failure links and output links (nearest proper suffix that is a token),
  // in order of depth.
  const size_t nodes = parent.size();
  std::vector<int32_t> fail(nodes, 0), out(nodes, -1);
  {
    int32_t max_depth = 0;
    for (int32_t d : depth) max_depth = std::max(max_depth, d);
    std::vector<int32_t> count(static_cast<size_t>(max_depth) + 2, 0), order(nodes);
    for (size_t v = 0; v < nodes; ++v) ++count[depth[v] + 1];
    for (size_t d = 1; d < count.size(); ++d) count[d] += count[d - 1];
    for (size_t v = 0; v < nodes; ++v) order[count[depth[v]]++] = static_cast<int32_t>(v);
    for (size_t j = 1; j < nodes; ++j) {
      const int32_t v = order[j];
      const int32_t u = parent[v];
      int32_t f = 0;
      if (u != 0) {
        f = fail[u];
        for (;;) {
          const int32_t nx = child(f, via[v]);
          if (nx >= 0) {
            f = nx;
            break;
          }
          if (f == 0) break;
          f = fail[f];
        }
      }
      fail[v] = f;
      out[v] = term[f] >= 0 ? f : out[f];
    }
  }

  // All occurrences, grouped by distinct text (in text order within a group).
  struct Occ {
    int32_t id;
    Py_ssize_t start;
  };
  std::vector<Occ> occ;
  occ.reserve(tokens.size() * 2);
  int32_t state = 0;
  for (Py_ssize_t i = 0; i < n; ++i) {
    const uint32_t c = s[i];
    if (state == 0) {
      const int32_t nx = c < 256 ? root_low[c] : edges.find(0, c);
      if (nx < 0) continue;
      state = nx;
    } else {
      for (;;) {
        const int32_t nx = child(state, c);
        if (nx >= 0) {
          state = nx;
          break;
        }
        if (state == 0) break;
        state = fail[state];
      }
    }
    for (int32_t v = term[state] >= 0 ? state : out[state]; v > 0; v = out[v])
      occ.push_back({term[v], i + 1 - depth[v]});
  }
  const size_t distinct = id_len.size();
  std::vector<size_t> first(distinct + 1, 0);
  for (const Occ& o : occ) ++first[static_cast<size_t>(o.id) + 1];
  for (size_t d = 1; d <= distinct; ++d) first[d] += first[d - 1];
  std::vector<Py_ssize_t> pos(occ.size());
  {
    std::vector<size_t> fill(first.begin(), first.end() - 1);
    for (const Occ& o : occ) pos[fill[o.id]++] = o.start;
  }

  // Placement in collection order.
  std::vector<uint8_t> masked(static_cast<size_t>(n), 0);
  std::vector<size_t> cursor(first.begin(), first.end() - 1);
  for (size_t k = 0; k < tokens.size(); ++k) {
    const int32_t id = token_id[k];
    const Py_ssize_t len = id_len[id];
    size_t& cur = cursor[id];
    const size_t stop = first[static_cast<size_t>(id) + 1];
    while (cur < stop) {
      const Py_ssize_t p = pos[cur++];
      const uint8_t* m = masked.data() + p;
      if (std::find(m, m + len, uint8_t{1}) != m + len) continue;
      std::fill(masked.data() + p, masked.data() + p + len, uint8_t{1});
      starts[k] = p;
      break;
    }
  }
}

// A token string of any kind (PyUnicode kind 1, 2 or 4), any content.
struct TokenText {
  const void* data;
  Py_ssize_t len;
  int kind;
};

// The masked-copy placement, exact for any tokens: the empty token is found at
// 0 and masks nothing; tokens with '*' may meet the asterisks of earlier ones.
template <class Char>
void place_general(const Char* s, Py_ssize_t n, const std::vector<TokenText>& tokens, std::vector<Py_ssize_t>& starts) {
  starts.assign(tokens.size(), -1);
  std::vector<Char> work(s, s + n);
  std::vector<Char> tok;
  constexpr uint32_t kMax = sizeof(Char) == 1 ? 0xFFu : sizeof(Char) == 2 ? 0xFFFFu : 0xFFFFFFFFu;
  for (size_t k = 0; k < tokens.size(); ++k) {
    const TokenText& t = tokens[k];
    if (t.len > n) continue;
    tok.clear();
    bool representable = true;
    for (Py_ssize_t i = 0; i < t.len; ++i) {
      const uint32_t c = t.kind == 1   ? static_cast<const Py_UCS1*>(t.data)[i]
                         : t.kind == 2 ? static_cast<const Py_UCS2*>(t.data)[i]
                                       : static_cast<const Py_UCS4*>(t.data)[i];
      if (c > kMax) {
        representable = false;
        break;
      }
      tok.push_back(static_cast<Char>(c));
    }
    if (!representable) continue;  // a character the text cannot hold: no occurrence
    auto it = tok.empty() ? work.begin()
                          : std::search(work.begin(), work.end(),
                                        std::boyer_moore_horspool_searcher(tok.begin(), tok.end()));
    if (it == work.end() && !tok.empty()) continue;
    std::fill(it, it + static_cast<std::ptrdiff_t>(tok.size()), static_cast<Char>('*'));
    starts[k] = it - work.begin();
  }
}

}  // namespace entities::placement
