// The placement's one hash table: open addressing from integer keys to values
// that are never negative (a negative value marks an empty slot), at most half
// full. Sized for a count of keys when made; insert() grows it as keys come,
// set() fills a slot that slot() found empty within that count; reset()
// empties it for another count in the storage it has. A table made
// with a filter keeps a bitmap of its keys' hashes (32 bits a key) that find()
// reads first, so that most absent keys cost one read of it.
//
// The keys follow the token texts, which the host chooses: the slots are keyed
// by a secret that the caller hands over once per process, before any
// placement (scan::key_hashes; the module hands it the secret it draws at
// import, core/host_hash.hpp, and mixes keys the same way), so that a host
// cannot aim its texts at one slot.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "scan/buffer.hpp"

namespace scan::detail {

// The secret (scan::key_hashes); until it is handed over, these constants.
struct HashKey {
  uint64_t multiplier;  // odd
  uint64_t offset;
};
inline HashKey g_hash_key{0x9E3779B97F4A7C15ull, 0};
inline bool g_hash_keyed = false;  // handed over: a second call keeps the first secret

// 64 well-mixed bits of `key`, keyed by the secret.
inline uint64_t mix64(uint64_t key) noexcept {
  uint64_t x = key * g_hash_key.multiplier + g_hash_key.offset;
  x ^= x >> 32;
  x *= 0xd6e8feb86659fd93ull;
  x ^= x >> 32;
  return x;
}

// A hash of a run of bytes, keyed by the secret.
inline uint64_t mix_bytes(const void* data, size_t len) noexcept {
  const auto* p = static_cast<const unsigned char*>(data);
  uint64_t h = g_hash_key.offset ^ (static_cast<uint64_t>(len) * 0x9E3779B97F4A7C15ull);
  size_t i = 0;
  for (; i + 8 <= len; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    h = mix64(h ^ w);
  }
  uint64_t tail = 0;
  std::memcpy(&tail, p + i, len - i);
  return mix64(h ^ tail ^ (static_cast<uint64_t>(len - i) << 56));
}

template <class Key>
class HashTable {
 public:
  HashTable() = default;
  explicit HashTable(size_t count, bool with_filter = false) { reset(count, with_filter); }

  // Empties the table and sizes it for `count` keys, in the storage it has
  // where that is enough (a table kept from one call to the next).
  void reset(size_t count, bool with_filter = false) {
    with_filter_ = with_filter;
    size_ = 0;
    size_t cap = 16;
    while (cap < 2 * count) cap *= 2;
    allocate(cap);
  }
  // Gives back storage of more than `keep` bytes.
  void trim(size_t keep) noexcept {
    if (slots_.capacity() * sizeof(Slot) > keep) Buffer<Slot>().swap(slots_);
    if (filter_.capacity() * sizeof(uint64_t) > keep) Buffer<uint64_t>().swap(filter_);
  }

  // The slot of `key`: val(slot) < 0 when the key is absent.
  size_t slot(Key key) const noexcept {
    size_t h = static_cast<size_t>(mix64(key)) & mask_;
    while (slots_[h].val >= 0 && slots_[h].key != key) h = (h + 1) & mask_;
    return h;
  }
  int32_t val(size_t slot) const noexcept { return slots_[slot].val; }
  // Fills the empty `slot` (as slot(key) gave it) with key and v >= 0.
  void set(size_t slot, Key key, int32_t v) noexcept {
    slots_[slot] = {key, v};
    note(key);
    ++size_;
  }
  // Gives the filled `slot` the value v >= 0.
  void replace(size_t slot, int32_t v) noexcept { slots_[slot].val = v; }
  // Adds an absent key, growing the table first where it would be more than
  // half full.
  void insert(Key key, int32_t v) {
    if (2 * (size_ + 1) > slots_.size()) grow();
    set(slot(key), key, v);
  }
  // The value of `key`, or -1.
  int32_t find(Key key) const noexcept {
    const uint64_t m = mix64(key);
    if (with_filter_) {
      const uint64_t bit = (m >> 20) & filter_mask_;
      if (!((filter_[bit >> 6] >> (bit & 63)) & 1)) return -1;
    }
    for (size_t h = static_cast<size_t>(m) & mask_;; h = (h + 1) & mask_) {
      if (slots_[h].val < 0 || slots_[h].key == key) return slots_[h].val;
    }
  }
  // Every value v of the table becomes f(v), which must not be negative.
  template <class F>
  void remap(F f) {
    for (Slot& sl : slots_)
      if (sl.val >= 0) sl.val = f(sl.val);
  }

 private:
  struct Slot {
    Key key;
    int32_t val;
  };
  void allocate(size_t cap) {
    slots_.assign(cap, Slot{Key{0}, -1});
    mask_ = cap - 1;
    filter_.assign(with_filter_ ? std::max<size_t>(cap / 4, 64) : 1, 0);
    filter_mask_ = filter_.size() * 64 - 1;
  }
  void note(Key key) noexcept {
    if (!with_filter_) return;
    const uint64_t bit = (mix64(key) >> 20) & filter_mask_;
    filter_[bit >> 6] |= uint64_t{1} << (bit & 63);
  }
  void grow() {
    Buffer<Slot> old = std::move(slots_);
    allocate(old.size() * 2);
    for (const Slot& sl : old) {
      if (sl.val < 0) continue;
      slots_[slot(sl.key)] = sl;
      note(sl.key);
    }
  }

  Buffer<Slot> slots_;
  size_t mask_ = 0, size_ = 0;
  bool with_filter_ = false;
  Buffer<uint64_t> filter_;
  uint64_t filter_mask_ = 0;
};

}  // namespace scan::detail
