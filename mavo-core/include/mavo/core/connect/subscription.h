#pragma once
// Proxy subscriptions (published lists of share links) and the user's own proxy link.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "mavo/core/connect/tunnel.h"
#include "mavo/core/transport/relay_state.h"

namespace mavo::core {

inline constexpr size_t kSubscriptionMaxBytes = 524288;
inline constexpr uint16_t kUserLinkSocksPort = 2090;

// The supported lines of a subscription text, trimmed, one at a time.
class ProxyLinkLines {
 public:
  explicit ProxyLinkLines(std::string_view text) : rest_(text), done_(text.empty()) {}
  std::optional<std::string> next();

 private:
  std::string_view rest_;
  bool done_;
};

// How a subscription line is shown: its '#' name, else "scheme host:port", else the scheme.
std::string subscription_entry_name(std::string_view line);

// The sidecar configuration around the outbound of a user's link, as compact JSON text.
// `fingerprint` and `mux` adjust the outbound first.
std::string user_link_config(nlohmann::json outbound, const std::optional<std::string>& fingerprint, bool mux);

}  // namespace mavo::core
