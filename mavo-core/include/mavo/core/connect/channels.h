#pragma once
// The relay's signed channel list: ways to reach the relay through the transport
// sidecar when the direct route is blocked, and the order in which they are tried.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "mavo/core/connect/connect_handle.h"
#include "mavo/core/transport/relay_state.h"

namespace mavo::core {

inline constexpr std::string_view kChannelsRoute = "/v1/transport/channels";
inline constexpr std::string_view kChannelsSigHeader = "x-channels-sig";
inline constexpr std::string_view kBuiltInBundle = R"({"rev":0,"channels":[]})";

struct Channel {
  std::string id;
  std::string kind;  // bring-up uses "socks" only
  std::optional<std::string> label;
  int64_t priority = 0;  // higher first
  std::optional<uint16_t> socks_port;
  nlohmann::json singbox;  // the sidecar's whole configuration; null when absent
};

struct Bundle {
  uint64_t rev = 0;
  std::vector<Channel> channels;
};

// A member given twice, a missing required member, a wrong type or text after the
// object makes the whole list unreadable.
std::expected<Bundle, std::string> read_bundle(std::string_view text);

struct FetchedBundle {
  std::string body;
  std::string signature;
};

// The first list a host serves that verifies: the relay, then MAVO_BOOTSTRAP_HOSTS.
boost::asio::awaitable<std::expected<FetchedBundle, std::string>> fetch_channel_bundle(
    const RelayState& relay, const ProxyState& proxy, const ConnectHandle& app);

// Whether a signed list may be used: its revision may never go below "channel-rev".
bool accept_channel_bundle(const ConnectHandle& app, std::string_view body);

// The channels of the accepted list (if any) and the built-in one, in trying order.
std::vector<Channel> channel_candidates(const ConnectHandle& app, const std::optional<std::string>& accepted);

// The file in the data folder, which is created when missing; none without a folder.
std::optional<std::filesystem::path> data_file_path(const ConnectHandle& app, std::string_view name);
void save_last_channel(const ConnectHandle& app, std::string_view id);

// "channel-rev": white space around, an optional '+', decimal digits; anything else is 0.
uint64_t parse_channel_rev(std::string_view text);

}  // namespace mavo::core
