/*
 * Turns a path into three 32-bit numbers through a keyed 128-bit SipHash. The input is mixed in as
 * 8-byte words, then a last word carries the tail and length.
 */
#include "assets/phf.h"

namespace mavo::desktop::phf {
namespace {

inline uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct State {
  uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  }
  void rounds(int n) {
    for (int i = 0; i < n; ++i) round();
  }
};

// Assembles bytes least significant first on any host: 01 02 gives 0x0201, and n = 0 gives 0.
inline uint64_t load_le(const unsigned char* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

}  // namespace

Hash128 siphash128(int c, int d, uint64_t k0, uint64_t k1, std::string_view data) {
  State s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
          k1 ^ 0x7465646279746573ULL};
  s.v1 ^= 0xee;
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  size_t n = data.size();
  size_t full = n - n % 8;
  for (size_t i = 0; i < full; i += 8) {
    uint64_t m = load_le(p + i, 8);
    s.v3 ^= m;
    s.rounds(c);
    s.v0 ^= m;
  }
  // The tail has at most 7 bytes, leaving the top byte for the length modulo 256. For 13 bytes, 8
  // go through the loop, 5 land here and the top byte is 0x0d.
  uint64_t last = (static_cast<uint64_t>(n) << 56) | load_le(p + full, n - full);
  s.v3 ^= last;
  s.rounds(c);
  s.v0 ^= last;
  s.v2 ^= 0xee;
  s.rounds(d);
  uint64_t h1 = s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
  s.v1 ^= 0xdd;
  s.rounds(d);
  uint64_t h2 = s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
  return {h1, h2};
}

// Both halves of h1 and the low half of h2 are used.
Hashes hash(uint64_t key, std::string_view path) {
  Hash128 h = siphash13_128(0, key, path);
  return {static_cast<uint32_t>(h.h1 >> 32), static_cast<uint32_t>(h.h1), static_cast<uint32_t>(h.h2)};
}

}  // namespace mavo::desktop::phf
