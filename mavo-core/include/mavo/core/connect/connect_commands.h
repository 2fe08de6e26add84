#pragma once
// The connection commands of the front end, as plain functions over the managed states.
// Each answers what a command body answers: a JSON value, or an error text.
#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "mavo/core/connect/autoconnect.h"
#include "mavo/core/connect/connect_handle.h"
#include "mavo/core/connect/tunnel.h"
#include "mavo/core/transport/relay_state.h"

namespace mavo::core {

using ConnectCommandResult = std::expected<nlohmann::json, std::string>;

// "transport_channels": the fetched list's body as a JSON string, unparsed.
boost::asio::awaitable<ConnectCommandResult> transport_channels(const RelayState& relay, const ProxyState& proxy,
                                                                const ConnectHandle& app);
// "tunnel_start": "binary" is required but the program is always looked up.
boost::asio::awaitable<ConnectCommandResult> tunnel_start(TunnelState& tunnel, ProxyState& proxy,
                                                          std::string config_json, uint16_t socks_port,
                                                          std::string binary);
ConnectCommandResult tunnel_stop(TunnelState& tunnel, ProxyState& proxy);
ConnectCommandResult tunnel_running(const TunnelState& tunnel);
// "auto_connect": the bring-up run's result.
boost::asio::awaitable<ConnectCommandResult> auto_connect(RelayState& relay, ProxyState& proxy, TunnelState& tunnel,
                                                          const ConnectHandle& app);
// "import_subscription": [{"name", "link"}, ...] in line order.
boost::asio::awaitable<ConnectCommandResult> import_subscription(const ProxyState& proxy, std::string url);
// "set_user_proxy_link": starts the sidecar on the link; "pin" keeps the loop away.
boost::asio::awaitable<ConnectCommandResult> set_user_proxy_link(TunnelState& tunnel, ProxyState& proxy,
                                                                 ManualProxyState& manual, std::string link,
                                                                 std::optional<std::string> fingerprint, bool mux,
                                                                 bool pin);

}  // namespace mavo::core
