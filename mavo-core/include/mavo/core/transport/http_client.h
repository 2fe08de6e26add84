#pragma once
// A small thread-safe HTTP client over libcurl. Its calls block: the asynchronous
// `send` runs them on the blocking pool. Connections are kept and reused.
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "mavo/wire/asio.h"

namespace mavo::core {

struct HttpClientSettings {
  std::optional<std::chrono::milliseconds> connect_timeout;
  std::optional<std::chrono::milliseconds> total_timeout;
  std::optional<std::string> proxy;  // "socks5h://host:port"
  // RFC 1929 user name and password, sent as they are.
  std::optional<std::pair<std::string, std::string>> proxy_credentials;
  std::optional<std::string> ca_file;  // the only CA to trust (PEM); none: the system's
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  base::Bytes body;
  std::optional<std::chrono::milliseconds> timeout;  // replaces the client's total time-out
  bool read_body = true;
  // The body is cut, without error, once it reaches this many bytes.
  std::optional<size_t> max_body;
  // "host:port:address" entries that replace the name lookup (libcurl's resolve list).
  std::vector<std::string> resolve;
  // When set, a connection to any other address is refused before it is opened.
  std::optional<boost::asio::ip::tcp::endpoint> only_address;
};

inline HttpRequest http_get(std::string url) {
  HttpRequest r;
  r.url = std::move(url);
  return r;
}
inline HttpRequest http_post(std::string url, base::Bytes body) {
  HttpRequest r;
  r.method = "POST";
  r.url = std::move(url);
  r.body = std::move(body);
  return r;
}

struct HttpResponse {
  long status = 0;
  base::Bytes body;
  // The final response's header fields, names in lower case, values as sent.
  std::vector<std::pair<std::string, std::string>> headers;
  // The first field of that name (lower case), if any.
  const std::string* header(std::string_view name) const;
};

// Checks that `url` is a proxy address libcurl accepts; gives its text of the failure.
std::expected<void, std::string> check_proxy_url(const std::string& url);

class HttpClient : public std::enable_shared_from_this<HttpClient> {
 public:
  static std::expected<std::shared_ptr<HttpClient>, std::string> build(HttpClientSettings settings);
  // A client every request of which fails: the last resort when none can be built.
  static std::shared_ptr<HttpClient> unusable();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  std::expected<HttpResponse, std::string> perform(const HttpRequest& request) const;
  boost::asio::awaitable<std::expected<HttpResponse, std::string>> send(HttpRequest request) const;

  const HttpClientSettings& settings() const { return settings_; }

 private:
  explicit HttpClient(HttpClientSettings s);
  void* take_handle() const;
  void give_back(void* handle) const;

  HttpClientSettings settings_;
  bool usable_ = true;
  struct Pool;
  std::unique_ptr<Pool> pool_;
};

// "404 Not Found", "599 <unknown status code>".
// For the end of the program: transfers in flight stop within a second, later ones at once.
void abandon_http_requests();

std::string status_line(long status);
// "relay returned 404 Not Found", "relay returned 599 <unknown status code>".
std::string status_text(long status);

}  // namespace mavo::core
