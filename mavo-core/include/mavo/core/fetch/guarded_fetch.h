#pragma once
// The one way to fetch an address that came from outside (a subscription, later link
// previews): http and https only, every resolved address of every hop must be public,
// redirects are followed here (at most two), time and size are bounded.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mavo/core/transport/http_client.h"
#include "mavo/core/transport/relay_state.h"

namespace mavo::core {

inline constexpr std::string_view kPreviewUserAgent = "TelegramBot (like TwitterBot)";
inline constexpr std::chrono::milliseconds kPreviewRequestTimeout{12'000};
inline constexpr size_t kPreviewImageCap = 3 * 1024 * 1024;

// Tests reach stand-ins on 127.0.0.1 only: they name the exact addresses to let through.
// Set in code by a test; nothing in the program calls it, and nothing reads it from outside.
void allow_addresses_for_tests(std::vector<boost::asio::ip::address> addresses);
// Tests of slow servers shorten the whole-request time-out, and HTTPS stand-ins name the
// one CA file to trust (none: the system's store). Set in code only, like the above.
void set_preview_timeout_for_tests(std::chrono::milliseconds timeout);
void trust_ca_for_tests(std::optional<std::string> pem_file);
// A name that stands for one address and port without any lookup, let through whatever
// the address: test builds of the program give it the loopback web server of the test
// that runs them, so that a driven window shows cards from it while every other loopback
// address and port stays refused. The name with any other port is refused unlooked-up.
// An empty name names none. The shipped program never calls it.
inline constexpr std::string_view kTestSiteName = "preview.mavo.test";
// Test builds of the program read the test server's port from this variable at start.
inline constexpr const char* kTestSitePortVariable = "MAVO_PREVIEW_TEST_PORT";
void name_site_for_tests(std::string host, boost::asio::ip::tcp::endpoint site);

using HostResolver =
    std::function<std::optional<std::vector<boost::asio::ip::tcp::endpoint>>(const std::string& host, uint16_t port)>;
// The system resolver.
std::optional<std::vector<boost::asio::ip::tcp::endpoint>> resolve_host(const std::string& host, uint16_t port);

// The first resolved address, when every one of them is public.
boost::asio::awaitable<std::optional<boost::asio::ip::tcp::endpoint>> preview_check_host(
    std::string host, uint16_t port, HostResolver resolver = resolve_host);

// A client for one request: through the proxy, or pinned to the approved address.
struct PreviewClient {
  std::shared_ptr<HttpClient> client;
  std::vector<std::string> resolve;
  std::optional<boost::asio::ip::tcp::endpoint> only_address;  // none behind a proxy
  HttpRequest get(std::string url) const;
};
std::expected<PreviewClient, std::string> build_preview_client(const std::optional<ProxyConfig>& proxy,
                                                               const std::string& host,
                                                               const boost::asio::ip::tcp::endpoint& approved);

// What one hop asks for: the host as it is checked and looked up (an international name
// in its ASCII form), the port and the whole address. None for a scheme other than http
// and https, or an address without a host that can be looked up.
struct PreviewTarget {
  std::string host;
  uint16_t port = 0;
  std::string url;
  bool operator==(const PreviewTarget&) const = default;
};
std::optional<PreviewTarget> preview_target(std::string_view url);

struct FetchRules {
  std::vector<std::pair<std::string, std::string>> headers;  // besides the User-Agent
  bool any_status = false;  // false: only 2xx is an answer; redirects are followed either way
  std::optional<size_t> max_body;
};
// The fetch loop: the final answer after at most two redirects, each hop checked.
boost::asio::awaitable<std::optional<HttpResponse>> preview_fetch(std::string url, std::optional<ProxyConfig> proxy,
                                                                  FetchRules rules);

// The body of a 2xx answer, cut at `cap` bytes, as UTF-8 text; nothing on any failure.
boost::asio::awaitable<std::optional<std::string>> preview_get_text(std::string url,
                                                                    std::optional<ProxyConfig> proxy, size_t cap);

struct PreviewBytes {
  std::string type;  // lower case, without parameters; begins "image/"
  base::Bytes bytes;
};
// An image of at most `cap` bytes from a 2xx answer; nothing for any other type or size.
boost::asio::awaitable<std::optional<PreviewBytes>> preview_get_bytes(std::string url,
                                                                      std::optional<ProxyConfig> proxy, size_t cap);
// "data:{type};base64,{bytes}" of an image of at most 3 MiB.
boost::asio::awaitable<std::optional<std::string>> preview_fetch_image_base64(std::string url,
                                                                              std::optional<ProxyConfig> proxy);

}  // namespace mavo::core
