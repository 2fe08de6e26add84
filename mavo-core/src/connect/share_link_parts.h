#pragma once
// Small pieces both share-link files use.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "decimal.h"
#include "mavo/core/connect/proxy_link.h"

namespace mavo::core::detail {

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
