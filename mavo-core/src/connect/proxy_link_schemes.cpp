// The Shadowsocks, Hysteria2, TUIC and SOCKS readers.
#include "mavo/core/connect/proxy_link.h"

#include "share_link_parts.h"

namespace mavo::core {
namespace {

using detail::query_value;

// The fallback applies only when query_value finds nothing. The result is a copy, so a caller may
// pass a pointer into a string of its own.
std::string query_or(const ShareLinkUrl& url, const char* key, const char* fallback) {
  const std::string* v = query_value(url, key);
  return v ? *v : std::string(fallback);
}

// The comparison is exact: "TRUE" and "yes" count as false.
bool one_or_true(const std::string& v) { return v == "1" || v == "true"; }

// Splits at the first colon, so the password may contain more: "m:a:b" gives method "m" and
// password "a:b". The caller must have checked that a colon exists; without one, both fields would
// receive the whole text.
Outbound shadowsocks(std::pair<std::string, uint16_t> hp, std::string_view creds) {
  size_t colon = creds.find(':');
  return Outbound{{"type", "shadowsocks"},
                  {"server", std::move(hp.first)},
                  {"server_port", hp.second},
                  {"method", std::string(creds.substr(0, colon))},
                  {"password", std::string(creds.substr(colon + 1))}};
}

}  // namespace

// Reads two layouts: Base64 credentials followed by a plain "@host:port", or the entire
// "method:password@host:port" in Base64. The query is dropped, so parameters in it have no effect.
LinkResult<Outbound> parse_ss_link(std::string_view rest) {
  rest = rest.substr(0, rest.find('#'));
  rest = rest.substr(0, rest.find('?'));
  // '@' does not occur in Base64, so finding one before decoding tells the first layout from the
  // second.
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) {
    auto creds = decode_base64_text(rest.substr(0, at));
    if (!creds) return std::unexpected("ss: не декодируется метод/пароль");
    if (creds->find(':') == std::string::npos) return std::unexpected("ss: ждали method:password");
    auto hp = parse_host_port(rest.substr(at + 1));
    if (!hp) return std::unexpected(hp.error());
    return shadowsocks(std::move(*hp), *creds);
  }
  auto whole = decode_base64_text(rest);
  if (!whole) return std::unexpected("ss: не декодируется ссылка");
  // The last '@' separates the address, so a password may contain one: "m:p@q@h:1" gives password
  // "p@q", host "h" and port 1.
  size_t at = whole->rfind('@');
  if (at == std::string::npos) return std::unexpected("ss: ждали creds@host:port");
  std::string_view creds = std::string_view(*whole).substr(0, at);
  if (creds.find(':') == std::string_view::npos) return std::unexpected("ss: ждали method:password");
  auto hp = parse_host_port(std::string_view(*whole).substr(at + 1));
  if (!hp) return std::unexpected(hp.error());
  return shadowsocks(std::move(*hp), creds);
}

// The userinfo as a whole is the password, including a colon if it has one.
LinkResult<Outbound> parse_hysteria2_link(std::string_view rest) {
  auto url = parse_share_link_url(rest);
  if (!url) return std::unexpected(url.error());
  if (!url->userinfo) return std::unexpected("hysteria2: нет пароля");
  Outbound out = {{"type", "hysteria2"},
                  {"server", url->host},
                  {"server_port", url->port},
                  {"password", percent_decode(*url->userinfo)}};
  for (const char* key : {"up_mbps", "down_mbps"}) {
    if (auto* v = query_value(*url, key)) {
      // A rate that is not a decimal number is left out and does not fail the link.
      if (auto n = detail::parse_decimal(*v)) out[key] = *n;
    }
  }
  Outbound tls = {{"enabled", true}, {"server_name", query_or(*url, "sni", url->host.c_str())}};
  if (auto* v = query_value(*url, "insecure"); v && one_or_true(*v)) tls["insecure"] = true;
  out["tls"] = std::move(tls);
  const std::string* obfs_password = query_value(*url, "obfs-password");
  if (!obfs_password) obfs_password = query_value(*url, "obfs_password");
  if (obfs_password) {
    out["obfs"] = {{"type", query_or(*url, "obfs", "salamander")}, {"password", *obfs_password}};
  }
  return out;
}

// Unlike the password schemes, this one needs both an id and a password, so userinfo without a
// colon is refused.
LinkResult<Outbound> parse_tuic_link(std::string_view rest) {
  auto url = parse_share_link_url(rest);
  if (!url) return std::unexpected(url.error());
  if (!url->userinfo) return std::unexpected("tuic: нет uuid:password");
  size_t colon = url->userinfo->find(':');
  if (colon == std::string::npos) return std::unexpected("tuic: ждали uuid:password");
  bool zero_rtt = true;
  // On by default; once the key is present, anything but "1" or "true" turns it off.
  if (auto* v = query_value(*url, "zero_rtt_handshake")) zero_rtt = one_or_true(*v);
  Outbound tls = {{"enabled", true}, {"server_name", query_or(*url, "sni", url->host.c_str())}};
  if (auto* alpn = query_value(*url, "alpn")) {
    tls["alpn"] = detail::split_commas(*alpn);
  }
  return Outbound{{"type", "tuic"},
                  {"server", url->host},
                  {"server_port", url->port},
                  {"uuid", percent_decode(url->userinfo->substr(0, colon))},
                  {"password", percent_decode(url->userinfo->substr(colon + 1))},
                  {"congestion_control", query_or(*url, "congestion_control", "bbr")},
                  {"udp_relay_mode", query_or(*url, "udp_relay_mode", "native")},
                  {"zero_rtt_handshake", zero_rtt},
                  {"tls", std::move(tls)}};
}

// Credentials are optional. Userinfo without a colon is ignored and the outbound is built without
// a login, so username and password appear together or not at all.
LinkResult<Outbound> parse_socks_link(std::string_view rest) {
  auto url = parse_share_link_url(rest);
  if (!url) return std::unexpected(url.error());
  // The version is fixed at "5", for the "socks" scheme as well as "socks5".
  Outbound out = {{"type", "socks"}, {"server", url->host}, {"server_port", url->port}, {"version", "5"}};
  if (url->userinfo) {
    size_t colon = url->userinfo->find(':');
    if (colon != std::string::npos) {
      out["username"] = percent_decode(url->userinfo->substr(0, colon));
      out["password"] = percent_decode(url->userinfo->substr(colon + 1));
    }
  }
  return out;
}

}  // namespace mavo::core
