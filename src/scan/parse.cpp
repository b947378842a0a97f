// The parser of the pattern texts and the emitter of their programs, with the
// analysis the scanners' shortcuts rest on (first characters, the prefilter,
// whether every match starts a word).
//
// The accepted grammar (a subset of re's for str patterns without flags; a
// text that leaves it is refused with the reason and its position):
//
//   alt    := seq ('|' seq)*
//   seq    := (atom quant?)*          quant after an assertion is refused
//   quant  := '?' | '{' m '}' | '{' m? ',' n '}'    greedy, n <= 64, m <= n
//   atom   := '(' alt ')'             one capturing group at most
//           | '(?:' alt ')'
//           | '(?!' one ')' | '(?<!' one ')'        look-around of one character
//           | '[' '^'? member+ ']'    member: char, char '-' char, \d \s \w
//           | '.' | '\b' | '\d' | '\s' | '\w' | '\' any other non-alphanumeric | literal
//   one    := '[' class ']' | '\' escape of one character | literal
//
// In a class, \b is the backspace and \n \t a newline and a tab. Refused:
// * + and open repeats, lazy or possessive modifiers, ^ $, other group kinds,
// other letter escapes (backreferences among them), a repeated item that can
// match empty, and a pattern that can match empty.
#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <utility>

#include "scan/matcher.hpp"
#include "scan/program.hpp"

namespace scan {

namespace {

struct Node {
  enum Kind { kSet, kBound, kNotBehind, kNotAhead, kSeq, kAlt, kRepeat, kGroup };
  Node() = default;
  explicit Node(Kind k) : kind(k) {}
  Kind kind = kSeq;
  int set = -1;
  int min = 0, max = 0;
  std::vector<Node> kids;
};

constexpr int kMaxRepeat = 64;
constexpr int kMaxInsts = 1 << 14;

// ---------------------------------------------------------------- parsing

class Parser {
 public:
  Parser(std::vector<uint32_t> cps, Program& prog) : p_(std::move(cps)), prog_(prog) {}

  bool parse(Node& root, std::string* error) {
    root = parse_alt();
    if (ok_ && i_ != p_.size()) fail("unbalanced parenthesis");
    if (!ok_ && error) *error = err_ + " at position " + std::to_string(i_);
    return ok_;
  }

 private:
  bool at_end() const { return i_ >= p_.size(); }
  uint32_t peek(size_t k = 0) const { return i_ + k < p_.size() ? p_[i_ + k] : kAtEnd; }
  void fail(const char* m) {
    if (ok_) err_ = m;
    ok_ = false;
  }

  int add_set(CharSet cs) {
    cs.finish();
    prog_.sets.push_back(std::move(cs));
    return static_cast<int>(prog_.sets.size()) - 1;
  }
  Node set_node(CharSet cs) {
    Node n(Node::kSet);
    n.set = add_set(std::move(cs));
    return n;
  }
  static CharSet single(uint32_t c) {
    CharSet cs;
    cs.ranges.push_back({c, c});
    return cs;
  }

  Node parse_alt() {
    Node alt(Node::kAlt);
    alt.kids.push_back(parse_seq());
    while (ok_ && peek() == '|') {
      ++i_;
      alt.kids.push_back(parse_seq());
    }
    if (alt.kids.size() == 1) return std::move(alt.kids[0]);
    return alt;
  }

  Node parse_seq() {
    Node seq(Node::kSeq);
    while (ok_ && !at_end() && peek() != '|' && peek() != ')') {
      Node atom = parse_atom();
      if (!ok_) break;
      int mn, mx;
      if (parse_quant(mn, mx)) {
        if (atom.kind == Node::kBound || atom.kind == Node::kNotBehind || atom.kind == Node::kNotAhead) {
          fail("quantified assertion");
          break;
        }
        Node rep(Node::kRepeat);
        rep.min = mn;
        rep.max = mx;
        rep.kids.push_back(std::move(atom));
        atom = std::move(rep);
        uint32_t c = peek();
        if (c == '?' || c == '+' || c == '*' || c == '{') fail("unsupported repeat modifier");
      }
      seq.kids.push_back(std::move(atom));
    }
    return seq;
  }

  static bool is_digit(uint32_t c) { return c >= '0' && c <= '9'; }

  int read_int() {
    int v = 0;
    while (is_digit(peek())) {
      v = v * 10 + static_cast<int>(peek() - '0');
      if (v > 100000) v = 100000;
      ++i_;
    }
    return v;
  }

  // Returns true and the bounds when a quantifier follows.
  bool parse_quant(int& mn, int& mx) {
    uint32_t c = peek();
    if (c == '?') {
      ++i_;
      mn = 0;
      mx = 1;
      return true;
    }
    if (c == '*' || c == '+') {
      fail("unbounded repeat");
      return false;
    }
    if (c != '{') return false;
    ++i_;
    bool have_min = is_digit(peek());
    mn = have_min ? read_int() : 0;
    if (peek() == '}') {
      ++i_;
      if (!have_min) fail("bad repeat");
      mx = mn;
    } else if (peek() == ',') {
      ++i_;
      if (!is_digit(peek())) {
        fail("unbounded or bad repeat");
        return false;
      }
      mx = read_int();
      if (peek() != '}') {
        fail("bad repeat");
        return false;
      }
      ++i_;
    } else {
      fail("bad repeat");
      return false;
    }
    if (mn > mx || mx > kMaxRepeat) fail("repeat bounds not supported");
    return true;
  }

  // An escape outside a class; the backslash is consumed.
  Node parse_escape() {
    if (at_end()) {
      fail("trailing backslash");
      return Node(Node::kSeq);
    }
    uint32_t c = p_[i_++];
    CharSet cs;
    switch (c) {
      case 'b':
        return Node(Node::kBound);
      case 'd':
        cs.digit = true;
        return set_node(std::move(cs));
      case 's':
        cs.space = true;
        return set_node(std::move(cs));
      case 'w':
        cs.word = true;
        return set_node(std::move(cs));
      default:
        break;
    }
    if (c < 128 && (std::isalnum(static_cast<int>(c)))) {
      fail("unsupported escape");
      return Node(Node::kSeq);
    }
    return set_node(single(c));
  }

  // One class member: a character (literal or escaped) into `out`, or, for
  // \d \s \w, the class's predicate switched on in `cs` and `was_class` set.
  bool class_char(uint32_t& out, CharSet& cs, bool& was_class) {
    was_class = false;
    if (at_end()) {
      fail("unterminated class");
      return false;
    }
    uint32_t c = p_[i_++];
    if (c != '\\') {
      out = c;
      return true;
    }
    if (at_end()) {
      fail("unterminated class");
      return false;
    }
    c = p_[i_++];
    switch (c) {
      case 'd':
        cs.digit = was_class = true;
        return true;
      case 's':
        cs.space = was_class = true;
        return true;
      case 'w':
        cs.word = was_class = true;
        return true;
      case 'b':  // in a class, \b is the backspace character
        out = '\b';
        return true;
      case 'n':
        out = '\n';
        return true;
      case 't':
        out = '\t';
        return true;
      default:
        break;
    }
    if (c < 128 && std::isalnum(static_cast<int>(c))) {
      fail("unsupported class escape");
      return false;
    }
    out = c;
    return true;
  }

  // A class; the '[' is consumed.
  CharSet parse_class() {
    CharSet cs;
    if (peek() == '^') {
      cs.negate = true;
      ++i_;
    }
    bool first = true;
    while (ok_) {
      if (at_end()) {
        fail("unterminated class");
        break;
      }
      if (peek() == ']' && !first) {
        ++i_;
        break;
      }
      first = false;
      uint32_t lo = 0;
      bool was_class;
      if (!class_char(lo, cs, was_class)) break;
      if (was_class) continue;
      if (peek() == '-' && peek(1) != ']' && peek(1) != kAtEnd) {
        ++i_;
        uint32_t hi = 0;
        bool hi_class;
        if (!class_char(hi, cs, hi_class)) break;
        if (hi_class || hi < lo) {
          fail("bad class range");
          break;
        }
        cs.ranges.push_back({lo, hi});
      } else {
        cs.ranges.push_back({lo, lo});
      }
    }
    return cs;
  }

  // The one-character body of a look-around, then ')'.
  int parse_lookaround_body() {
    int set = -1;
    uint32_t c = peek();
    if (c == '[') {
      ++i_;
      set = add_set(parse_class());
    } else if (c == '\\') {
      ++i_;
      Node n = parse_escape();
      if (n.kind != Node::kSet) fail("look-around body must be one character");
      set = n.set;
    } else if (c == '(' || c == ')' || c == '|' || c == '.' || c == '^' || c == '$' || c == kAtEnd) {
      fail("look-around body must be one character");
    } else {
      ++i_;
      set = add_set(single(c));
    }
    if (ok_ && peek() != ')') fail("look-around body must be one character");
    if (ok_) ++i_;
    return set;
  }

  Node parse_atom() {
    uint32_t c = peek();
    switch (c) {
      case '(': {
        ++i_;
        if (peek() == '?') {
          if (peek(1) == ':') {
            i_ += 2;
            Node inner = parse_alt();
            if (ok_ && peek() != ')') fail("missing )");
            if (ok_) ++i_;
            return inner;
          }
          if (peek(1) == '!') {
            i_ += 2;
            Node n(Node::kNotAhead);
            n.set = parse_lookaround_body();
            return n;
          }
          if (peek(1) == '<' && peek(2) == '!') {
            i_ += 3;
            Node n(Node::kNotBehind);
            n.set = parse_lookaround_body();
            return n;
          }
          fail("unsupported group kind");
          return Node(Node::kSeq);
        }
        if (++prog_.groups > 1) {
          fail("more than one capturing group");
          return Node(Node::kSeq);
        }
        Node g(Node::kGroup);
        g.kids.push_back(parse_alt());
        if (ok_ && peek() != ')') fail("missing )");
        if (ok_) ++i_;
        return g;
      }
      case '[':
        ++i_;
        return set_node(parse_class());
      case '\\':
        ++i_;
        return parse_escape();
      case '.': {
        ++i_;
        CharSet cs = single('\n');
        cs.negate = true;
        return set_node(std::move(cs));
      }
      case '^':
      case '$':
      case '*':
      case '+':
      case '?':
      case '{':
        fail("unsupported syntax");
        return Node(Node::kSeq);
      default:
        ++i_;
        return set_node(single(c));
    }
  }

  std::vector<uint32_t> p_;
  size_t i_ = 0;
  Program& prog_;
  bool ok_ = true;
  std::string err_;
};

bool decode_utf8(std::string_view s, std::vector<uint32_t>& out) {
  for (size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    uint32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (int k = 1; k < len; ++k) {
      unsigned char t = static_cast<unsigned char>(s[i + k]);
      if ((t >> 6) != 2) return false;
      c = (c << 6) | (t & 0x3F);
    }
    out.push_back(c);
    i += len;
  }
  return true;
}

// ---------------------------------------------------------------- compiling

Index min_len(const Node& n) {
  switch (n.kind) {
    case Node::kSet:
      return 1;
    case Node::kBound:
    case Node::kNotBehind:
    case Node::kNotAhead:
      return 0;
    case Node::kSeq:
    case Node::kGroup: {
      Index t = 0;
      for (const auto& k : n.kids) t += min_len(k);
      return t;
    }
    case Node::kAlt: {
      Index t = kIndexMax;
      for (const auto& k : n.kids) t = std::min(t, min_len(k));
      return t;
    }
    case Node::kRepeat:
      return n.min * min_len(n.kids[0]);
  }
  return 0;
}

// Repeated items must consume: sre's empty-iteration rules never come up then,
// and the unrolled program is a finite DAG.
bool repeats_consume(const Node& n) {
  if (n.kind == Node::kRepeat && min_len(n.kids[0]) == 0) return false;
  for (const auto& k : n.kids)
    if (!repeats_consume(k)) return false;
  return true;
}

class Emitter {
 public:
  explicit Emitter(Program& p) : p_(p) {}
  bool ok() const { return ok_; }

  int add(Inst in) {
    if (p_.code.size() >= static_cast<size_t>(kMaxInsts)) {
      ok_ = false;
      return 0;
    }
    if (in.op == kSplit) ++p_.splits;
    p_.code.push_back(in);
    return static_cast<int>(p_.code.size()) - 1;
  }

  // Emits `n` followed by the code at `next`; returns the entry point.
  int emit(const Node& n, int next) {
    if (!ok_) return 0;
    switch (n.kind) {
      case Node::kSet:
        return add({kChar, 0, next, -1, n.set});
      case Node::kBound:
        return add({kBound, 0, next, -1, -1});
      case Node::kNotBehind:
        return add({kNotBehind, 0, next, -1, n.set});
      case Node::kNotAhead:
        return add({kNotAhead, 0, next, -1, n.set});
      case Node::kSeq:
        for (auto it = n.kids.rbegin(); it != n.kids.rend(); ++it) next = emit(*it, next);
        return next;
      case Node::kGroup: {
        int t = add({kSave, 1, next, -1, -1});
        t = emit(n.kids[0], t);
        return add({kSave, 0, t, -1, -1});
      }
      case Node::kAlt: {
        int entry = emit(n.kids.back(), next);
        for (size_t j = n.kids.size() - 1; j-- > 0;) {
          int e = emit(n.kids[j], next);
          entry = add({kSplit, 0, e, entry, -1});
        }
        return entry;
      }
      case Node::kRepeat: {
        // x{m,n} greedy: m copies, then n-m nested "one more, else stop".
        int t = next;
        for (int k = 0; k < n.max - n.min; ++k) {
          int body = emit(n.kids[0], t);
          t = add({kSplit, 0, body, next, -1});
        }
        for (int k = 0; k < n.min; ++k) t = emit(n.kids[0], t);
        return t;
      }
    }
    return next;
  }

 private:
  Program& p_;
  bool ok_ = true;
};

// Zero-width closure of `pcs` (assertions taken as passable), collecting the
// kChar instructions reached; returns whether kMatch is reachable.
bool closure(const Program& p, std::vector<int> pcs, std::vector<int>& chars) {
  std::vector<char> seen(p.code.size(), 0);
  bool match = false;
  chars.clear();
  while (!pcs.empty()) {
    int pc = pcs.back();
    pcs.pop_back();
    if (seen[pc]) continue;
    seen[pc] = 1;
    const Inst& in = p.code[pc];
    switch (in.op) {
      case kChar:
        chars.push_back(pc);
        break;
      case kSplit:
        pcs.push_back(in.y);
        pcs.push_back(in.x);
        break;
      case kMatch:
        match = true;
        break;
      default:
        pcs.push_back(in.x);
        break;
    }
  }
  return match;
}

// Whether every path from `pc` to a consuming instruction or the end passes \b.
bool bound_first(const Program& p, int pc) {
  const Inst& in = p.code[pc];
  switch (in.op) {
    case kBound:
      return true;
    case kChar:
    case kMatch:
      return false;
    case kSplit:
      return bound_first(p, in.x) && bound_first(p, in.y);
    default:
      return bound_first(p, in.x);
  }
}

void first_sets(Program& p) {
  const size_t m = p.code.size();
  p.first.assign(m, Bits256{});
  p.first_flags.assign(m, 0);
  // Every instruction's successors were emitted before it, so one pass in
  // index order sees them done.
  for (size_t pc = 0; pc < m; ++pc) {
    const Inst& in = p.code[pc];
    switch (in.op) {
      case kChar: {
        const CharSet& cs = p.sets[in.set];
        p.first[pc] = cs.low;
        p.first_flags[pc] = cs.high_possible ? kFirstHigh : 0;
        break;
      }
      case kMatch:
        p.first_flags[pc] = kFirstNullable;
        break;
      case kSplit:
        p.first[pc] = p.first[in.x];
        p.first[pc] |= p.first[in.y];
        p.first_flags[pc] = p.first_flags[in.x] | p.first_flags[in.y];
        break;
      default:
        p.first[pc] = p.first[in.x];
        p.first_flags[pc] = p.first_flags[in.x];
        break;
    }
  }
}

void analyse(Program& p) {
  first_sets(p);
  p.nfilter = static_cast<int>(std::min<Index>(p.min_len, kFilterLen));
  std::vector<int> pcs{p.start}, chars;
  bool first_in_word = true;
  for (int k = 0; k < p.nfilter; ++k) {
    closure(p, pcs, chars);
    pcs.clear();
    for (int pc : chars) {
      const CharSet& cs = p.sets[p.code[pc].set];
      p.filter[k] |= cs.low;
      if (cs.high_possible) p.filter_high[k] = true;
      if (k == 0) {
        for (int w = 0; w < 4; ++w)
          if (cs.low.w[w] & ~word_low().w[w]) first_in_word = false;
        // Above U+00FF only decimal digits (alphanumeric) or \w are known word characters.
        if (cs.negate || cs.space || (!cs.ranges.empty() && cs.high_possible)) first_in_word = false;
      }
      pcs.push_back(p.code[pc].x);
    }
  }
  p.word_start = p.min_len > 0 && first_in_word && bound_first(p, p.start);
}


}  // namespace

ProgramPtr compile(std::string_view pattern_utf8, std::string* error) {
  std::vector<uint32_t> cps;
  if (!decode_utf8(pattern_utf8, cps)) {
    if (error) *error = "pattern is not UTF-8";
    return nullptr;
  }
  ProgramPtr prog(new Program);
  Node root;
  Parser parser(std::move(cps), *prog);
  if (!parser.parse(root, error)) return nullptr;
  if (!repeats_consume(root)) {
    if (error) *error = "repeated item can match empty";
    return nullptr;
  }
  prog->min_len = min_len(root);
  if (prog->min_len == 0) {
    if (error) *error = "pattern can match empty";
    return nullptr;
  }
  Emitter em(*prog);
  int match = em.add({kMatch, 0, -1, -1, -1});
  prog->start = em.emit(root, match);
  if (!em.ok()) {
    if (error) *error = "pattern too large";
    return nullptr;
  }
  analyse(*prog);
  return prog;
}

}  // namespace scan
