/*
 * Keeps the relay address and proxy choice usable by the rest of the transport: it stores cleaned
 * settings, derives bot URLs from the relay base, and builds HTTP clients from the proxy state.
 * The main rule is that a configured proxy is not bypassed: when its settings are unusable, the
 * client is pointed at a dead proxy or made unusable.
 */
#include "mavo/core/transport/relay_state.h"

#include <curl/curl.h>

#include "mavo/core/transport/url.h"

namespace mavo::core {
// With curl's socks5h scheme the proxy resolves host names, so lookups do not go through local
// DNS.
std::string proxy_url(const ProxyConfig& proxy) {
  return "socks5h://" + proxy.host + ":" + std::to_string(proxy.port);
}

HttpClientSettings relay_client_settings(const std::optional<ProxyConfig>& proxy) {
  HttpClientSettings s;
  s.connect_timeout = std::chrono::seconds(10);
  s.total_timeout = std::chrono::seconds(20);
  if (proxy) {
    s.proxy = proxy_url(*proxy);
    // Credentials travel beside the URL here, so they need no escaping; updater_proxy embeds them
    // instead.
    if (!proxy->user.empty()) s.proxy_credentials = std::pair(proxy->user, proxy->password);
  }
  return s;
}

std::string relay_base_url(const RelayState& relay) { return relay.get(); }

std::expected<std::string, std::string> bot_url(const RelayState& relay, std::string_view bot_id,
                                                std::string_view leaf) {
  std::string base = relay_base_url(relay);
  CURLU* u = curl_url();
  if (!u) return std::unexpected("out of memory");
  // The handle serves to validate the base and is freed before rc is tested, so both outcomes
  // release it. The flag admits schemes curl itself cannot fetch.
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME);
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) return std::unexpected(curl_url_strerror(rc));
  auto scheme_end = base.find(':');
  if (scheme_end == std::string::npos || base.compare(scheme_end, 3, "://") != 0) {
    return std::unexpected("invalid relay url");
  }
  // The path runs from the first "/" after the authority to the query or fragment.
  size_t authority = scheme_end + 3;
  size_t tail = base.find_first_of("?#", authority);
  if (tail == std::string::npos) tail = base.size();
  size_t path_start = base.find('/', authority);
  if (path_start == std::string::npos || path_start > tail) path_start = tail;
  std::string path = base.substr(path_start, tail - path_start);
  while (!path.empty() && path.back() == '/') path.pop_back();
  for (std::string_view seg : {std::string_view("v1"), std::string_view("bots"), bot_id, leaf}) {
    // Dot segments are left out, so a bot id of ".." cannot climb to a parent path.
    if (seg == "." || seg == "..") continue;
    path += "/" + encode_path_segment(seg);
  }
  return base.substr(0, path_start) + path + base.substr(tail);
}

std::shared_ptr<HttpClient> build_http_client(const ProxyState& proxy_state) {
  auto proxy = proxy_state.get();
  HttpClientSettings s = relay_client_settings(proxy);
  if (s.proxy && !check_proxy_url(*s.proxy)) s.proxy = std::string(kDeadProxyUrl);
  if (auto c = HttpClient::build(s)) return *c;
  // Never a client without the proxy: one that goes nowhere instead.
  HttpClientSettings dead;
  dead.proxy = std::string(kDeadProxyUrl);
  dead.connect_timeout = std::chrono::seconds(10);
  dead.total_timeout = std::chrono::seconds(20);
  if (auto c = HttpClient::build(dead)) return *c;
  return HttpClient::unusable();
}

void set_relay(RelayState& relay, std::string_view url) {
  std::string trimmed = trim_trailing_slashes(trim_unicode(url));
  // Blank input, or input of slashes alone, leaves the current relay in place.
  if (!trimmed.empty()) relay.set(std::move(trimmed));
}

void store_manual_proxy(ProxyState& proxy, ManualProxyState& manual, bool enabled, std::string_view host,
                        uint16_t port, std::string user, std::string password) {
  std::string h = trim_unicode(host);
  // Enabling with a blank host counts as switching off: the stored proxy is cleared, and manual.on
  // stays in step with it.
  if (enabled && !h.empty()) {
    proxy.set(ProxyConfig{std::move(h), std::move(user), std::move(password), port});
    manual.on = true;
  } else {
    proxy.set(std::nullopt);
    manual.on = false;
  }
}

void set_proxy(ProxyState& proxy, ManualProxyState& manual, bool enabled, std::string_view host, uint16_t port,
               std::string user, std::string password) {
  store_manual_proxy(proxy, manual, enabled, host, port, std::move(user), std::move(password));
}

std::optional<std::string> updater_proxy(const ProxyState& proxy_state) {
  auto p = proxy_state.get();
  if (!p) return std::nullopt;
  std::string creds;
  // User and password are escaped so that ":" or "@" inside them cannot shift the host part.
  if (!p->user.empty()) creds = encode_userinfo(p->user) + ":" + encode_userinfo(p->password) + "@";
  return "socks5h://" + creds + p->host + ":" + std::to_string(p->port);
}

}  // namespace mavo::core
