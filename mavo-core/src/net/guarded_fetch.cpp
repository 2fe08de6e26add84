#include "mavo/core/net/guarded_fetch.h"

#include <curl/curl.h>
#include <netdb.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "event/utf8.h"
#include "mavo/core/net/blocking.h"
#include "mavo/core/net/private_address.h"

namespace mavo::core {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

std::mutex& allowed_mutex() {
  static std::mutex m;
  return m;
}
std::vector<asio::ip::address>& allowed() {
  static std::vector<asio::ip::address> a;
  return a;
}

bool refused(const asio::ip::address& address) {
  if (!is_private_address(address)) return false;
  std::lock_guard lock(allowed_mutex());
  const auto& a = allowed();
  return std::find(a.begin(), a.end(), address) == a.end();
}

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

bool printable_or_tab(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
}

struct Url {
  CURLU* u = curl_url();
  ~Url() { curl_url_cleanup(u); }
  Url() = default;
  Url(const Url&) = delete;
  Url& operator=(const Url&) = delete;
  // Sets or, relative to the current value, resolves the URL.
  bool set(const std::string& text) {
    return u && curl_url_set(u, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
  }
  std::optional<std::string> get(CURLUPart part, unsigned flags = 0) const {
    char* out = nullptr;
    if (curl_url_get(u, part, &out, flags) != CURLUE_OK || !out) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
  }
};

// As a browser reads a URL: control characters and blanks around it dropped, tabs and
// line breaks inside it removed.
std::string url_text(std::string_view raw) {
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string out;
  for (char c : raw)
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  return out;
}

}  // namespace

void allow_addresses_for_tests(std::vector<asio::ip::address> addresses) {
  std::lock_guard lock(allowed_mutex());
  allowed() = std::move(addresses);
}

std::optional<std::vector<tcp::endpoint>> resolve_host(const std::string& host, uint16_t port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return std::nullopt;
  std::vector<tcp::endpoint> out;
  for (addrinfo* a = res; a; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      auto* sin = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
      asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &sin->sin_addr, 4);
      out.emplace_back(asio::ip::address_v4(b), port);
    } else if (a->ai_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sin6->sin6_addr, 16);
      out.emplace_back(asio::ip::address_v6(b, sin6->sin6_scope_id), port);
    }
  }
  freeaddrinfo(res);
  return out;
}

namespace {

// Not a coroutine: the closure is made here, outside any coroutine frame.
asio::awaitable<std::optional<std::vector<tcp::endpoint>>> resolve_on_pool(std::string host, uint16_t port,
                                                                           HostResolver resolver) {
  return run_blocking([host = std::move(host), port, resolver = std::move(resolver)] { return resolver(host, port); });
}

}  // namespace

asio::awaitable<std::optional<tcp::endpoint>> preview_check_host(std::string host, uint16_t port,
                                                                 HostResolver resolver) {
  auto list = co_await resolve_on_pool(std::move(host), port, std::move(resolver));
  if (!list || list->empty()) co_return std::nullopt;
  for (const auto& ep : *list) {
    if (refused(ep.address())) co_return std::nullopt;
  }
  co_return list->front();
}

HttpRequest PreviewClient::get(std::string url) const {
  HttpRequest r = http_get(std::move(url));
  r.headers.emplace_back("User-Agent", std::string(kPreviewUserAgent));
  r.resolve = resolve;
  return r;
}

std::expected<PreviewClient, std::string> build_preview_client(const std::optional<ProxyConfig>& proxy,
                                                               const std::string& host, const tcp::endpoint& approved) {
  HttpClientSettings s;
  s.total_timeout = std::chrono::seconds(12);
  PreviewClient pc;
  if (proxy) {
    // The proxy is handed the approved address, never the name: resolving it again there
    // could lead somewhere the check never saw.
    std::string url = proxy_url(*proxy);
    if (url.starts_with("socks5h://")) url.replace(0, 10, "socks5://");
    s.proxy = check_proxy_url(url) ? url : std::string(kDeadProxyUrl);
    if (!proxy->user.empty()) s.proxy_credentials = std::pair(proxy->user, proxy->password);
  }
  // The name stands for the approved address alone, directly and through the proxy.
  const auto& a = approved.address();
  std::string addr = a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
  pc.resolve.push_back(lower(host) + ":" + std::to_string(approved.port()) + ":" + addr);
  auto client = HttpClient::build(std::move(s));
  if (!client) return std::unexpected(client.error());
  pc.client = std::move(*client);
  return pc;
}

asio::awaitable<std::optional<std::string>> preview_get_text(std::string url, std::optional<ProxyConfig> proxy,
                                                             size_t cap) {
  Url current;
  if (!current.set(url_text(url))) co_return std::nullopt;
  for (int request = 0; request < 3; ++request) {
    auto scheme = current.get(CURLUPART_SCHEME);
    if (!scheme || (lower(*scheme) != "http" && lower(*scheme) != "https")) co_return std::nullopt;
    auto host = current.get(CURLUPART_HOST);
    if (!host || host->empty()) co_return std::nullopt;
    auto port = current.get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    auto full = current.get(CURLUPART_URL);
    if (!port || !full) co_return std::nullopt;
    auto approved = co_await preview_check_host(*host, static_cast<uint16_t>(std::stoul(*port)));
    if (!approved) co_return std::nullopt;
    auto client = build_preview_client(proxy, *host, *approved);
    if (!client) co_return std::nullopt;
    HttpRequest req = client->get(*full);
    req.max_body = cap;
    auto resp = co_await client->client->send(std::move(req));
    if (!resp) co_return std::nullopt;
    if (resp->status >= 300 && resp->status <= 399) {
      const std::string* location = resp->header("location");
      if (!location || !printable_or_tab(*location) || !current.set(*location)) co_return std::nullopt;
      continue;
    }
    if (resp->status < 200 || resp->status > 299) co_return std::nullopt;
    co_return utf8_lossy_sequences(std::string(resp->body.begin(), resp->body.end()));
  }
  co_return std::nullopt;
}

}  // namespace mavo::core
