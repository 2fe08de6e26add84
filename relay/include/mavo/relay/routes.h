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
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "mavo/relay/service.h"

namespace mavo::relay {

using HttpRequest = boost::beast::http::request<boost::beast::http::vector_body<uint8_t>>;
using HttpHead = boost::beast::http::request_header<>;

// `size` bytes of an open file from `offset` on, sent as a reply's body without being
// read into memory. Owns the descriptor.
class ReplyFile {
 public:
  ReplyFile() = default;
  ReplyFile(int fd, uint64_t offset, uint64_t size) : fd_(fd), offset_(offset), size_(size) {}
  ReplyFile(ReplyFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)), offset_(o.offset_), size_(o.size_) {}
  ReplyFile& operator=(ReplyFile&& o) noexcept;
  ~ReplyFile();

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  uint64_t offset() const { return offset_; }
  uint64_t size() const { return size_; }
  // Gives the descriptor up to the caller.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
  uint64_t offset_ = 0, size_ = 0;
};

struct HttpReply {
  boost::beast::http::status status = boost::beast::http::status::ok;
  base::Bytes body;
  Delivery delivery;  // a blob to delete once the reply was written
  std::vector<std::pair<std::string, std::string>> headers = {};  // further header fields
  ReplyFile file = {};  // when open, the body instead of `body`
};

// Where a body goes that a route takes in pieces as they arrive, never whole in memory.
// Dropped before `finish`, it leaves nothing behind.
class UploadSink {
 public:
  virtual ~UploadSink() = default;
  // False when the piece could not be kept: the rest is not read.
  virtual bool write(base::BytesView piece) = 0;
  // The whole body has arrived.
  virtual HttpReply finish() = 0;
  // The answer when `write` failed.
  virtual HttpReply failed() = 0;
};

// What an upload route makes of a request's head: the answer that refuses it before its
// body is read, or the sink its body goes to.
using UploadStart = std::variant<HttpReply, std::unique_ptr<UploadSink>>;
struct UploadCall {
  const HttpHead& head;
  std::optional<uint64_t> length;  // as the head declares it; nothing for a chunked body
  std::vector<std::string> params;
  std::string_view query;
};
using UploadHandler = std::function<UploadStart(RelayService&, UploadCall&)>;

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
  // A route whose body is streamed: the head is all its handler sees first.
  void add_upload(boost::beast::http::verb method, std::string_view pattern, UploadHandler handler);
  // Nothing when no upload route takes this head's method and path.
  std::optional<UploadStart> start_upload(RelayService& service, const HttpHead& head,
                                         std::optional<uint64_t> length) const;

  // The probe, key packages, mailbox queue and updates wake-up.
  static Router with_relay_routes();

 private:
  struct Route {
    boost::beast::http::verb method;
    std::vector<std::string> segments;
    RouteHandler handler;
  };
  struct Upload {
    boost::beast::http::verb method;
    std::vector<std::string> segments;
    UploadHandler handler;
  };
  std::vector<Route> routes_;
  std::vector<Upload> uploads_;
};

}  // namespace mavo::relay
