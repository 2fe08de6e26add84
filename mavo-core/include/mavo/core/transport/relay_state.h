#pragma once
// The relay base URL, the proxy of every relay HTTP request, and the client built from them.
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "mavo/core/transport/http_client.h"
#include "mavo/wire/asio.h"

namespace mavo::core {

// The address every start begins with.
inline constexpr std::string_view kDefaultRelayBaseUrl = "https://relay.mavo.app";

struct ProxyConfig {
  std::string host;  // an IPv6 address is written in brackets
  std::string user;  // empty: no proxy authentication
  std::string password;
  uint16_t port = 0;
  bool operator==(const ProxyConfig&) const = default;
};

class RelayState {
 public:
  RelayState() : url_(kDefaultRelayBaseUrl) {}
  explicit RelayState(std::string url) : url_(std::move(url)) {}
  std::string get() const {
    std::lock_guard lock(mu_);
    return url_;
  }
  void set(std::string url) {
    std::lock_guard lock(mu_);
    url_ = std::move(url);
  }

 private:
  mutable std::mutex mu_;
  std::string url_;
};

class ProxyState {
 public:
  std::optional<ProxyConfig> get() const {
    std::lock_guard lock(mu_);
    return proxy_;
  }
  void set(std::optional<ProxyConfig> proxy) {
    std::lock_guard lock(mu_);
    proxy_ = std::move(proxy);
  }

 private:
  mutable std::mutex mu_;
  std::optional<ProxyConfig> proxy_;
};

struct ManualProxyState {
  std::atomic<bool> on{false};
};

// "socks5h://{host}:{port}".
std::string proxy_url(const ProxyConfig& proxy);
// Where requests go when the proxy address is unusable: a local port where nothing
// listens, so they fail instead of leaving without the proxy.
inline constexpr std::string_view kDeadProxyUrl = "socks5h://127.0.0.1:1";
// Time-outs and proxy of the relay HTTP clients.
HttpClientSettings relay_client_settings(const std::optional<ProxyConfig>& proxy);

std::string relay_base_url(const RelayState& relay);
std::expected<std::string, std::string> bot_url(const RelayState& relay, std::string_view bot_id,
                                                std::string_view leaf);
// Never fails: an unusable proxy becomes a local port where nothing listens, and a
// client that cannot be built becomes one that reaches nowhere, never one without proxy.
std::shared_ptr<HttpClient> build_http_client(const ProxyState& proxy);

// Commands.
void set_relay(RelayState& relay, std::string_view url);
void store_manual_proxy(ProxyState& proxy, ManualProxyState& manual, bool enabled, std::string_view host,
                        uint16_t port, std::string user, std::string password);
void set_proxy(ProxyState& proxy, ManualProxyState& manual, bool enabled, std::string_view host,
               uint16_t port, std::string user, std::string password);
std::optional<std::string> updater_proxy(const ProxyState& proxy);
boost::asio::awaitable<bool> test_proxy(std::string host, uint16_t port, std::string user, std::string password);

}  // namespace mavo::core
