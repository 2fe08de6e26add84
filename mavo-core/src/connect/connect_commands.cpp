/*
 * Adapts the connection functions to commands that answer with a JSON value or an error text. Most
 * of the work is handed on to the channel, tunnel and search code; importing a subscription and
 * applying a user's own link add steps here. Commands with nothing to report answer with JSON
 * null.
 */
#include "mavo/core/connect/connect_commands.h"

#include "mavo/core/connect/channels.h"
#include "mavo/core/connect/proxy_link.h"
#include "mavo/core/connect/subscription.h"
#include "mavo/core/fetch/guarded_fetch.h"
#include "mavo/core/transport/url.h"

namespace mavo::core {

namespace asio = boost::asio;

// The answer is the list's text as one JSON string, not a parsed object. The saved revision is
// neither checked nor advanced.
asio::awaitable<ConnectCommandResult> transport_channels(const RelayState& relay, const ProxyState& proxy,
                                                         const ConnectHandle& app) {
  auto fetched = co_await fetch_channel_bundle(relay, proxy, app);
  if (!fetched) co_return std::unexpected(fetched.error());
  co_return nlohmann::json(fetched->body);
}

// The last parameter is accepted but ignored.
asio::awaitable<ConnectCommandResult> tunnel_start(TunnelState& tunnel, ProxyState& proxy, std::string config_json,
                                                   uint16_t socks_port, std::string /*binary*/) {
  auto started = co_await start_tunnel(tunnel, proxy, std::move(config_json), socks_port);
  if (!started) co_return std::unexpected(started.error());
  co_return nlohmann::json(nullptr);
}

ConnectCommandResult tunnel_stop(TunnelState& tunnel, ProxyState& proxy) {
  stop_tunnel(tunnel, proxy);
  return nlohmann::json(nullptr);
}

ConnectCommandResult tunnel_running(const TunnelState& tunnel) { return nlohmann::json(tunnel.running()); }

// Does not consult the manual flag, and the search begins by stopping the current tunnel. Finding
// no channel is not an error: the result then has "connected" set to false.
asio::awaitable<ConnectCommandResult> auto_connect(RelayState& relay, ProxyState& proxy, TunnelState& tunnel,
                                                   const ConnectHandle& app) {
  auto result = co_await run_autoconnect(relay, proxy, tunnel, app);
  co_return nlohmann::json(result.to_json());
}

asio::awaitable<ConnectCommandResult> import_subscription(const ProxyState& proxy, std::string url) {
  auto body = co_await preview_get_text(trim_unicode(url), proxy.get(), kSubscriptionMaxBytes);
  if (!body) co_return std::unexpected("не удалось загрузить подписку");
  std::string text = std::move(*body);
  // A subscription may be plain text or Base64. The decoded form is used only if it contains
  // "://"; otherwise the body stays as it came. A plain list of links contains ':', which Base64
  // does not, so it is kept.
  if (auto decoded = decode_base64_text(text); decoded && decoded->find("://") != std::string::npos) {
    text = std::move(*decoded);
  }
  nlohmann::json entries = nlohmann::json::array();
  ProxyLinkLines lines(text);
  while (auto line = lines.next()) {
    entries.push_back({{"name", subscription_entry_name(*line)}, {"link", *line}});
  }
  if (entries.empty()) co_return std::unexpected("в подписке нет поддерживаемых ссылок");
  co_return entries;
}

// The link is parsed before the tunnel is touched, so a malformed one leaves the running
// connection alone.
asio::awaitable<ConnectCommandResult> set_user_proxy_link(TunnelState& tunnel, ProxyState& proxy,
                                                          ManualProxyState& manual, std::string link,
                                                          std::optional<std::string> fingerprint, bool mux, bool pin) {
  auto outbound = parse_proxy_link(link);
  if (!outbound) co_return std::unexpected(outbound.error());
  std::string config = user_link_config(std::move(*outbound), fingerprint, mux);
  auto started = co_await start_tunnel(tunnel, proxy, std::move(config), kUserLinkSocksPort);
  if (!started) co_return std::unexpected(started.error());
  // Set only after a successful start, because the flag makes the background loop stop probing and
  // replacing the tunnel. With `pin` false the flag keeps its earlier value.
  if (pin) manual.on = true;
  co_return nlohmann::json(nullptr);
}

}  // namespace mavo::core
