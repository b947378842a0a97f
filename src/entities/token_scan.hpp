// Scan, then place: the tokens of the five standard patterns in a text, in
// the collection order of token extraction, each with the offset where the
// placement puts it. What the records of RegExp_Predict's native path are made
// from, and what check_entity's re-extraction takes without the records.
//
// Touches no Python object beyond reading the text's code points.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/path_counts.hpp"
#include "entities/patterns.hpp"
#include "scan/matcher.hpp"

namespace entities::token_scan {

// Texts at least this long are scanned and placed with the interpreter lock
// released; check_entity leaves them to RegExp_Predict itself.
inline constexpr Py_ssize_t kReleaseLockFrom = 1 << 15;
inline constexpr bool releases_lock(Py_ssize_t length) noexcept { return length >= kReleaseLockFrom; }

// The tokens of all five patterns in the collection order, with their
// patterns and lengths, where each is placed (-1: not placed; the text of a
// placed token stands there too), and which tokens have equal texts (ids from
// the placement, -1 where it had none). Their spans where the patterns
// matched them serve only the placement: they are not kept past it where
// they are many.
struct Tokens {
  scan::Buffer<scan::Span> found[kPatternCount];  // the scan's, by pattern
  scan::Buffer<scan::Span> spans;
  scan::Buffer<Pattern> patterns;
  scan::Buffer<uint32_t> lengths;
  scan::Buffer<Py_ssize_t> starts;
  scan::Buffer<int32_t> ids;
  bool in_use = false;

  // Buffers beyond this are given back after the call.
  static constexpr size_t kKeepBytes = size_t{16} << 20;
  void trim() noexcept;
};

// The thread's Tokens, kept from one call to the next so that a call
// allocates nothing here once the buffers have grown to its text; or one of
// the call's own when the thread's is in use (a call made while another holds
// them, as a label container's `in` may make). get() is null when there was no
// memory for one.
class TokensLease {
 public:
  TokensLease();
  ~TokensLease();
  TokensLease(const TokensLease&) = delete;
  TokensLease& operator=(const TokensLease&) = delete;
  Tokens* get() const noexcept { return tokens_; }

 private:
  Tokens* tokens_ = nullptr;
  std::unique_ptr<Tokens> own_;
};

// Fills `tokens` from an exact str that core::exact_str (core/text.hpp) has
// let through and that the caller holds for the whole call (it is read
// without the lock from kReleaseLockFrom on). 0, or -1 with an exception set.
int find_tokens(PyObject* text, Tokens& tokens);

}  // namespace entities::token_scan

// Whether the engine of the five patterns (patterns::g_engine, with its
// automaton) was built at import: 1 or 0. Outside the module's namespace, for
// the test that checks it on every interpreter (tests/test_native_paths.py),
// read through ctypes as the path counts are (core/path_counts.hpp): a
// pattern that the automaton declined would turn the native paths off and
// leave every answer right, only slower.
extern "C" UQ_EXPORT int uq_automaton_built(void);
