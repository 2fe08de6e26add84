/*
 * Reads a subscription text one line at a time, keeps the lines that are share links, names them
 * for display and wraps one parsed outbound in a complete JSON config. Each call to next() resumes
 * where the previous one stopped, with rest_ and done_ holding the position. Naming works on the
 * link text alone, while the config is built from an outbound that is already JSON.
 */
#include "mavo/core/connect/subscription.h"

#include "mavo/core/connect/proxy_link.h"
#include "mavo/core/transport/url.h"

namespace mavo::core {

std::optional<std::string> ProxyLinkLines::next() {
  static constexpr std::string_view kPrefixes[] = {"vless://",     "vmess://", "ss://",     "trojan://", "hysteria2://",
                                                   "hy2://",       "tuic://",  "socks5://", "socks://"};
  while (!done_) {
    size_t nl = rest_.find('\n');
    std::string_view line = rest_.substr(0, nl);
    if (nl == std::string_view::npos) {
      done_ = true;
    } else {
      rest_.remove_prefix(nl + 1);
      // A text ending in a newline finishes here, so no extra empty line is examined on the next
      // pass.
      done_ = rest_.empty();
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string trimmed = trim_unicode(line);
    std::string probe = trimmed.substr(0, 12);
    for (char& c : probe)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (auto prefix : kPrefixes) {
      if (probe.starts_with(prefix)) return trimmed;
    }
  }
  return std::nullopt;
}

std::string subscription_entry_name(std::string_view line) {
  if (size_t hash = line.find('#'); hash != std::string_view::npos) {
    std::string name = percent_decode(line.substr(hash + 1));
    // A fragment such as #%20 decodes to blank text and falls through to a name made from scheme,
    // host and port, for example "trojan host:443".
    if (!trim_unicode(name).empty()) return name;
  }
  size_t sep = line.find("://");
  std::string scheme(line.substr(0, sep));
  if (sep == std::string_view::npos) return scheme;
  auto url = parse_share_link_url(line.substr(sep + 3));
  if (!url) return scheme;
  return scheme + " " + url->host + ":" + std::to_string(url->port);
}

std::string user_link_config(nlohmann::json outbound, const std::optional<std::string>& fingerprint, bool mux) {
  if (fingerprint && !fingerprint->empty()) {
    auto tls = outbound.find("tls");
    if (tls != outbound.end() && tls->is_object() && tls->value("enabled", false) == true) {
      (*tls)["utls"] = {{"enabled", true}, {"fingerprint", *fingerprint}};
    }
  }
  const std::string type = outbound.value("type", "");
  if (mux && (type == "shadowsocks" || type == "trojan" || type == "vless" || type == "vmess")) {
    // Dropped before multiplex is set, so the outbound never carries both.
    outbound.erase("flow");
    outbound["multiplex"] = {{"enabled", true}, {"protocol", "h2mux"}, {"padding", true}};
  }
  nlohmann::json config = {
      {"inbounds", nlohmann::json::array({{{"type", "socks"}, {"listen", "127.0.0.1"}, {"listen_port", kUserLinkSocksPort}}})},
      {"outbounds", nlohmann::json::array({std::move(outbound)})}};
  return compact_json(config);
}

}  // namespace mavo::core
