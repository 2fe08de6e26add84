#pragma once
// Proxy share links ("vless://…", "ss://…", …) turned into one outbound of the transport
// sidecar's configuration, or into a short error text shown to the user unchanged.
// Pure: reads nothing but its argument.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace mavo::core {

// Outbounds are JSON objects whose members are kept (and written) in byte order.
using Outbound = nlohmann::json;
template <typename T>
using LinkResult = std::expected<T, std::string>;

// The URL form of a link after its scheme.
struct ShareLinkUrl {
  std::string host;  // without brackets for IPv6
  uint16_t port = 0;
  std::optional<std::string> userinfo;  // before the authority's last '@', as written
  std::map<std::string, std::string> query;  // values percent-decoded once; the last one wins
};

LinkResult<Outbound> parse_proxy_link(std::string_view link);

LinkResult<std::pair<std::string, uint16_t>> parse_host_port(std::string_view text);
// "%XX" decoded; a lone or malformed '%' and '+' stay; invalid UTF-8 becomes U+FFFD.
std::string percent_decode(std::string_view text);
// Standard then URL-safe alphabet, padded then unpadded; the bytes must be UTF-8.
std::optional<std::string> decode_base64_text(std::string_view text);
LinkResult<ShareLinkUrl> parse_share_link_url(std::string_view rest);
Outbound build_link_tls(const ShareLinkUrl& url, bool reality);
std::optional<Outbound> build_link_transport(const ShareLinkUrl& url);

// The readers of each scheme, given the text after "://".
LinkResult<Outbound> parse_vless_link(std::string_view rest);
LinkResult<Outbound> parse_vmess_link(std::string_view rest);
LinkResult<Outbound> parse_trojan_link(std::string_view rest);
LinkResult<Outbound> parse_ss_link(std::string_view rest);
LinkResult<Outbound> parse_hysteria2_link(std::string_view rest);
LinkResult<Outbound> parse_tuic_link(std::string_view rest);
LinkResult<Outbound> parse_socks_link(std::string_view rest);

// Compact JSON text, members in byte order; invalid UTF-8 is replaced, never thrown on.
std::string compact_json(const nlohmann::json& value);

}  // namespace mavo::core
