// The Aho-Corasick automaton of all the token texts: where the split pass
// cannot serve.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "scan/hash_table.hpp"
#include "scan/placement.hpp"
#include "scan/placement_parts.hpp"

namespace scan::detail {

namespace {

// Alphabets up to this size (with the code for all other characters) keep the
// children of a branching node in a row of its own rather than the edge table.
inline constexpr uint32_t kRowMaxWidth = 64;

// One trie node.  The first two children sit in the node itself (most nodes
// lie on the path of one token and have one child; a token's nodes are made
// one after another, so walking it reads memory in order); further children
// go to the edge table, keyed by node * (alphabet + 1) + code.
struct TrieNode {
  int32_t fail = 0;
  int32_t out = -1;   // nearest proper suffix node that ends a token
  int32_t term = -1;  // distinct token id when a token ends here
  int32_t depth = 0;
  uint32_t code[2] = {0, 0};
  int32_t next[2] = {-1, -1};
};

// The trie of the distinct token texts, its failure and output links, and
// the walk over the text that finds every occurrence. Node 0 is the root.
template <class Key>
class Trie {
 public:
  Trie(const Alphabet& abc, size_t total_chars)
      : width_(static_cast<Key>(abc.size()) + 1), dense_(width_ <= kRowMaxWidth), root_(width_, -1) {
    t_.reserve(total_chars);
  }

  // Adds the tokens' texts; token_id[k] receives the distinct id of token k's
  // text (0, 1, ... by first appearance) and id_len[id] its length.
  template <class Char>
  void add_texts(const Char* s, const Buffer<Span>& tokens, const Alphabet& abc, std::vector<int32_t>& token_id,
                 std::vector<int32_t>& id_len) {
    token_id.resize(tokens.size());
    for (size_t k = 0; k < tokens.size(); ++k) {
      int32_t v = 0;
      for (Index i = tokens[k].start; i < tokens[k].end; ++i) {
        const uint32_t code = abc.code(s[i]);
        int32_t nx = child(v, code);
        if (nx < 0) {
          nx = static_cast<int32_t>(t_.size());
          TrieNode nd;
          nd.depth = t_[static_cast<size_t>(v)].depth + 1;
          t_.push_back(nd);
          parent_.push_back(v);
          via_.push_back(code);
          more_.push_back(0);
          row_of_.push_back(-1);
          add_child(v, code, nx);
        }
        v = nx;
      }
      TrieNode& end = t_[static_cast<size_t>(v)];
      if (end.term < 0) {
        end.term = static_cast<int32_t>(id_len.size());
        id_len.push_back(end.depth);
      }
      token_id[k] = end.term;
    }
  }

  // Failure links and output links, in order of depth.
  void link() {
    const size_t nodes = t_.size();
    int32_t max_depth = 0;
    for (const TrieNode& nd : t_) max_depth = std::max(max_depth, nd.depth);
    std::vector<int32_t> count(static_cast<size_t>(max_depth) + 2, 0), order(nodes);
    for (const TrieNode& nd : t_) ++count[static_cast<size_t>(nd.depth) + 1];
    for (size_t d = 1; d < count.size(); ++d) count[d] += count[d - 1];
    for (size_t v = 0; v < nodes; ++v) order[static_cast<size_t>(count[static_cast<size_t>(t_[v].depth)]++)] = static_cast<int32_t>(v);
    for (size_t j = 1; j < nodes; ++j) {
      const int32_t v = order[j];
      const int32_t u = parent_[static_cast<size_t>(v)];
      int32_t f = 0;
      if (u != 0) {
        f = t_[static_cast<size_t>(u)].fail;
        for (;;) {
          const int32_t nx = child(f, via_[static_cast<size_t>(v)]);
          if (nx >= 0) {
            f = nx;
            break;
          }
          if (f == 0) break;
          f = t_[static_cast<size_t>(f)].fail;
        }
      }
      TrieNode& nd = t_[static_cast<size_t>(v)];
      nd.fail = f;
      nd.out = t_[static_cast<size_t>(f)].term >= 0 ? f : t_[static_cast<size_t>(f)].out;
    }
  }

  // All occurrences, in text order for each distinct text. The walk reads
  // the trie through a copy of its pointers: the occurrences it writes might
  // otherwise be the trie's own fields (the module is built without
  // type-based aliasing), to be read again at every character.
  template <class Char>
  void find(const Char* s, Index n, const Alphabet& abc, Buffer<Occurrence>& occ) const {
    const View trie{t_.data(), root_.data(), row_of_.data(), rows_.data(), more_.data(), &edges_, width_, dense_};
    const TrieNode* const t = trie.t;
    int32_t state = 0;
    for (Index i = 0; i < n; ++i) {
      const uint32_t code = abc.code(s[i]);
      if (code == 0) {
        state = 0;
        continue;
      }
      for (;;) {
        const int32_t nx = trie.child(state, code);
        if (nx >= 0) {
          state = nx;
          break;
        }
        if (state == 0) break;
        state = t[state].fail;
      }
      for (int32_t v = t[state].term >= 0 ? state : t[state].out; v > 0; v = t[v].out)
        occ.push_back({t[v].term, static_cast<int32_t>(i + 1 - t[v].depth)});
    }
  }

 private:
  // The trie as the walks read it.
  struct View {
    const TrieNode* t;
    const int32_t *root, *row_of, *rows;
    const uint8_t* more;
    const HashTable<Key>* edges;
    Key width;
    bool dense;

    int32_t child(int32_t node, uint32_t code) const {
      if (node == 0) return root[code];
      const TrieNode& nd = t[node];
      if (nd.code[0] == code) return nd.next[0];
      if (nd.code[1] == code) return nd.next[1];
      if (dense) {
        const int32_t r = row_of[node];
        return r < 0 ? -1 : rows[static_cast<size_t>(r) * width + code];
      }
      return more[node] ? edges->find(static_cast<Key>(node) * width + code) : -1;
    }
  };

  int32_t child(int32_t node, uint32_t code) const {
    return View{t_.data(), root_.data(), row_of_.data(), rows_.data(), more_.data(), &edges_, width_, dense_}.child(
        node, code);
  }

  void add_child(int32_t node, uint32_t code, int32_t nx) {
    if (node == 0) {
      root_[code] = nx;
      return;
    }
    TrieNode& nd = t_[static_cast<size_t>(node)];
    for (int j = 0; j < 2; ++j)
      if (nd.code[j] == 0) {
        nd.code[j] = code;
        nd.next[j] = nx;
        return;
      }
    if (dense_) {
      int32_t& row = row_of_[static_cast<size_t>(node)];
      if (row < 0) {
        row = static_cast<int32_t>(rows_.size() / width_);
        rows_.resize(rows_.size() + width_, -1);
      }
      rows_[static_cast<size_t>(row) * width_ + code] = nx;
      return;
    }
    more_[static_cast<size_t>(node)] = 1;
    edges_.insert(static_cast<Key>(node) * width_ + code, nx);
  }

  const Key width_;
  // Children beyond the two in the node: for a small alphabet in a row of
  // the node's own (one read, and the rows of the few branching nodes near
  // the root stay in the cache), otherwise in the shared edge table.
  const bool dense_;
  std::vector<int32_t> root_;  // children of the root, by code
  std::vector<TrieNode> t_{1};
  std::vector<int32_t> parent_{-1};
  std::vector<uint32_t> via_{0};     // code of the edge from the parent
  std::vector<int32_t> row_of_{-1};  // the node's row in rows_, or -1
  std::vector<int32_t> rows_;
  std::vector<uint8_t> more_{0};  // children in the edge table
  HashTable<Key> edges_{512};
};

template <class Key, class Char>
void place_substrings_automaton(OccurrenceScratch& scratch, const Char* s, Index n, const Buffer<Span>& tokens,
                                const Alphabet& abc, Buffer<Index>& starts, Buffer<int32_t>* ids) {
  size_t total = 1;
  for (const Span& tk : tokens) total += static_cast<size_t>(tk.end - tk.start);
  Trie<Key> trie(abc, total);
  std::vector<int32_t> token_id, id_len;
  trie.add_texts(s, tokens, abc, token_id, id_len);
  if (ids != nullptr) ids->assign(token_id.begin(), token_id.end());
  trie.link();
  Buffer<Occurrence> occ;
  occ.reserve(tokens.size() * 2);
  trie.find(s, n, abc, occ);
  place_occurrences(scratch, n, tokens.size(), token_id.data(), id_len.data(), id_len.size(), occ, starts);
}

}  // namespace

template <class Char>
void place_by_automaton(const Scratch& scratch, const Char* s, Index n, const Buffer<Span>& tokens,
                        const Alphabet& abc, Buffer<Index>& starts, Buffer<int32_t>* ids) {
  uint64_t total = 1;
  for (const Span& t : tokens) total += static_cast<uint64_t>(t.end - t.start);
  if (total * (static_cast<uint64_t>(abc.size()) + 1) < 0xFFFFFFFFull)
    place_substrings_automaton<uint32_t>(scratch.occurrences, s, n, tokens, abc, starts, ids);
  else
    place_substrings_automaton<uint64_t>(scratch.occurrences, s, n, tokens, abc, starts, ids);
}

#define UQ_INSTANTIATE(Char) \
  template void place_by_automaton<Char>(const Scratch&, const Char*, Index, const Buffer<Span>&, \
                                        const Alphabet&, Buffer<Index>&, Buffer<int32_t>*);
UQ_SCAN_EACH_WIDTH(UQ_INSTANTIATE)
#undef UQ_INSTANTIATE

}  // namespace scan::detail
