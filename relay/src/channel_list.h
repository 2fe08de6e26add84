#pragma once
// The channel list route: a list given to the relay at start, served with its signature.
#include <expected>
#include <filesystem>
#include <string>

#include "mavo/relay/error.h"
#include "mavo/relay/routes.h"

namespace mavo::relay {

struct ChannelList {
  base::Bytes body;       // served exactly as read
  std::string signature;  // Ed25519 over the body, standard Base64
};

// Reads the list and the signing key's seed (64 hex digits, white space around allowed).
std::expected<ChannelList, RelayError> load_channel_list(const std::filesystem::path& list,
                                                         const std::filesystem::path& key);
RouteHandler channel_list_route(ChannelList list);

}  // namespace mavo::relay
