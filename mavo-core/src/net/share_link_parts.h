#pragma once
// Small pieces both share-link files use.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mavo/core/net/proxy_link.h"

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

inline const std::string* query_value(const ShareLinkUrl& url, const char* key) {
  auto it = url.query.find(key);
  return it == url.query.end() ? nullptr : &it->second;
}

// The parts of `value` between commas, empty parts kept.
inline nlohmann::json split_commas(const std::string& value) {
  nlohmann::json out = nlohmann::json::array();
  size_t start = 0;
  for (;;) {
    size_t cut = value.find(',', start);
    out.push_back(value.substr(start, cut == std::string::npos ? std::string::npos : cut - start));
    if (cut == std::string::npos) return out;
    start = cut + 1;
  }
}

}  // namespace mavo::core::detail
