/*
 * Computes SipHash over byte buffers and keeps one key for the whole process. ProcessKeyedHash
 * gets the key from ProcessHashKey, which draws it once through DrawKey, then hashes with the 1-3
 * variant. DrawKey takes 16 bytes from SecureRandom; if that fails, it hashes the clocks, the
 * process id and a static's address with the 2-4 variant under a fixed key. SipHash reads input as
 * little-endian eight-byte words, mixes each through SipState rounds, then mixes a final block
 * tagged with the length and runs the finalisation rounds.
 */
#include "platform/foundation/keyed_hash.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace fnd {
namespace {

// Valid only for bits 1..63, since a shift by 64 is undefined; every call passes 13, 16, 17, 21 or
// 32.
inline uint64_t Rotl(uint64_t x, int bits) { return (x << bits) | (x >> (64 - bits)); }

struct SipState {
  uint64_t v0, v1, v2, v3;
  // One round applies add-rotate-xor to the pairs (v0,v1) and (v2,v3), which cross over through v0
  // += v3 and v2 += v1.
  void round() {
    v0 += v1;
    v1 = Rotl(v1, 13);
    v1 ^= v0;
    v0 = Rotl(v0, 32);
    v2 += v3;
    v3 = Rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = Rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = Rotl(v1, 17);
    v1 ^= v2;
    v2 = Rotl(v2, 32);
  }
};

// memcpy permits an unaligned p, and the swap makes the result little-endian on any host.
inline uint64_t LoadLittleEndian(const unsigned char* p) {
  uint64_t m;
  std::memcpy(&m, p, sizeof m);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  m = __builtin_bswap64(m);
#endif
  return m;
}

// Fills `count` bytes from getrandom(2), else /dev/urandom: false when neither gave them all.
bool SecureRandom(unsigned char* out, size_t count) {
  size_t got = 0;
  // getrandom may return fewer bytes than asked, so this loops; EINTR retries, and any other error
  // falls through to /dev/urandom.
  while (got < count) {
    const ssize_t n = getrandom(out + got, count - got, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      break;
    }
  }
  if (got == count) return true;
  const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  got = 0;
  while (got < count) {
    const ssize_t n = read(fd, out + got, count - got);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(fd);
  return got == count;
}

SipHashKey DrawKey() {
  unsigned char bytes[16];
  SipHashKey key;
  if (SecureRandom(bytes, sizeof bytes)) {
    key.k0 = LoadLittleEndian(bytes);
    key.k1 = LoadLittleEndian(bytes + 8);
    return key;
  }
  // No secure source: what differs from run to run, hashed under a fixed key, is still unknown
  // in advance to a program that this process serves.
  static int anchor;
  const uint64_t parts[4] = {
      static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()),
      static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()),
      static_cast<uint64_t>(getpid()), reinterpret_cast<uintptr_t>(&anchor)};
  const SipHashKey fixed{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};
  key.k0 = SipHash<2, 4>(fixed, parts, sizeof parts);
  // k1 hashes the same parts under a key derived from k0, so the two halves differ.
  key.k1 = SipHash<2, 4>(SipHashKey{key.k0, ~key.k0}, parts, sizeof parts);
  return key;
}

}  // namespace

template <int CompressionRounds, int FinalizationRounds>
uint64_t SipHash(const SipHashKey& key, const void* data, size_t bytes) {
  SipState s{key.k0 ^ 0x736f6d6570736575ULL, key.k1 ^ 0x646f72616e646f6dULL,
             key.k0 ^ 0x6c7967656e657261ULL, key.k1 ^ 0x7465646279746573ULL};
  const auto* p = static_cast<const unsigned char*>(data);
  // Covers whole blocks only: 15 bytes give one block and 7 tail bytes.
  const unsigned char* const end = p + (bytes & ~size_t{7});
  for (; p != end; p += 8) {
    const uint64_t m = LoadLittleEndian(p);
    s.v3 ^= m;
    for (int i = 0; i < CompressionRounds; ++i) s.round();
    s.v0 ^= m;
  }
  // The last block: the remaining bytes, and the length's low byte on top.
  uint64_t last = static_cast<uint64_t>(bytes) << 56;
  for (size_t i = 0; i < (bytes & 7); ++i) last |= static_cast<uint64_t>(p[i]) << (8 * i);
  s.v3 ^= last;
  for (int i = 0; i < CompressionRounds; ++i) s.round();
  s.v0 ^= last;
  s.v2 ^= 0xff;
  for (int i = 0; i < FinalizationRounds; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

// The template body exists only here, so the header's extern declarations link to these two
// instantiations.
template uint64_t SipHash<1, 3>(const SipHashKey&, const void*, size_t);
template uint64_t SipHash<2, 4>(const SipHashKey&, const void*, size_t);

const SipHashKey& ProcessHashKey() {
  // A function-local static is initialised once even under concurrent first calls, so every caller
  // sees the same key.
  static const SipHashKey key = DrawKey();
  return key;
}

uint64_t ProcessKeyedHash(const void* data, size_t bytes) {
  return SipHash<1, 3>(ProcessHashKey(), data, bytes);
}

}  // namespace fnd
