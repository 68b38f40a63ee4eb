// A keyed hash of bytes and text for the indexes whose keys come from outside the process (names
// a served program chooses, keys of a peer's dictionary): SipHash-1-3 under a key drawn once per
// process from the kernel's secure random source. Whoever chooses the keys cannot know the hash
// key, so cannot compute keys that share a bucket or a slot of an index in advance.
//
// The hash of a text differs from one process to the next: nothing may store it, send it, or let
// it decide an order that anyone outside sees.
//
// Thread safety: every function may be called from any thread; the process key is drawn on first
// use and constant afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace fnd {

struct SipHashKey {
  uint64_t k0 = 0;  // The key's first eight bytes, little-endian.
  uint64_t k1 = 0;  // Its last eight.
};

// SipHash-c-d of `bytes` bytes at `data` under `key` (c compression rounds a block, d finalisation
// rounds). Instantiated for 1-3 (the process hash) and 2-4 (the reference's own variant).
template <int CompressionRounds, int FinalizationRounds>
uint64_t SipHash(const SipHashKey& key, const void* data, size_t bytes);
extern template uint64_t SipHash<1, 3>(const SipHashKey&, const void*, size_t);
extern template uint64_t SipHash<2, 4>(const SipHashKey&, const void*, size_t);

// The key of this process: 16 bytes from getrandom(2) (else /dev/urandom; should both fail, a
// mix of the clock, the process id and addresses that differ from run to run).
const SipHashKey& ProcessHashKey();

// SipHash-1-3 under the process key.
uint64_t ProcessKeyedHash(const void* data, size_t bytes);

// The hasher of an unordered container keyed by text, under the process key. Deliberately not
// noexcept: the standard library then keeps each node's hash beside it, so that a walk of a
// bucket compares hashes before texts and growing the table does not hash every key again.
struct KeyedTextHash {
  size_t operator()(std::u16string_view text) const {
    return static_cast<size_t>(ProcessKeyedHash(text.data(), text.size() * sizeof(char16_t)));
  }
  size_t operator()(std::string_view text) const {
    return static_cast<size_t>(ProcessKeyedHash(text.data(), text.size()));
  }
  size_t operator()(const std::u16string& text) const {
    return operator()(std::u16string_view(text));
  }
  size_t operator()(const std::string& text) const { return operator()(std::string_view(text)); }
};

}  // namespace fnd
