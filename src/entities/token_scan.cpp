/*
 * Scans a text for the tokens of five patterns, flattens the per-pattern lists into parallel
 * arrays and has each token placed in the text. A caller takes a TokensLease, checks get() for
 * null, then passes the buffers to find_tokens. The thread's buffers outlive the call, and the
 * lease's destructor makes them available again.
 */
#include "entities/token_scan.hpp"

#include <new>

#include "core/cpp_exceptions.hpp"
#include "core/path_counts.hpp"
#include "core/text.hpp"
#include "entities/pattern_names.hpp"
#include "scan/placement.hpp"

namespace entities::token_scan {

namespace {

template <class V>
void trim_one(V& v, size_t keep = Tokens::kKeepBytes) noexcept {
  // Swapping with an empty temporary hands it the memory, which is freed as the statement ends.
  if (v.capacity() * sizeof(typename V::value_type) > keep) V().swap(v);
}

// The scan's own lists are kept up to this size from one call to the next.
constexpr size_t kKeepFoundBytes = size_t{1} << 20;

template <class Char>
void scan_and_place(const Char* s, Py_ssize_t n, Tokens& tokens) {
  for (auto& f : tokens.found) f.clear();
  patterns::engine().findall_all(s, n, tokens.found);
  size_t total = 0;
  for (const auto& f : tokens.found) total += f.size();
  tokens.spans.clear();
  tokens.patterns.clear();
  tokens.spans.reserve(total);
  tokens.patterns.reserve(total);
  // Index k means the same token in spans and patterns, so both are pushed together.
  for (Pattern p : patterns::kCollectionOrder) {
    for (const scan::Span& sp : tokens.found[static_cast<int>(p)]) {
      tokens.spans.push_back(sp);
      tokens.patterns.push_back(p);
    }
  }
  // Copied: what the scan found is not held through the placement and the
  // records where it is large.
  for (auto& f : tokens.found) {
    f.clear();
    trim_one(f, kKeepFoundBytes);
  }
  scan::place_substrings(s, n, tokens.spans, tokens.starts, &tokens.ids);
  tokens.lengths.resize(total);
  // Taken before the spans are cleared below: a span from 5 to 9 gives 4.
  for (size_t k = 0; k < total; ++k)
    tokens.lengths[k] = static_cast<uint32_t>(tokens.spans[k].end - tokens.spans[k].start);
  tokens.spans.clear();
  trim_one(tokens.spans, kKeepFoundBytes);
}

}  // namespace

void Tokens::trim() noexcept {
  for (auto& f : found) trim_one(f);
  trim_one(spans), trim_one(patterns), trim_one(lengths), trim_one(starts), trim_one(ids);
}

TokensLease::TokensLease() {
  thread_local Tokens mine;
  if (!mine.in_use) {
    mine.in_use = true;
    tokens_ = &mine;
  } else {
    // A nested call on this thread lands here; a failed allocation leaves tokens_ null instead of
    // throwing.
    own_.reset(new (std::nothrow) Tokens);
    tokens_ = own_.get();
  }
}

TokensLease::~TokensLease() {
  // A Tokens of the call's own is freed by own_, so only the thread's is trimmed and released.
  if (tokens_ != nullptr && !own_) {
    tokens_->trim();
    tokens_->in_use = false;
  }
}

int find_tokens(PyObject* text, Tokens& tokens) {
  assert(core::compat::unicode_is_ready(text));
  auto work = [&] { core::visit_kind(text, [&](const auto* s, Py_ssize_t n) { scan_and_place(s, n, tokens); }); };
  // A text of 32768 code points or more runs without the lock.
  const int done = releases_lock(PyUnicode_GET_LENGTH(text)) ? core::run_without_gil(work) : core::run_catching(work);
  // Counted with the lock held again.
  if (done == 0) core::count(core::Path::automaton_scan);
  return done;
}

}  // namespace entities::token_scan

extern "C" int uq_automaton_built(void) { return entities::patterns::g_engine != nullptr ? 1 : 0; }
