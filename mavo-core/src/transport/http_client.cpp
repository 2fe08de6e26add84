/*
 * Runs blocking HTTP transfers through libcurl and offers them to coroutines. A request goes from
 * send through run_blocking into perform, which borrows a curl handle from the pool, sets it up
 * from the client's settings and the request, runs the transfer and gives the handle back.
 * Callbacks fill the response while the transfer runs, through pointers into perform's frame, so
 * these are unset before another request can borrow the handle. An HTTP error status still counts
 * as a response; the error string is for transfers that failed. One process-wide flag ends
 * transfers at shutdown.
 */
#include "mavo/core/transport/http_client.h"

#include <curl/curl.h>

#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "mavo/core/runtime/blocking.h"

namespace mavo::core {

// Handles no request is using. Two threads must not use one handle at once, so a request takes its
// handle out of the list for the whole transfer; `mu` guards the list, not the transfers.
struct HttpClient::Pool {
  std::mutex mu;
  std::vector<CURL*> idle;
};

namespace {

// The static runs libcurl's global set-up once and makes concurrent first callers wait for it. It
// has to come before the first handle is made.
void global_init() {
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)rc;
}

struct BodySink {
  base::Bytes* body;
  std::optional<size_t> max;
  // Tells perform that the write error libcurl reports was caused by the size limit and is no real
  // failure.
  bool capped = false;
};

size_t collect(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const auto* p = reinterpret_cast<const uint8_t*>(data);
  size_t take = size * n;
  // With a max of 10, 8 bytes held and 5 arriving, take becomes 2 and the rest is dropped. A body
  // that reaches the limit exactly is capped too. The subtraction cannot go below zero, because
  // reaching the limit ends the transfer.
  if (sink->max && sink->body->size() + take >= *sink->max) {
    take = *sink->max - sink->body->size();
    sink->capped = true;
  }
  sink->body->insert(sink->body->end(), p, p + take);
  // Stopping short ends the transfer; the cut is no failure of the request.
  return sink->capped ? 0 : size * n;
}

// libcurl passes one complete header line a call. Each path returns the full length, since any
// other value would abort the transfer.
size_t collect_header(char* data, size_t size, size_t n, void* user) {
  auto* headers = static_cast<std::vector<std::pair<std::string, std::string>>*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // A new status line starts a new response (after a 1xx answer): keep only the last.
  if (line.starts_with("HTTP/")) {
    headers->clear();
    return size * n;
  }
  auto colon = line.find(':');
  // The blank line that ends a header block has no colon and is passed over here.
  if (colon == std::string_view::npos) return size * n;
  // Names are stored in lower case so that HttpResponse::header can use a plain comparison:
  // "Retry-After" becomes "retry-after".
  std::string name(line.substr(0, colon));
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  headers->emplace_back(std::move(name), std::string(value));
  return size * n;
}

// Without a write function libcurl would print the body to standard output.
size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

// Opens a socket only to the one address the request was pinned to.
curl_socket_t open_pinned(void* user, curlsocktype, curl_sockaddr* a) {
  const auto* want = static_cast<const boost::asio::ip::tcp::endpoint*>(user);
  boost::asio::ip::tcp::endpoint got;
  if (a->family == AF_INET && a->addrlen >= sizeof(sockaddr_in)) {
    std::memcpy(got.data(), &a->addr, sizeof(sockaddr_in));
  } else if (a->family == AF_INET6 && a->addrlen >= sizeof(sockaddr_in6)) {
    std::memcpy(got.data(), &a->addr, sizeof(sockaddr_in6));
  } else {
    return CURL_SOCKET_BAD;
  }
  // A refused socket makes the connection fail, so a host that resolves elsewhere ends in an
  // error. With a proxy, the address compared is the proxy's, as that is where libcurl connects.
  if (got.address() != want->address() || got.port() != want->port()) return CURL_SOCKET_BAD;
  return ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
}

// Set once the program is ending: every transfer stops at its next progress call (at
// least once a second), so no long-poll outlives the runtime it would resume.
std::atomic<bool> g_abandoned{false};
// A non-zero answer makes libcurl abort the transfer, which perform then reports as a failure.
int abandon_check(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) { return g_abandoned.load() ? 1 : 0; }

const char* reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Content";
    case 426: return "Upgrade Required";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return nullptr;
  }
}

}  // namespace

// Nothing clears the flag again, so transfers started afterwards are stopped as well.
void abandon_http_requests() { g_abandoned.store(true); }

// The name must be given in lower case, the form collect_header stores. The first of several equal
// names wins. The pointer leads into this response and holds only while its headers stay
// unchanged.
const std::string* HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (k == name) return &v;
  return nullptr;
}

// 404 gives "404 Not Found"; 599 has no phrase in the table and gives "599 <unknown status code>".
std::string status_line(long status) {
  const char* phrase = reason_phrase(status);
  return std::to_string(status) + " " + (phrase ? phrase : "<unknown status code>");
}

std::string status_text(long status) { return "relay returned " + status_line(status); }

std::expected<void, std::string> check_proxy_url(const std::string& url) {
  global_init();
  CURLU* u = curl_url();
  if (!u) return std::unexpected("out of memory");
  // The flag admits schemes this libcurl cannot speak itself: the check is about the form of the
  // address, and nothing is contacted.
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) return std::unexpected(std::string("invalid proxy address: ") + curl_url_strerror(rc));
  return {};
}

HttpClient::HttpClient(HttpClientSettings s) : settings_(std::move(s)), pool_(std::make_unique<Pool>()) {}

// A handle in use is not in the list, so the client must outlive its transfers; send ensures this
// by holding a reference.
HttpClient::~HttpClient() {
  for (CURL* h : pool_->idle) curl_easy_cleanup(h);
}

std::expected<std::shared_ptr<HttpClient>, std::string> HttpClient::build(HttpClientSettings settings) {
  global_init();
  if (settings.proxy) {
    if (auto ok = check_proxy_url(*settings.proxy); !ok) return std::unexpected(ok.error());
  }
  auto client = std::shared_ptr<HttpClient>(new HttpClient(std::move(settings)));
  // One handle up front proves that libcurl can make them.
  CURL* h = curl_easy_init();
  if (!h) return std::unexpected("could not create an HTTP handle");
  client->pool_->idle.push_back(h);
  return client;
}

// Gives a non-null client whose perform fails at once, before it takes a handle.
std::shared_ptr<HttpClient> HttpClient::unusable() {
  auto client = std::shared_ptr<HttpClient>(new HttpClient(HttpClientSettings{}));
  client->usable_ = false;
  return client;
}

// Prefers the handle given back last, whose connections have been idle the shortest. With none
// idle it makes a new one, so the pool grows with the number of requests running at once. Null
// when libcurl cannot make one.
void* HttpClient::take_handle() const {
  {
    std::lock_guard lock(pool_->mu);
    if (!pool_->idle.empty()) {
      CURL* h = pool_->idle.back();
      pool_->idle.pop_back();
      return h;
    }
  }
  return curl_easy_init();
}

void HttpClient::give_back(void* handle) const {
  std::lock_guard lock(pool_->mu);
  pool_->idle.push_back(static_cast<CURL*>(handle));
}

std::expected<HttpResponse, std::string> HttpClient::perform(const HttpRequest& request) const {
  if (!usable_) return std::unexpected("no HTTP client could be built");
  CURL* h = static_cast<CURL*>(take_handle());
  if (!h) return std::unexpected("could not create an HTTP handle");
  // The reset keeps the handle's open connections for the next request.
  curl_easy_reset(h);
  char errbuf[CURL_ERROR_SIZE] = {0};
  HttpResponse resp;
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  // Web addresses only: libcurl would also speak file, gopher, dict and more to any
  // address it is given, and follow a redirect into them.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  // Otherwise libcurl may time out name lookups with a signal, which does not suit a program with
  // several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, abandon_check);
  // Progress calls are off by default, and without them abandon_check would not run.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  if (settings_.connect_timeout) {
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings_.connect_timeout->count()));
  }
  // A request's own time-out replaces the client's total instead of adding to it. With neither,
  // the transfer has no overall limit.
  auto total = request.timeout ? request.timeout : settings_.total_timeout;
  if (total) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(total->count()));
  if (settings_.ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, settings_.ca_file->c_str());
  if (settings_.proxy) {
    curl_easy_setopt(h, CURLOPT_PROXY, settings_.proxy->c_str());
    if (settings_.proxy_credentials) {
      curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, settings_.proxy_credentials->first.c_str());
      curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, settings_.proxy_credentials->second.c_str());
    }
  } else {
    // The empty proxy keeps libcurl from taking one from http_proxy, https_proxy or
    // all_proxy: a request leaves only by the route the app's setting chose.
    curl_easy_setopt(h, CURLOPT_PROXY, "");
  }
  curl_slist* headers = nullptr;
  std::vector<std::string> lines;
  for (const auto& [k, v] : request.headers) lines.push_back(k + ": " + v);
  if (request.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, reinterpret_cast<const char*>(request.body.data()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    // The body is raw bytes: no form content type, no 100-continue round trip.
    lines.emplace_back("Content-Type:");
    // A name with nothing after the colon makes libcurl leave out the header it would add itself.
    lines.emplace_back("Expect:");
  } else if (request.method != "GET") {
    // Post fields make libcurl send a body, and the custom method changes the verb, so a PUT or
    // DELETE goes out under its own name with the request's bytes.
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (!request.body.empty()) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, reinterpret_cast<const char*>(request.body.data()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }
  }
  // The append copies the text, but the list itself must stay until the transfer is over.
  for (const auto& l : lines) headers = curl_slist_append(headers, l.c_str());
  if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  BodySink sink{&resp.body, request.max_body};
  if (request.read_body) {
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  } else {
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
  }
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, collect_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &resp.headers);
  curl_slist* resolve = nullptr;
  for (const auto& r : request.resolve) resolve = curl_slist_append(resolve, r.c_str());
  if (resolve) curl_easy_setopt(h, CURLOPT_RESOLVE, resolve);
  if (request.only_address) {
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, open_pinned);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &*request.only_address);
    // A kept connection was opened for another request: this one opens its own.
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  }
  CURLcode rc = curl_easy_perform(h);
  // collect refuses data at the limit and libcurl calls that a write error. Status and headers
  // came before the body, so the response is usable. Without the cap, a write error stays a
  // failure.
  if (rc == CURLE_WRITE_ERROR && sink.capped) rc = CURLE_OK;
  curl_slist_free_all(headers);
  if (rc == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &resp.status);
  // Unset the pointers into this call's frame before the handle goes back.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, nullptr);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, nullptr);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, nullptr);
  if (resolve) {
    curl_easy_setopt(h, CURLOPT_RESOLVE, nullptr);
    curl_slist_free_all(resolve);
  }
  give_back(h);
  // libcurl does not fill the buffer for every failure; the general text for the code then serves.
  if (rc != CURLE_OK) return std::unexpected(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
  return resp;
}

boost::asio::awaitable<std::expected<HttpResponse, std::string>> HttpClient::send(HttpRequest request) const {
  // The lambda holds the client and owns the request, so both last until the blocking call ends,
  // even if the caller drops its own reference first.
  return run_blocking([self = shared_from_this(), request = std::move(request)]() { return self->perform(request); });
}

}  // namespace mavo::core
