#include <utility>

#include "mavo/relay/routes.h"

#include <charconv>

namespace mavo::relay {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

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

}  // namespace

std::optional<std::string> percent_decode(std::string_view segment) {
  std::string out;
  out.reserve(segment.size());
  for (size_t i = 0; i < segment.size(); ++i) {
    if (segment[i] != '%') {
      out.push_back(segment[i]);
      continue;
    }
    if (i + 2 >= segment.size()) return std::nullopt;
    int hi = hex_value(segment[i + 1]);
    int lo = hex_value(segment[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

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
    if (ec != std::errc{} || end != digits.data() + digits.size() || digits.empty()) {
      return std::optional<uint64_t>{};
    }
    return std::optional<uint64_t>{value};
  }
  return std::nullopt;
}

void Router::add(http::verb method, std::string_view pattern, RouteHandler handler) {
  std::vector<std::string> segments;
  for (auto s : split_path(pattern)) segments.emplace_back(s);
  routes_.push_back(Route{method, std::move(segments), std::move(handler)});
}

asio::awaitable<HttpReply> Router::dispatch(RelayService& service, const HttpRequest& request,
                                            Hangup* hangup) const {
  std::string_view target(request.target().data(), request.target().size());
  if (!target.starts_with('/')) co_return text_reply(http::status::bad_request, "bad target\n");
  auto qmark = target.find('?');
  std::string_view path = target.substr(0, qmark);
  std::string_view query = qmark == std::string_view::npos ? std::string_view{} : target.substr(qmark + 1);

  // Split before decoding, so an encoded "/" stays inside its segment.
  std::vector<std::string> segments;
  for (auto raw : split_path(path)) {
    auto decoded = percent_decode(raw);
    if (!decoded) co_return text_reply(http::status::bad_request, "bad percent-encoding\n");
    segments.push_back(std::move(*decoded));
  }

  bool path_known = false;
  for (const auto& route : routes_) {
    if (route.segments.size() != segments.size()) continue;
    RouteCall call{request, {}, query, hangup};
    bool match = true;
    for (size_t i = 0; i < segments.size() && match; ++i) {
      if (route.segments[i] == "{}") {
        call.params.push_back(segments[i]);
      } else {
        match = route.segments[i] == segments[i];
      }
    }
    if (!match) continue;
    path_known = true;
    if (route.method != request.method()) continue;
    co_return co_await route.handler(service, call);
  }
  if (path_known) co_return text_reply(http::status::method_not_allowed, "method not allowed\n");
  co_return text_reply(http::status::not_found, "not found\n");
}

}  // namespace mavo::relay
