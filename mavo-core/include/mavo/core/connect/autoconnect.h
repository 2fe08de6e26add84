#pragma once
// Connection bring-up: the relay directly, else each channel of the channel list through
// a freshly started sidecar; and the loop that watches the route and re-picks it.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "mavo/core/connect/connect_handle.h"
#include "mavo/core/connect/tunnel.h"
#include "mavo/core/transport/relay_state.h"

namespace mavo::core {

inline constexpr std::string_view kAutoconnectProgress = "autoconnect:progress";

struct AutoConnectResult {
  bool connected = false;
  std::optional<std::string> label;  // "direct", or the channel's label (its id without one)
  std::optional<std::string> kind;   // "http" or "socks"
  std::vector<std::string> tried;    // "direct", then each channel id tried
  // {"connected", "label", "kind", "tried"} in this order.
  nlohmann::ordered_json to_json() const;
};

// The states the loop reaches through the application.
struct ConnectStates {
  RelayState& relay;
  ProxyState& proxy;
  TunnelState& tunnel;
  ManualProxyState& manual;
};

// True when any HTTP answer arrives from the relay base URL within 6 seconds.
boost::asio::awaitable<bool> probe_relay(const RelayState& relay, const ProxyState& proxy);

boost::asio::awaitable<AutoConnectResult> run_autoconnect(RelayState& relay, ProxyState& proxy, TunnelState& tunnel,
                                                          const ConnectHandle& app);

// Runs the application's key-package top-up, if it has one, and logs its outcome.
boost::asio::awaitable<void> ensure_key_packages(const ConnectHandle& app);

// Started once; never returns.
boost::asio::awaitable<void> autoconnect_loop(ConnectStates states, ConnectHandle app);

}  // namespace mavo::core
