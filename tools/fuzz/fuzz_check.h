#pragma once
// What the fuzz targets share: a failed property is reported like a crash, so that
// libFuzzer keeps the input that broke it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>

namespace mavo::fuzz {

inline void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz property broken: %s\n", what);
  std::abort();
}

// The same as base::BytesView, without the base layer (the Updater links nothing of ours).
inline std::span<const uint8_t> input(const uint8_t* data, size_t size) { return {data, size}; }

inline std::string_view text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace mavo::fuzz
