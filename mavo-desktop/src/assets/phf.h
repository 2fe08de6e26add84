#pragma once
// SipHash with 128-bit output, and the hash-and-displace perfect hash over it that the
// embedded asset tables use. Shared by the program and the build-time generator.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace mavo::desktop::phf {

struct Hash128 {
  uint64_t h1;
  uint64_t h2;
};

// SipHash-c-d; the tables use c = 1, d = 3.
Hash128 siphash128(int c_rounds, int d_rounds, uint64_t k0, uint64_t k1, std::string_view data);
inline Hash128 siphash13_128(uint64_t k0, uint64_t k1, std::string_view data) {
  return siphash128(1, 3, k0, k1, data);
}

struct Hashes {
  uint32_t g;
  uint32_t f1;
  uint32_t f2;
};

// The path's hashes under the map's key (the key's first half is 0).
Hashes hash(uint64_t key, std::string_view path);

// The slot of a path in a table of n entries, given its bucket's displacement.
inline uint32_t displace(const Hashes& h, uint32_t d1, uint32_t d2, size_t n) {
  uint32_t v = d2 + h.f2 + h.f1 * d1;  // wraps
  return static_cast<uint32_t>(v % n);
}

}  // namespace mavo::desktop::phf
