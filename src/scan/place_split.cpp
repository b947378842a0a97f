// The split pass (see scan/placement.hpp): the distinct token texts are
// numbered, every occurrence of each is found in one pass over the text, and
// the placement proper runs over those occurrences. The texts fall in three
// classes, each found its own way, so that what the pass reads at every
// character stays small however many texts there are:
//
//  - numbers: texts of at most kDigitMax ASCII digits. At each digit, the
//    value of each window of digits that ends there, by its length, indexes
//    one table of every such number (a ninth of a megabyte of entries).
//  - short texts: the others shorter than kPrefixLength, through the
//    transition table of their Aho-Corasick automaton (only these texts, so
//    it is small).
//  - long texts: at each offset whose next kPrefixLength characters are all
//    token characters, those characters' packed codes are tested against a
//    filter of the long texts' prefixes; an offset that passes is listed with
//    the codes of the characters that follow it. The list and the long texts
//    are then sorted by their prefixes' hashes and merged.
//
// The texts are numbered by their exact packed codes through a table of 8
// bytes a slot; the tokens' characters are asked for ahead, as the tokens of
// one pattern lie far apart in a long text.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "scan/hash_table.hpp"
#include "scan/placement.hpp"
#include "scan/placement_parts.hpp"
#include "scan/radix_sort.hpp"
#include "platform/compiler.hpp"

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

// The numbers' table: lengths 1 to kDigitMax, the values of each length after
// those of the shorter ones.
inline constexpr Index kDigitMax = 5;
inline constexpr uint32_t kDigitBase[kDigitMax + 1] = {0, 0, 10, 110, 1110, 11110};
inline constexpr uint32_t kDigitKeys = 111110;
// Room in the occurrences for those that one character may add.
inline constexpr size_t kOccurrencesPerChar = 16;

// The characters after a long text's prefix that are kept as packed codes:
// a long text of at most kPackedLength characters is known by its two words
// of codes alone.
inline constexpr Index kPackedRestMax = 64 / kPackedCodeBits;
inline constexpr Index kPackedLength = kPrefixLength + kPackedRestMax;

// The hash bits by which the numbering and the merge of the long texts sort:
// records of equal hash meet; others that share these bits are told apart
// within their group.
inline constexpr int kGroupLow = 31;
inline constexpr int kGroupBits = 33;
inline uint64_t group_of(uint64_t h) noexcept { return h >> kGroupLow; }
// Texts of one group told apart before the pass gives way to the automaton.
inline constexpr int kMaxGroupTexts = 8;

enum class TextClass : uint8_t { Number, Short, Long };

// A token's text as the numbering sees it: the packed codes of its first
// kPrefixLength characters (all of a short text's), of the next
// kPackedRestMax (a number's value in place of these), its length and its
// token, and a keyed hash of all its codes.
struct TextKey {
  uint64_t head, rest;
  int32_t start;  // of its first token
  int16_t len;
  TextClass cls;
};


// An offset at which a long text may start: the hash and the codes of the
// kPrefixLength characters there, and the codes of up to kPackedRestMax
// token characters after them (`known` of them).
struct Candidate {
  uint64_t hash, head, after;
  int32_t start, known;
};

// A long text: its prefix's hash and codes, the codes of up to kPackedRestMax
// characters after (all of them when extra <= kPackedRestMax), its number, and
// how much longer than the prefix it is.
struct LongText {
  uint64_t hash, head, rest;
  int32_t id, extra;
};

// Pairs of candidate and text compared in a group, per record of the group,
// before the group's texts are looked up by the codes after their prefix.
inline constexpr size_t kJoinPairsPerRecord = 16;

// The codes after a prefix and their count (kPackedRestMax + 1: the first
// kPackedRestMax of more), as one key.
inline uint64_t rest_key(uint64_t rest, int32_t extra) noexcept {
  return rest | static_cast<uint64_t>(extra) << 60;
}

inline uint64_t head_hash(uint64_t head) noexcept { return mix64(head ^ 0x5bd1e9955bd1e995ull); }

}  // namespace

// The split pass's buffers and tables, kept per thread (see placement_parts.hpp).
struct SplitScratch {
  Buffer<TextKey> texts;
  HashTable<uint32_t> by_hash;
  Buffer<int32_t> token_id, id_len, go, term, fail, emit, next_emit, queue, digit_of;
  Buffer<uint32_t> digit_keys;
  Buffer<Index> id_start;
  Buffer<uint32_t> walk;
  Buffer<uint64_t> filter;
  Buffer<Candidate> cand, cand_tmp;
  Buffer<LongText> longs, longs_tmp;
  Buffer<Occurrence> occ;
  Buffer<int32_t> next_text;
  HashTable<uint64_t> by_rest;
};

SplitScratch& thread_split_scratch() noexcept {
  thread_local SplitScratch scratch;
  return scratch;
}

namespace {

// Gives back what the pass grew beyond its keep, when the placement ends
// however it ends. The numbers' table is emptied entry by entry (of the keys
// it took) and kept whole: it is of a fixed size.
void trim_split_scratch(SplitScratch& sc) noexcept {
  for (uint32_t key : sc.digit_keys) sc.digit_of[key] = -1;
  sc.digit_keys.clear();
  trim_scratch(sc.texts), sc.by_hash.trim(kKeepScratchBytes), trim_scratch(sc.cand), trim_scratch(sc.cand_tmp);
  trim_scratch(sc.longs), trim_scratch(sc.longs_tmp), trim_scratch(sc.occ), trim_scratch(sc.filter);
  for (auto* v : {&sc.token_id, &sc.id_len, &sc.go, &sc.term, &sc.fail, &sc.emit, &sc.next_emit, &sc.queue})
    trim_scratch(*v);
  trim_scratch(sc.next_text), sc.by_rest.trim(kKeepScratchBytes);
  trim_scratch(sc.digit_keys), trim_scratch(sc.id_start), trim_scratch(sc.walk);
}

// The distinct texts, numbered by first appearance into sc.token_id and
// sc.texts, each by its packed codes: exact for texts of at most
// kPackedLength characters; a longer one is compared character by character
// where its hash meets another's. The table holds 32 bits of each text's hash
// (8 bytes a slot, so that it is small); texts of equal bits take the keys
// that follow. False where a text is too long or too many hashes meet.
template <class Char>
bool number_texts(SplitScratch& sc, const Char* s, const Buffer<Span>& tokens, const Alphabet& abc) {
  const size_t token_count = tokens.size();
  Buffer<int32_t>& token_id = sc.token_id;
  token_id.resize(token_count);
  Buffer<TextKey>& texts = sc.texts;
  texts.clear();
  texts.reserve(token_count);
  HashTable<uint32_t>& by_hash = sc.by_hash;
  by_hash.reset(token_count);
  // The tokens of one pattern lie far apart in a long text: their characters
  // are asked for this many tokens ahead.
  constexpr size_t kTextAhead = 32;
  for (size_t k = 0; k < token_count; ++k) {
    if (k + kTextAhead < token_count) platform::prefetch(s + tokens[k + kTextAhead].start);
    const Index a = tokens[k].start, len = tokens[k].end - a;
    if (len > kPrefixLength + kLongMaxExtra) return false;
    uint64_t head = 0, rest = 0, more = static_cast<uint64_t>(len) << 56;
    uint32_t value = 0;
    bool digits = len <= kDigitMax;
    const Index head_end = std::min(len, kPrefixLength), rest_end = std::min(len, kPackedLength);
    for (Index i = 0; i < head_end; ++i) {
      const uint32_t c = s[a + i];
      head = (head << kPackedCodeBits) | abc.code(c);
      digits = digits && c - '0' < 10u;
      value = value * 10 + (c - '0');
    }
    for (Index i = head_end; i < rest_end; ++i) rest = (rest << kPackedCodeBits) | abc.code(s[a + i]);
    for (Index i = rest_end; i < len; ++i)
      more = mix64(more ^ (uint64_t{abc.code(s[a + i])} << 32) ^ static_cast<uint64_t>(i));
    if (digits) rest = value;  // a number is known by its length and value
    const uint64_t hash = mix64(mix64(head ^ more) ^ rest);
    const uint32_t first_key = static_cast<uint32_t>(hash >> 32);
    int32_t id = -1;
    for (uint32_t key = first_key;; ++key) {
      if (key - first_key > kMaxEqualHashes) return false;
      const size_t sl = by_hash.slot(key);
      const int32_t found = by_hash.val(sl);
      if (found < 0) {
        id = static_cast<int32_t>(texts.size());
        by_hash.set(sl, key, id);
        const TextClass cls = digits ? TextClass::Number : len < kPrefixLength ? TextClass::Short : TextClass::Long;
        texts.push_back(TextKey{head, rest, static_cast<int32_t>(a), static_cast<int16_t>(len), cls});
        break;
      }
      const TextKey& x = texts[static_cast<size_t>(found)];
      if (x.len == len && x.head == head && x.rest == rest &&
          (len <= kPackedLength || same_chars(s + a, s + x.start, len))) {
        id = found;
        break;
      }
    }
    token_id[k] = id;
  }
  return true;
}

// What the pass reads of the numbers and the short texts.
struct TextClasses {
  uint32_t digit_lengths = 0;  // bit L: a number of L digits
  // By the value of the last three digits, the lengths (bits 1 to 5) of the
  // numbers that end so (one of one or two digits at every value that ends
  // in it): nearly every digit is settled by this one small table.
  uint8_t number_ends[1000] = {};
  size_t short_chars = 1, short_count = 0;
};

// What each class's search keeps of its texts: every text's length and
// start, the numbers in their table (sc.digit_of), the long texts listed
// (sc.longs), and the counts of the short ones.
void sort_texts(SplitScratch& sc, TextClasses& classes) {
  const size_t distinct = sc.texts.size();
  sc.id_len.resize(distinct);
  sc.id_start.resize(distinct);
  if (sc.digit_of.size() != kDigitKeys) sc.digit_of.assign(kDigitKeys, -1);
  sc.longs.clear();
  for (size_t d = 0; d < distinct; ++d) {
    const TextKey& x = sc.texts[d];
    sc.id_len[d] = x.len;
    sc.id_start[d] = x.start;
    const int32_t id = static_cast<int32_t>(d);
    if (x.cls == TextClass::Number) {
      const uint32_t key = kDigitBase[x.len] + static_cast<uint32_t>(x.rest);
      sc.digit_of[key] = id;
      sc.digit_keys.push_back(key);
      classes.digit_lengths |= 1u << x.len;
      if (x.len >= 3) {
        classes.number_ends[static_cast<uint32_t>(x.rest) % 1000] |= static_cast<uint8_t>(1u << x.len);
      } else {
        const uint32_t step = x.len == 1 ? 10 : 100;
        for (uint32_t e = static_cast<uint32_t>(x.rest); e < 1000; e += step)
          classes.number_ends[e] |= static_cast<uint8_t>(1u << x.len);
      }
    } else if (x.cls == TextClass::Short) {
      classes.short_chars += static_cast<size_t>(x.len);
      ++classes.short_count;
    } else {
      sc.longs.push_back(LongText{head_hash(x.head), x.head, x.rest, id, x.len - static_cast<int32_t>(kPrefixLength)});
    }
  }
}

// The walk reads one entry a character: each entry is the row offset of the
// next node, with kEmits set where that node's emit is not 0.
inline constexpr uint32_t kEmits = uint32_t{1} << 31;

// The short texts' automaton: a trie whose rows of `width` transitions (code
// 0, the characters in no token, among them) become those of the automaton,
// then its failure links and the walk's table (sc.walk). False where it
// would outgrow kTableMaxEntries.
template <class Char>
bool build_short_automaton(SplitScratch& sc, const Char* s, const Alphabet& abc, size_t width,
                           const TextClasses& classes) {
  const size_t max_nodes = kTableMaxEntries / width;
  Buffer<int32_t>& go = sc.go;
  go.assign(width, -1);
  Buffer<int32_t>& term = sc.term;
  term.assign(1, -1);
  go.reserve(std::min(classes.short_chars, max_nodes) * width);
  term.reserve(std::min(classes.short_chars, max_nodes));
  const size_t distinct = sc.texts.size();
  for (size_t d = 0; d < distinct && classes.short_count > 0; ++d) {
    if (sc.texts[d].cls != TextClass::Short) continue;
    size_t v = 0;
    for (Index i = sc.id_start[d]; i < sc.id_start[d] + sc.id_len[d]; ++i) {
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
  Buffer<int32_t>&fail = sc.fail, &emit = sc.emit, &next_emit = sc.next_emit;
  fail.assign(nodes, 0), emit.assign(nodes, 0), next_emit.assign(nodes, 0);
  Buffer<int32_t>& queue = sc.queue;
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
  Buffer<uint32_t>& walk = sc.walk;
  walk.resize(go.size());
  for (size_t e = 0; e < go.size(); ++e) {
    const size_t to = static_cast<size_t>(go[e]);
    walk[e] = static_cast<uint32_t>(to * width) | (emit[to] > 0 ? kEmits : 0);
  }
  return true;
}

// The long texts' prefixes in a filter of two bits of one word each, about
// sixteen bits a prefix (at most half a megabyte, so that it stays in the
// cache beside the other tables). One keyed multiplication a probe: its top
// bits choose the word, the next twelve the two bits.
struct PrefixFilter {
  int word_shift = 0;
  uint64_t key = 0, offset = 0;
  uint64_t hash(uint64_t head) const noexcept { return (head ^ offset) * key; }
  uint64_t bits(uint64_t h) const noexcept {
    return (uint64_t{1} << ((h >> (word_shift - 6)) & 63)) | (uint64_t{1} << ((h >> (word_shift - 12)) & 63));
  }
};

PrefixFilter build_prefix_filter(SplitScratch& sc) {
  Buffer<uint64_t>& filter = sc.filter;
  int filter_bits = 12;
  while (filter_bits < 22 && (size_t{1} << filter_bits) < 16 * sc.longs.size()) ++filter_bits;
  filter.assign(size_t{1} << (filter_bits - 6), 0);
  PrefixFilter f;
  f.word_shift = 64 - (filter_bits - 6);
  f.key = g_hash_key.multiplier;
  f.offset = g_hash_key.offset;
  for (const LongText& t : sc.longs) {
    const uint64_t h = f.hash(t.head);
    filter[h >> f.word_shift] |= f.bits(h);
  }
  return f;
}

// The pass: every occurrence of the short texts and the numbers into sc.occ,
// and every offset where a long text may start into sc.cand.
template <class Char>
void find_occurrences(SplitScratch& sc, const Char* s, Index n, const Alphabet& abc, size_t width,
                      size_t token_count, const TextClasses& classes, const PrefixFilter& prefixes) {
  // The windows of digits that end at i, of the lengths that the small
  // table gives for the last three digits (and that the run of digits
  // reaches): each looked up in the numbers' table, kept where it is a text.
#define UQ_NUMBER(len, v)                                           \
  {                                                                 \
    const int32_t d = digit_table[kDigitBase[len] + (v)];           \
    out[used] = Occurrence{d, static_cast<int32_t>(i + 1 - (len))}; \
    used += d >= 0;                                                 \
  }
#define UQ_NUMBERS                                                                        \
  if (const uint32_t ends = number_ends[value % 1000] & ~(~0u << (digits + 1))) {         \
    if (ends & 2) UQ_NUMBER(1, value % 10)                                                \
    if (ends & 4) UQ_NUMBER(2, value % 100)                                               \
    if (ends & 8) UQ_NUMBER(3, value % 1000)                                              \
    if (ends & 16) UQ_NUMBER(4, value % 10000)                                            \
    if (ends & 32) UQ_NUMBER(5, value)                                                    \
  }
  constexpr uint64_t kHeadMask = (uint64_t{1} << (kPackedCodeBits * kPrefixLength)) - 1;
  // The occurrences are written through `out`, `used` of them, with room for
  // those of one character ahead (at most one a length of the short texts and
  // the numbers, and one written and not kept).
  Buffer<Occurrence>& occ = sc.occ;
  occ.resize(std::max<size_t>(token_count * 2, 4 * kOccurrencesPerChar));
  Occurrence* out = occ.data();
  size_t used = 0, room = occ.size();
  Buffer<Candidate>& cand = sc.cand;
  cand.clear();
  cand.reserve(sc.longs.size() * 2);
  const bool with_short = classes.short_count > 0, with_numbers = classes.digit_lengths != 0,
             with_long = !sc.longs.empty();
  const uint8_t* const number_ends = classes.number_ends;
  const int32_t* const digit_table = sc.digit_of.data();
  // The tables the pass reads at every character, as plain pointers: the
  // occurrences it writes might otherwise be the vectors' own fields (the
  // module is built without type-based aliasing), to be read again each time.
  const uint32_t* const walk_at = sc.walk.data();
  const int32_t *const emit_at = sc.emit.data(), *const next_emit_at = sc.next_emit.data();
  const int32_t *const term_at = sc.term.data(), *const id_len_at = sc.id_len.data();
  const uint64_t* const filter_at = sc.filter.data();
  const PrefixFilter filter = prefixes;
  uint32_t row = 0;
  uint64_t head = 0;
  Index run = 0;       // characters since the last one of code 0
  Index digits = 0;    // ASCII digits up to here, at most kDigitMax
  uint32_t value = 0;  // their value
  for (Index i = 0; i < n; ++i) {
    if (room - used < kOccurrencesPerChar) {
      occ.resize(room + room / 2);
      out = occ.data();
      room = occ.size();
    }
    const uint32_t c = s[i];
    const uint32_t code = abc.code(c);
    if (code == 0) {  // no text holds this character
      row = 0;
      run = 0;
      digits = 0;
      continue;
    }
    if (with_short) {
      const uint32_t entry = walk_at[row + code];
      row = entry & ~kEmits;
      if (entry & kEmits) {
        for (int32_t v = emit_at[row / width]; v > 0; v = next_emit_at[v]) {
          const int32_t d = term_at[v];
          out[used++] = Occurrence{d, static_cast<int32_t>(i + 1 - id_len_at[d])};
        }
      }
    }
    if (with_numbers) {
      const uint32_t digit = c - '0';
      if (digit < 10u) {
        value = (value % 10000) * 10 + digit;
        digits += digits < kDigitMax;
        UQ_NUMBERS
      } else {
        digits = 0;
      }
    }
    head = ((head << kPackedCodeBits) | code) & kHeadMask;
    if (++run < kPrefixLength || !with_long) continue;
    const uint64_t h = filter.hash(head);
    const uint64_t want = filter.bits(h);
    if ((filter_at[h >> filter.word_shift] & want) != want) continue;
    // The codes of up to kPackedRestMax characters after the prefix, as far
    // as the run of token characters goes.
    uint64_t after = 0;
    int32_t known = 0;
    for (Index j = i + 1; j < n && known < kPackedRestMax; ++j, ++known) {
      const uint32_t cj = abc.code(s[j]);
      if (cj == 0) break;
      after = (after << kPackedCodeBits) | cj;
    }
    cand.push_back(Candidate{head_hash(head), head, after, static_cast<int32_t>(i + 1 - kPrefixLength), known});
  }
  occ.resize(used);
#undef UQ_NUMBERS
#undef UQ_NUMBER
}

// The long texts' occurrences, appended to sc.occ: candidates and texts meet
// in the sort by their prefixes' hash; within a group, each text takes the
// candidates of its prefix whose next characters are its own, in the order
// of the text. `budget` bounds the work after prefix hits; false where it
// runs out.
template <class Char>
class LongMerge {
 public:
  LongMerge(SplitScratch& sc, const Char* s, Index n, Index budget) : sc_(sc), s_(s), n_(n), budget_(budget) {}

  bool run() {
    Buffer<Candidate>& cand = sc_.cand;
    Buffer<LongText>& longs = sc_.longs;
    radix_sort(cand, sc_.cand_tmp, kGroupLow, kGroupBits, [](const Candidate& x) { return x.hash; });
    radix_sort(longs, sc_.longs_tmp, kGroupLow, kGroupBits, [](const LongText& x) { return x.hash; });
    size_t ci = 0, ti = 0;
    while (ci < cand.size() && ti < longs.size()) {
      const uint64_t gc = group_of(cand[ci].hash), gt = group_of(longs[ti].hash);
      if (gc != gt) {
        gc < gt ? ++ci : ++ti;
        continue;
      }
      size_t ce = ci + 1, te = ti + 1;
      while (ce < cand.size() && group_of(cand[ce].hash) == gc) ++ce;
      while (te < longs.size() && group_of(longs[te].hash) == gt) ++te;
      const size_t r = ce - ci, m = te - ti;
      if (r * m <= kJoinPairsPerRecord * (r + m))
        join_pairs(ci, ce, ti, te);
      else
        join_by_rest(ci, ce, ti, te);
      if (budget_ < 0) return false;
      ci = ce, ti = te;
    }
    return budget_ >= 0;
  }

 private:
  bool matches(const LongText& lt, const Candidate& cd) {
    if (lt.extra <= kPackedRestMax)
      return lt.extra <= cd.known && cd.after >> (kPackedCodeBits * (cd.known - lt.extra)) == lt.rest;
    // A longer text: its first kPackedRestMax codes after the prefix, then its
    // characters.
    if (cd.known < kPackedRestMax || cd.after != lt.rest) return false;
    budget_ -= lt.extra;
    return cd.start + kPrefixLength + lt.extra <= n_ &&
           same_chars(s_ + cd.start + kPrefixLength, s_ + sc_.id_start[lt.id] + kPrefixLength, lt.extra);
  }

  // A small group: every pair of candidate and text compared.
  void join_pairs(size_t ci, size_t ce, size_t ti, size_t te) {
    budget_ -= static_cast<Index>((ce - ci) * (te - ti));
    for (size_t t = ti; t < te; ++t) {
      const LongText& lt = sc_.longs[t];
      for (size_t x = ci; x < ce; ++x) {
        const Candidate& cd = sc_.cand[x];
        if (cd.head != lt.head) continue;
        if (matches(lt, cd)) sc_.occ.push_back({lt.id, cd.start});
      }
    }
  }

  // A prefix of many texts met many times (the addresses of one subnet,
  // say): the group's texts by the codes after their prefix and the length
  // of those, each candidate looked up at each length.
  void join_by_rest(size_t ci, size_t ce, size_t ti, size_t te) {
    const size_t m = te - ti;
    HashTable<uint64_t>& by_rest = sc_.by_rest;
    by_rest.reset(m);
    Buffer<int32_t>& next_text = sc_.next_text;
    next_text.assign(m, -1);
    uint32_t extras = 0;  // bit e: a text with e characters after the prefix (kPackedRestMax + 1: more)
    for (size_t t = ti; t < te; ++t) {
      const int32_t e = std::min<int32_t>(sc_.longs[t].extra, kPackedRestMax + 1);
      extras |= 1u << e;
      const uint64_t key = rest_key(sc_.longs[t].rest, e);
      const size_t sl = by_rest.slot(key);
      if (by_rest.val(sl) >= 0) next_text[t - ti] = by_rest.val(sl), by_rest.replace(sl, static_cast<int32_t>(t - ti));
      else by_rest.set(sl, key, static_cast<int32_t>(t - ti));
    }
    for (size_t x = ci; x < ce; ++x) {
      const Candidate& cd = sc_.cand[x];
      for (int32_t e = 0; e <= kPackedRestMax + 1; ++e) {
        if (!(extras >> e & 1)) continue;
        const int32_t take = std::min<int32_t>(e, kPackedRestMax);
        if (take > cd.known) break;
        --budget_;
        for (int32_t t = by_rest.find(rest_key(cd.after >> (kPackedCodeBits * (cd.known - take)), e)); t >= 0;
             t = next_text[static_cast<size_t>(t)]) {
          const LongText& lt = sc_.longs[ti + static_cast<size_t>(t)];
          --budget_;
          if (lt.head == cd.head && matches(lt, cd)) sc_.occ.push_back({lt.id, cd.start});
        }
      }
    }
  }

  SplitScratch& sc_;
  const Char* s_;
  Index n_;
  Index budget_;
};

}  // namespace

template <class Char>
bool place_substrings_split(const Scratch& scratch, const Char* s, Index n, const Buffer<Span>& tokens,
                            const Alphabet& abc, Buffer<Index>& starts, Buffer<int32_t>* ids) {
  if (abc.size() > kPackedMaxCodes) return false;
  const size_t width = abc.size() + 1;
  const size_t token_count = tokens.size();
  SplitScratch& sc = scratch.split;
  TrimOnExit done{[&sc] { trim_split_scratch(sc); }};

  if (!number_texts(sc, s, tokens, abc)) return false;
  const size_t distinct = sc.texts.size();
  TextClasses classes;
  sort_texts(sc, classes);
  // What the pass does not read is given back before it grows its own
  // buffers, so that the placement's peak of memory is that of one phase.
  sc.by_hash.trim(kKeepScratchBytes);
  if (!build_short_automaton(sc, s, abc, width, classes)) return false;
  const PrefixFilter prefixes = build_prefix_filter(sc);
  trim_scratch(sc.texts);
  find_occurrences(sc, s, n, abc, width, token_count, classes, prefixes);
  if (!sc.longs.empty()) {
    const Index budget = kHitBudgetPerChar * n + kHitBudgetPerToken * static_cast<Index>(token_count);
    if (!LongMerge<Char>(sc, s, n, budget).run()) return false;
  }
  trim_scratch(sc.cand), trim_scratch(sc.cand_tmp), trim_scratch(sc.longs), trim_scratch(sc.longs_tmp);
  if (ids != nullptr) ids->assign(sc.token_id.begin(), sc.token_id.end());
  place_occurrences(scratch.occurrences, n, token_count, sc.token_id.data(), sc.id_len.data(), distinct, sc.occ,
                    starts);
  return true;
}

#define UQ_INSTANTIATE(Char) \
  template bool place_substrings_split<Char>(const Scratch&, const Char*, Index, const Buffer<Span>&, \
                                            const Alphabet&, Buffer<Index>&, Buffer<int32_t>*);
UQ_SCAN_EACH_WIDTH(UQ_INSTANTIATE)
#undef UQ_INSTANTIATE

}  // namespace scan::detail
