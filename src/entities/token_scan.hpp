// The tokens of the five standard patterns in a text, in the collection order
// of token extraction, each with the offset where the placement puts it: what
// the records of RegExp_Predict's native path are made from, for a caller that
// wants those records' contents without the records (check_entity's
// re-extraction). The same two steps as RegExp_Predict's own scan: the
// matcher's findall of all five patterns, then place_substrings.
//
// Touches no Python object beyond reading the text's code points.
#pragma once

#include <vector>

#include "core/text.hpp"
#include "entities/matcher.hpp"
#include "entities/patterns.hpp"
#include "entities/placement.hpp"

namespace entities::token_scan {

struct Scan {
  std::vector<matcher::Span> spans;        // the token's span in the text
  std::vector<matcher::Pattern> patterns;  // the pattern that found it
  std::vector<Py_ssize_t> starts;          // where it is placed; -1: not placed
};

template <class Char>
void scan_and_place(const Char* s, Py_ssize_t n, Scan& scan) {
  std::vector<matcher::Span> found[matcher::kPatternCount];
  matcher::findall_all(s, n, found);
  size_t total = 0;
  for (const auto& f : found) total += f.size();
  scan.spans.reserve(total);
  scan.patterns.reserve(total);
  for (matcher::Pattern p : patterns::kCollectionOrder) {
    for (const matcher::Span& sp : found[static_cast<int>(p)]) {
      scan.spans.push_back(sp);
      scan.patterns.push_back(p);
    }
  }
  placement::place_substrings(s, n, scan.spans, scan.starts);
}

// For a ready exact str. May throw std::bad_alloc.
inline void scan_text(PyObject* text, Scan& scan) {
  core::visit_kind(text, [&](const auto* s, Py_ssize_t n) { scan_and_place(s, n, scan); });
}

}  // namespace entities::token_scan
