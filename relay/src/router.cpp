/*
 * Matches request targets against registered patterns and hands each request to the first route
 * that fits. Patterns are cut into segments once, when added; a target is cut and percent-decoded
 * per request by the same splitting code, so the two compare segment by segment. Ordinary routes
 * and uploads sit in separate lists: start_upload() works from the head alone, dispatch() from the
 * whole request. Routes are tried in the order they were added, so an earlier pattern with "{}"
 * hides a later literal one of the same length and method.
 */
#include <utility>

#include "mavo/relay/routes.h"

#include <unistd.h>

#include <charconv>
#include <expected>

namespace mavo::relay {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

// Gives -1 for anything but a hex digit, which percent_decode() tests for; 'b' and 'B' both give
// 11.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The path must not be empty, and its first character is dropped unread. "/v1/a" gives "v1" and
// "a", "/" gives one empty segment, and "/a/" gives "a" and "", so a trailing slash makes a
// different path. The views point into the caller's text.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> out;
  path.remove_prefix(1);  // the leading "/"
  for (;;) {
    auto cut = path.find('/');
    out.push_back(path.substr(0, cut));
    if (cut == std::string_view::npos) return out;
    path.remove_prefix(cut + 1);
  }
}

HttpReply text_reply(http::status status, std::string_view text) {
  return HttpReply{status, base::to_bytes(text), {}};
}

// Whether `segments` fit the pattern; the parameters in order go to `params`.
bool fits(const std::vector<std::string>& pattern, const std::vector<std::string>& segments,
          std::vector<std::string>& params) {
  if (pattern.size() != segments.size()) return false;
  params.clear();
  for (size_t i = 0; i < segments.size(); ++i) {
    // "{}" takes one whole segment, even an empty one; inside a longer segment it is plain text.
    // On a mismatch params may hold some leftovers, so use it only after true.
    if (pattern[i] == "{}") {
      params.push_back(segments[i]);
    } else if (pattern[i] != segments[i]) {
      return false;
    }
  }
  return true;
}

// Copies the segments, since the pattern may be a temporary string that is gone once add()
// returns.
std::vector<std::string> pattern_segments(std::string_view pattern) {
  std::vector<std::string> segments;
  for (auto s : split_path(pattern)) segments.emplace_back(s);
  return segments;
}

}  // namespace

ReplyFile& ReplyFile::operator=(ReplyFile&& o) noexcept {
  if (this != &o) {
    // The old descriptor is closed before the new one replaces it, and the source is left with -1
    // so its destructor won't close the same descriptor again.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    offset_ = o.offset_;
    size_ = o.size_;
  }
  return *this;
}

ReplyFile::~ReplyFile() {
  if (fd_ >= 0) ::close(fd_);
}

// One bad escape fails the whole segment. "a%2Fb" becomes "a/b" (2 * 16 + 15 = 47); "+" is left as
// it is.
std::optional<std::string> percent_decode(std::string_view segment) {
  std::string out;
  out.reserve(segment.size());
  for (size_t i = 0; i < segment.size(); ++i) {
    if (segment[i] != '%') {
      out.push_back(segment[i]);
      continue;
    }
    // Both digits must lie inside the segment: "%4" has size 2 and is refused, "%41" has size 3
    // and passes.
    if (i + 2 >= segment.size()) return std::nullopt;
    int hi = hex_value(segment[i + 1]);
    int lo = hex_value(segment[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// The result has two layers: an outer nullopt means the name is absent, an inner one that it is
// there without a usable number. "n=30" gives 30, "n=", "n" and "n=3x" give the inner nullopt. The
// first pair with the name decides, and names are compared without percent-decoding.
std::optional<std::optional<uint64_t>> query_number(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    auto cut = query.find('&');
    std::string_view pair = query.substr(0, cut);
    query = cut == std::string_view::npos ? std::string_view{} : query.substr(cut + 1);
    auto eq = pair.find('=');
    if (pair.substr(0, eq) != name) continue;
    if (eq == std::string_view::npos) return std::optional<uint64_t>{};
    std::string_view digits = pair.substr(eq + 1);
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // from_chars stops at the first non-digit and reports overflow through ec, so both ec and the
    // end position have to be checked.
    if (ec != std::errc{} || end != digits.data() + digits.size() || digits.empty()) {
      return std::optional<uint64_t>{};
    }
    return std::optional<uint64_t>{value};
  }
  return std::nullopt;
}

void Router::add(http::verb method, std::string_view pattern, RouteHandler handler) {
  routes_.push_back(Route{method, pattern_segments(pattern), std::move(handler)});
}

void Router::add_upload(http::verb method, std::string_view pattern, UploadHandler handler) {
  uploads_.push_back(Upload{method, pattern_segments(pattern), std::move(handler)});
}

namespace {

// The segments are decoded copies, but query is still a raw view into the head's target, so the
// request must outlive this.
struct Target {
  std::vector<std::string> segments;
  std::string_view query;
};
enum class BadTarget { NoSlash, Encoding };

std::expected<Target, BadTarget> read_target(const HttpHead& head) {
  std::string_view target(head.target().data(), head.target().size());
  if (!target.starts_with('/')) return std::unexpected(BadTarget::NoSlash);
  auto qmark = target.find('?');
  Target out;
  out.query = qmark == std::string_view::npos ? std::string_view{} : target.substr(qmark + 1);
  // Split before decoding, so an encoded "/" stays inside its segment.
  for (auto raw : split_path(target.substr(0, qmark))) {
    auto decoded = percent_decode(raw);
    if (!decoded) return std::unexpected(BadTarget::Encoding);
    out.segments.push_back(std::move(*decoded));
  }
  return out;
}

}  // namespace

// Returns nullopt when no upload route fits and also when the target is malformed; dispatch()
// reads the target anew and is where the 400 comes from.
std::optional<UploadStart> Router::start_upload(RelayService& service, const HttpHead& head,
                                               std::optional<uint64_t> length) const {
  if (uploads_.empty()) return std::nullopt;
  auto target = read_target(head);
  if (!target) return std::nullopt;
  for (const auto& upload : uploads_) {
    UploadCall call{head, length, {}, target->query};
    if (upload.method != head.method() || !fits(upload.segments, target->segments, call.params)) continue;
    return upload.handler(service, call);
  }
  return std::nullopt;
}

asio::awaitable<HttpReply> Router::dispatch(RelayService& service, const HttpRequest& request,
                                            Hangup* hangup) const {
  auto target = read_target(request);
  if (!target) {
    co_return target.error() == BadTarget::NoSlash ? text_reply(http::status::bad_request, "bad target\n")
                                                   : text_reply(http::status::bad_request, "bad percent-encoding\n");
  }
  // Remembers that the path fitted under another method, which turns the final 404 into a 405.
  bool path_known = false;
  for (const auto& route : routes_) {
    RouteCall call{request, {}, target->query, hangup};
    if (!fits(route.segments, target->segments, call.params)) continue;
    path_known = true;
    if (route.method != request.method()) continue;
    // call lives in this coroutine's frame, so the reference the handler gets stays valid until
    // its reply is back.
    co_return co_await route.handler(service, call);
  }
  // An upload route's path answers other methods as its own.
  for (const auto& upload : uploads_) {
    std::vector<std::string> params;
    if (fits(upload.segments, target->segments, params)) path_known = true;
  }
  if (path_known) co_return text_reply(http::status::method_not_allowed, "method not allowed\n");
  co_return text_reply(http::status::not_found, "not found\n");
}

}  // namespace mavo::relay
