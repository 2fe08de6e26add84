/*
 * Fetches pages and images for previews while keeping requests off private addresses.
 * preview_fetch drives the work: for each hop it takes host and port out of the URL, has
 * preview_check_host resolve and judge them, builds a client pinned to the approved endpoint and
 * sends through it. The order matters, because the pin ties the connection to the address that was
 * checked. A redirect goes round the same loop, so its target is judged like the first URL. The
 * text, bytes and base64 calls are layers over that loop. Settings for tests are process-wide and
 * guarded by two mutexes.
 */
#include "mavo/core/fetch/guarded_fetch.h"

#include <curl/curl.h>
#include <netdb.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>
#include <mutex>

#include "base/encoding.h"
#include "event/utf8.h"
#include "mavo/core/fetch/private_address.h"
#include "mavo/core/runtime/blocking.h"

namespace mavo::core {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Guards both allowed() and named_site(). It is not recursive and refused() locks it, so a caller
// of refused() must not be holding it.
std::mutex& allowed_mutex() {
  static std::mutex m;
  return m;
}
// Hands out a reference to shared state, so the caller must hold allowed_mutex() for as long as it
// uses the list.
std::vector<asio::ip::address>& allowed() {
  static std::vector<asio::ip::address> a;
  return a;
}

struct NamedSite {
  std::string host;  // lower case; empty: none
  tcp::endpoint site;
};
NamedSite& named_site() {
  static NamedSite site;
  return site;
}

// True for a private address that is not on the test list. A public address returns before the
// lock is taken, and list entries match one exact address, not a range.
bool refused(const asio::ip::address& address) {
  if (!is_private_address(address)) return false;
  std::lock_guard lock(allowed_mutex());
  const auto& a = allowed();
  return std::find(a.begin(), a.end(), address) == a.end();
}

// The result is a view into the argument and is valid just as long as that text.
std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Changes A to Z alone, whatever the locale, so the bytes of UTF-8 characters pass through
// untouched.
std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Owns one libcurl URL handle. Copying is deleted because two owners would free it twice.
// curl_url() can return null, which set() reports as failure, so get() is for use after a
// successful set().
struct Url {
  CURLU* u = curl_url();
  ~Url() { curl_url_cleanup(u); }
  Url() = default;
  Url(const Url&) = delete;
  Url& operator=(const Url&) = delete;
  // Sets or, relative to the current value, resolves the URL.
  bool set(const std::string& text) {
    // The flag lets libcurl parse schemes it does not support; target_of then refuses anything but
    // http and https.
    return u && curl_url_set(u, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
  }
  std::optional<std::string> get(CURLUPart part, unsigned flags = 0) const {
    char* out = nullptr;
    const CURLUcode rc = curl_url_get(u, part, &out, flags);
    // Some failures still hand back a string (a host name it could not convert): ours to free.
    const std::unique_ptr<char, void (*)(void*)> owned(out, curl_free);
    if (rc != CURLUE_OK || !out) return std::nullopt;
    return std::string(out);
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

// Guards the timeout and the CA file. request_timeout() and test_ca_file() return copies, so no
// reference to either is used after the lock is released.
std::mutex& seam_mutex() {
  static std::mutex m;
  return m;
}
std::chrono::milliseconds& timeout_seam() {
  static std::chrono::milliseconds t = kPreviewRequestTimeout;
  return t;
}
std::optional<std::string>& ca_seam() {
  static std::optional<std::string> f;
  return f;
}
std::chrono::milliseconds request_timeout() {
  std::lock_guard lock(seam_mutex());
  return timeout_seam();
}
std::optional<std::string> test_ca_file() {
  std::lock_guard lock(seam_mutex());
  return ca_seam();
}

}  // namespace

// Reaches clients built afterwards, since build_preview_client reads the value on each call.
void set_preview_timeout_for_tests(std::chrono::milliseconds timeout) {
  std::lock_guard lock(seam_mutex());
  timeout_seam() = timeout;
}

void trust_ca_for_tests(std::optional<std::string> pem_file) {
  std::lock_guard lock(seam_mutex());
  ca_seam() = std::move(pem_file);
}

void allow_addresses_for_tests(std::vector<asio::ip::address> addresses) {
  std::lock_guard lock(allowed_mutex());
  allowed() = std::move(addresses);
}

// The host is stored in lower case because preview_check_host compares it with a lowered name. An
// empty host ends the substitution.
void name_site_for_tests(std::string host, tcp::endpoint site) {
  std::lock_guard lock(allowed_mutex());
  named_site() = NamedSite{lower(std::move(host)), site};
}

// Blocks while the system resolver works, so it belongs on a pool thread. Failure gives nullopt
// and a list without IPv4 or IPv6 entries gives an empty vector; preview_check_host refuses the
// host in both cases.
std::optional<std::vector<tcp::endpoint>> resolve_host(const std::string& host, uint16_t port) {
  addrinfo hints{};
  // Without a socket type, getaddrinfo may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return std::nullopt;
  std::vector<tcp::endpoint> out;
  for (addrinfo* a = res; a; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      auto* sin = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
      asio::ip::address_v4::bytes_type b;
      // Both sides hold the address in network byte order, so the bytes are copied without
      // swapping.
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

// Gives the one endpoint a request may use, or nullopt to refuse. The named test site is answered
// first, without resolving or the private address test. The inner block ends before co_await, so
// the mutex is not held while suspended and refused() can lock it again.
asio::awaitable<std::optional<tcp::endpoint>> preview_check_host(std::string host, uint16_t port,
                                                                 HostResolver resolver) {
  {
    std::lock_guard lock(allowed_mutex());
    const auto& site = named_site();
    if (!site.host.empty() && lower(host) == site.host) {
      // Another port of that address is some other local service.
      if (port != site.site.port()) co_return std::nullopt;
      co_return site.site;
    }
  }
  auto list = co_await resolve_on_pool(std::move(host), port, std::move(resolver));
  if (!list || list->empty()) co_return std::nullopt;
  // One refused address refuses the whole host: a list with a public and a private address fails,
  // even though just its first entry would be used.
  for (const auto& ep : *list) {
    if (refused(ep.address())) co_return std::nullopt;
  }
  co_return list->front();
}

HttpRequest PreviewClient::get(std::string url) const {
  HttpRequest r = http_get(std::move(url));
  r.headers.emplace_back("User-Agent", std::string(kPreviewUserAgent));
  r.resolve = resolve;
  r.only_address = only_address;
  return r;
}

std::expected<PreviewClient, std::string> build_preview_client(const std::optional<ProxyConfig>& proxy,
                                                               const std::string& host, const tcp::endpoint& approved) {
  HttpClientSettings s;
  s.total_timeout = request_timeout();
  s.ca_file = test_ca_file();
  PreviewClient pc;
  if (proxy) {
    // The proxy is handed the approved address, never the name: resolving it again there
    // could lead somewhere the check never saw.
    std::string url = proxy_url(*proxy);
    // With socks5h the proxy would look the name up; with socks5 libcurl does, and can use the
    // entry in pc.resolve. The prefix replaced is 10 characters long.
    if (url.starts_with("socks5h://")) url.replace(0, 10, "socks5://");
    // A proxy URL that fails the check is replaced, not dropped, because leaving s.proxy unset
    // would build a client without a proxy.
    s.proxy = check_proxy_url(url) ? url : std::string(kDeadProxyUrl);
    if (!proxy->user.empty()) s.proxy_credentials = std::pair(proxy->user, proxy->password);
  }
  // The name stands for the approved address alone, directly and through the proxy.
  const auto& a = approved.address();
  // The entry reads host:port:address, so an IPv6 address needs brackets to keep its colons apart
  // from the separators.
  std::string addr = a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
  pc.resolve.push_back(lower(host) + ":" + std::to_string(approved.port()) + ":" + addr);
  // Directly, the socket itself may open only to that address, whatever libcurl resolves.
  if (!proxy) pc.only_address = approved;
  auto client = HttpClient::build(std::move(s));
  if (!client) return std::unexpected(client.error());
  pc.client = std::move(*client);
  return pc;
}

namespace {

std::optional<PreviewTarget> target_of(const Url& current) {
  auto scheme = current.get(CURLUPART_SCHEME);
  if (!scheme || (lower(*scheme) != "http" && lower(*scheme) != "https")) return std::nullopt;
  // The name as libcurl will look it up (international names in their ASCII form), so
  // that the address checked is the one it connects to.
  auto host = current.get(CURLUPART_HOST, CURLU_PUNYCODE);
  if (!host || host->empty()) return std::nullopt;
  auto port = current.get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  auto full = current.get(CURLUPART_URL);
  if (!port || !full) return std::nullopt;
  uint16_t number = 0;
  // A port above 65535 does not fit and fails here, as do trailing characters. CURLU_DEFAULT_PORT
  // has filled in a missing port, so plain https gives 443.
  const auto [end, ec] = std::from_chars(port->data(), port->data() + port->size(), number);
  if (ec != std::errc{} || end != port->data() + port->size()) return std::nullopt;
  return PreviewTarget{std::move(*host), number, std::move(*full)};
}

}  // namespace

std::optional<PreviewTarget> preview_target(std::string_view url) {
  Url current;
  if (!current.set(url_text(url))) return std::nullopt;
  return target_of(current);
}

asio::awaitable<std::optional<HttpResponse>> preview_fetch(std::string url, std::optional<ProxyConfig> proxy,
                                                           FetchRules rules) {
  Url current;
  if (!current.set(url_text(url))) co_return std::nullopt;
  // Three requests in all: the first URL and two redirects. A third redirect ends the loop and
  // gives nullopt.
  for (int request = 0; request < 3; ++request) {
    auto target = target_of(current);
    if (!target) co_return std::nullopt;
    auto approved = co_await preview_check_host(target->host, target->port);
    if (!approved) co_return std::nullopt;
    // Built anew for each hop, because the pinned name and address belong to that hop's host.
    auto client = build_preview_client(proxy, target->host, *approved);
    if (!client) co_return std::nullopt;
    HttpRequest req = client->get(target->url);
    for (const auto& h : rules.headers) req.headers.push_back(h);
    req.max_body = rules.max_body;
    auto resp = co_await client->client->send(std::move(req));
    if (!resp) co_return std::nullopt;
    // Tested before any_status, so a 3xx answer is not handed to the caller. One without a
    // Location header gives nullopt.
    if (resp->status >= 300 && resp->status <= 399) {
      const std::string* location = resp->header("location");
      // set() resolves a relative Location against the current URL, so /b received from
      // a.example/x leads to a.example/b, which the next pass checks from the start.
      if (!location || !printable_or_tab(*location) || !current.set(*location)) co_return std::nullopt;
      continue;
    }
    if (!rules.any_status && (resp->status < 200 || resp->status > 299)) co_return std::nullopt;
    co_return std::move(*resp);
  }
  co_return std::nullopt;
}

asio::awaitable<std::optional<std::string>> preview_get_text(std::string url, std::optional<ProxyConfig> proxy,
                                                             size_t cap) {
  FetchRules rules;
  rules.max_body = cap;
  auto resp = co_await preview_fetch(std::move(url), std::move(proxy), std::move(rules));
  if (!resp) co_return std::nullopt;
  co_return utf8_lossy_sequences(std::string(resp->body.begin(), resp->body.end()));
}

asio::awaitable<std::optional<PreviewBytes>> preview_get_bytes(std::string url, std::optional<ProxyConfig> proxy,
                                                               size_t cap) {
  FetchRules rules;
  // One byte past the cap tells a body that is too long from one that fits exactly.
  rules.max_body = cap + 1;
  auto resp = co_await preview_fetch(std::move(url), std::move(proxy), std::move(rules));
  if (!resp) co_return std::nullopt;
  const std::string* raw = resp->header("content-type");
  std::string type = raw && printable_or_tab(*raw) ? *raw : std::string();
  // Drops parameters, blanks and case: "Image/PNG; q=1" becomes "image/png". A missing or
  // unprintable header leaves an empty type, which the next test refuses.
  type = lower(std::string(trim_blanks(std::string_view(type).substr(0, type.find(';')))));
  if (type.size() < 6 || !type.starts_with("image/")) co_return std::nullopt;
  // With a cap of 100, max_body is 101: a body of 100 bytes passes and one of 101 is refused.
  if (resp->body.size() > cap) co_return std::nullopt;
  co_return PreviewBytes{std::move(type), std::move(resp->body)};
}

asio::awaitable<std::optional<std::string>> preview_fetch_image_base64(std::string url,
                                                                       std::optional<ProxyConfig> proxy) {
  auto got = co_await preview_get_bytes(std::move(url), std::move(proxy), kPreviewImageCap);
  if (!got) co_return std::nullopt;
  co_return "data:" + got->type + ";base64," + base::base64_encode(got->bytes);
}

}  // namespace mavo::core
