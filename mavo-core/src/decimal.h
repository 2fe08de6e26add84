#pragma once
// Unsigned decimal text as links, lists and files of this layer write it.
#include <cstdint>
#include <optional>
#include <string_view>

namespace mavo::core::detail {

// One or more decimal digits after an optional '+', at most `max`.
inline std::optional<uint64_t> parse_decimal(std::string_view s, uint64_t max = UINT64_MAX) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace mavo::core::detail
