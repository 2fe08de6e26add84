#pragma once
// The HTTP routes: a table of method, path pattern and handler. Route families are
// added by listing them in `Router::with_relay_routes` or with `add`.
#include <utility>  // before Asio, whose awaitable needs it

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/vector_body.hpp>
#include <boost/beast/http/verb.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "mavo/relay/service.h"

namespace mavo::relay {

using HttpRequest = boost::beast::http::request<boost::beast::http::vector_body<uint8_t>>;

struct HttpReply {
  boost::beast::http::status status = boost::beast::http::status::ok;
  base::Bytes body;
  Delivery delivery;  // a blob to delete once the reply was written
};

// What a handler sees: the decoded path parameters in order and the query text. A
// handler that waits passes `hangup` on, so the wait ends when the client goes.
struct RouteCall {
  const HttpRequest& request;
  std::vector<std::string> params;
  std::string_view query;
  Hangup* hangup = nullptr;
};

using RouteHandler = std::function<boost::asio::awaitable<HttpReply>(RelayService&, RouteCall&)>;

// "%41" becomes "A"; a "%" not followed by two hex digits is no valid path.
std::optional<std::string> percent_decode(std::string_view segment);
// The decimal value of `name` in a query such as "a=1&wait=25"; nothing when absent,
// an empty optional inside when present but not a number.
std::optional<std::optional<uint64_t>> query_number(std::string_view query, std::string_view name);

class Router {
 public:
  // `pattern` is a path whose segments are literal or "{}" for one parameter.
  void add(boost::beast::http::verb method, std::string_view pattern, RouteHandler handler);
  boost::asio::awaitable<HttpReply> dispatch(RelayService& service, const HttpRequest& request,
                                             Hangup* hangup = nullptr) const;

  // The probe, key packages, mailbox queue and updates wake-up.
  static Router with_relay_routes();

 private:
  struct Route {
    boost::beast::http::verb method;
    std::vector<std::string> segments;
    RouteHandler handler;
  };
  std::vector<Route> routes_;
};

}  // namespace mavo::relay
