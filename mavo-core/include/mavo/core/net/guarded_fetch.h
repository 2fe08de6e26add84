#pragma once
// The one way to fetch an address that came from outside (a subscription, later link
// previews): http and https only, every resolved address of every hop must be public,
// redirects are followed here (at most two), time and size are bounded.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mavo/core/net/http_client.h"
#include "mavo/core/net/relay_state.h"

namespace mavo::core {

inline constexpr std::string_view kPreviewUserAgent = "TelegramBot (like TwitterBot)";

// Tests reach stand-ins on 127.0.0.1 only: they name the exact addresses to let through.
// Set in code by a test; nothing in the program calls it, and nothing reads it from outside.
void allow_addresses_for_tests(std::vector<boost::asio::ip::address> addresses);

using HostResolver =
    std::function<std::optional<std::vector<boost::asio::ip::tcp::endpoint>>(const std::string& host, uint16_t port)>;
// The system resolver.
std::optional<std::vector<boost::asio::ip::tcp::endpoint>> resolve_host(const std::string& host, uint16_t port);

// The first resolved address, when every one of them is public.
boost::asio::awaitable<std::optional<boost::asio::ip::tcp::endpoint>> preview_check_host(
    std::string host, uint16_t port, HostResolver resolver = resolve_host);

// A client for one request: through the proxy, or pinned to the approved address.
struct PreviewClient {
  std::shared_ptr<HttpClient> client;
  std::vector<std::string> resolve;
  HttpRequest get(std::string url) const;
};
std::expected<PreviewClient, std::string> build_preview_client(const std::optional<ProxyConfig>& proxy,
                                                               const std::string& host,
                                                               const boost::asio::ip::tcp::endpoint& approved);

// The body of a 2xx answer, cut at `cap` bytes, as UTF-8 text; nothing on any failure.
boost::asio::awaitable<std::optional<std::string>> preview_get_text(std::string url,
                                                                    std::optional<ProxyConfig> proxy, size_t cap);

}  // namespace mavo::core
