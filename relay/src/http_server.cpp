#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/basic_file_body.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <variant>

#include "listeners.h"
#include "mavo/wire/stories.h"

namespace mavo::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr auto kWriteTimeout = 30s;
// Beast reads at most this much at a time, whatever room its buffer has.
constexpr size_t kBodyReadBytes = 64 * 1024;
constexpr size_t kIdleBufferBytes = 4 * 1024;

// What Beast's file body reads a reply's file through: the slice `ReplyFile` names, read
// at its own offsets, so the descriptor's position never matters.
class FileSlice {
 public:
  FileSlice() = default;
  explicit FileSlice(ReplyFile file) : file_(std::move(file)) {}
  bool is_open() const { return file_.is_open(); }
  void close(beast::error_code& ec) {
    file_ = ReplyFile();
    ec = {};
  }
  void open(char const*, beast::file_mode, beast::error_code& ec) {
    ec = make_error_code(boost::system::errc::operation_not_supported);
  }
  uint64_t size(beast::error_code& ec) const {
    ec = {};
    return file_.size();
  }
  uint64_t pos(beast::error_code& ec) const {
    ec = {};
    return pos_;
  }
  void seek(uint64_t offset, beast::error_code& ec) {
    pos_ = offset;
    ec = {};
  }
  size_t read(void* into, size_t n, beast::error_code& ec) {
    ec = {};
    n = static_cast<size_t>(std::min<uint64_t>(n, file_.size() - std::min(pos_, file_.size())));
    ssize_t got;
    do {
      got = ::pread(file_.fd(), into, n, static_cast<off_t>(file_.offset() + pos_));
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
      ec = beast::error_code(errno, boost::system::system_category());
      return 0;
    }
    pos_ += static_cast<uint64_t>(got);
    return static_cast<size_t>(got);
  }
  size_t write(void const*, size_t, beast::error_code& ec) {
    ec = make_error_code(boost::system::errc::operation_not_supported);
    return 0;
  }

 private:
  ReplyFile file_;
  uint64_t pos_ = 0;
};

template <typename Stream, typename Body>
asio::awaitable<bool> write_response(Stream& stream, http::response<Body>& res, const HttpReply& reply,
                                     bool keep_alive) {
  res.set(http::field::server, "mavo-relay");
  for (const auto& [name, value] : reply.headers) res.set(name, value);
  res.keep_alive(keep_alive);
  res.prepare_payload();
  beast::get_lowest_layer(stream).expires_after(kWriteTimeout);
  beast::error_code ec;
  co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

template <typename Stream>
asio::awaitable<bool> write_reply(Stream& stream, const HttpHead& req, HttpReply& reply, bool keep_alive) {
  if (reply.file.is_open()) {
    http::response<http::basic_file_body<FileSlice>> res{reply.status, req.version()};
    beast::error_code ec;
    res.body().reset(FileSlice(std::move(reply.file)), ec);
    co_return co_await write_response(stream, res, reply, keep_alive);
  }
  http::response<http::vector_body<uint8_t>> res{reply.status, req.version()};
  if (!reply.body.empty() && reply.status != http::status::no_content) {
    res.set(http::field::content_type,
            reply.delivery.has_data() ? "application/octet-stream" : "text/plain; charset=utf-8");
  }
  res.body() = std::move(reply.body);
  co_return co_await write_response(stream, res, reply, keep_alive);
}

size_t reply_size(const HttpReply& reply) { return reply.file.is_open() ? reply.file.size() : reply.body.size(); }

// Reads and drops what the client still sends after a refusal, so that closing does
// not reset the connection before the client has read the answer.
asio::awaitable<void> drain(beast::tcp_stream& tcp) {
  beast::error_code ec;
  tcp.socket().shutdown(tcp::socket::shutdown_send, ec);
  std::vector<uint8_t> sink(64 * 1024);
  size_t total = 0;
  tcp.expires_after(2s);
  while (total < 4 * kMaxBlobBytes) {
    size_t n = co_await tcp.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    total += n;
  }
}

// One line per request: method, target, status and body size.
void log_request(RelayService& service, std::string_view scheme, const HttpHead& req,
                 http::status status, size_t body) {
  service.log(std::string(scheme) + " " + std::string(req.method_string()) + " " +
              log_name(std::string_view(req.target().data(), req.target().size())) + " -> " +
              std::to_string(static_cast<unsigned>(status)) + " (" + std::to_string(body) + " bytes)");
}

// Answers a request that cannot be read and closes the connection; the unread rest
// rules out reusing it.
template <typename Stream>
asio::awaitable<void> refuse(Stream& stream, std::string_view scheme, RelayService& service, http::status status,
                             std::string_view text, std::string_view why) {
  HttpReply reply{status, base::to_bytes(text), {}};
  HttpRequest req(http::verb::unknown, "", 11);
  service.log(std::string(scheme) + " " + std::string(why) + " -> " + std::to_string(static_cast<unsigned>(status)));
  co_await write_reply(stream, req, reply, false);
  co_await drain(beast::get_lowest_layer(stream));
}

// The answer to a request whose head or body could not be read; nothing when the
// connection just ended or timed out.
struct Refusal {
  http::status status;
  std::string_view text, why;
};
std::optional<Refusal> refusal_for(const beast::error_code& ec, const http::request_header<>& head) {
  if (ec == http::error::body_limit) return Refusal{http::status::payload_too_large, "blob too large\n", "body too large"};
  if (ec == http::error::header_limit) {
    // No target read yet means the request line alone is over the limit.
    if (head.target().empty()) {
      return Refusal{http::status::uri_too_long, "request line too long\n", "request line too long"};
    }
    return Refusal{http::status::request_header_fields_too_large, "header too large\n", "header too large"};
  }
  if (ec.category() != http::make_error_code(http::error::bad_method).category()) return std::nullopt;
  if (ec == http::error::end_of_stream || ec == http::error::partial_message || ec == http::error::need_more ||
      ec == http::error::need_buffer || ec == http::error::stale_parser) {
    return std::nullopt;
  }
  return Refusal{http::status::bad_request, "bad request\n", "unreadable request"};
}

// A streamed upload: refused on its head alone, or its body handed to the route's sink a
// piece at a time, each piece within the idle time. True when the connection stays open.
template <typename Stream>
asio::awaitable<bool> take_upload(Stream& stream, std::string_view scheme, RelayService& service,
                                  Connections& connections, std::chrono::seconds idle, beast::flat_buffer& buffer,
                                  http::request_parser<http::vector_body<uint8_t>>& parser, UploadStart start) {
  const HttpHead head = parser.get();
  const bool wants_keep_alive = parser.keep_alive();
  if (auto* refused = std::get_if<HttpReply>(&start)) {
    // The body is never read; what the client sends of it anyway goes unseen.
    log_request(service, scheme, head, refused->status, 0);
    co_await write_reply(stream, head, *refused, false);
    co_await drain(beast::get_lowest_layer(stream));
    co_return false;
  }
  auto sink = std::move(std::get<std::unique_ptr<UploadSink>>(start));
  beast::error_code ec;
  if (beast::iequals(head[http::field::expect], "100-continue")) {
    http::response<http::empty_body> cont{http::status::continue_, head.version()};
    co_await http::async_write(stream, cont, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
  }
  http::request_parser<http::buffer_body> body(std::move(parser));
  std::vector<uint8_t> piece(kBodyReadBytes);
  bool kept = true;
  while (kept && !body.is_done()) {
    body.get().body().data = piece.data();
    body.get().body().size = piece.size();
    beast::get_lowest_layer(stream).expires_after(idle);
    co_await http::async_read_some(stream, buffer, body, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == http::error::need_buffer) ec = {};
    if (ec) {
      sink.reset();
      if (auto r = refusal_for(ec, head)) co_await refuse(stream, scheme, service, r->status, r->text, r->why);
      co_return false;
    }
    const size_t n = piece.size() - body.get().body().size;
    if (n > 0) kept = sink->write(base::BytesView(piece.data(), n));
  }
  HttpReply reply = kept ? sink->finish() : sink->failed();
  sink.reset();
  // A body left unread rules the connection out for another request.
  const bool keep_alive = kept && wants_keep_alive && !connections.stopping();
  const auto status = reply.status;
  const bool written = co_await write_reply(stream, head, reply, keep_alive);
  log_request(service, scheme, head, status, 0);
  if (!kept) co_await drain(beast::get_lowest_layer(stream));
  co_return written && keep_alive;
}

template <typename Stream>
asio::awaitable<void> serve(Stream& stream, std::string_view scheme, RelayService& service,
                            const Router& router, Connections& connections, std::chrono::seconds idle) {
  beast::flat_buffer buffer;
  auto& socket = beast::get_lowest_layer(stream).socket();
  for (;;) {
    http::request_parser<http::vector_body<uint8_t>> parser;
    // The header is checked against this limit as it is read; every route but the
    // streamed uploads then gets the blob limit back.
    parser.body_limit(wire::kMaxStoryObjectBytes);
    beast::error_code ec;
    beast::get_lowest_layer(stream).expires_after(idle);
    co_await http::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (auto r = refusal_for(ec, parser.get())) co_await refuse(stream, scheme, service, r->status, r->text, r->why);
      co_return;
    }
    const auto& head = parser.get();
    // Story objects (a sealed video) are the one kind of body larger than a blob, and
    // they stream to their files.
    const auto declared = parser.content_length();
    if (auto upload = router.start_upload(service, head, declared ? std::optional<uint64_t>(*declared) : std::nullopt)) {
      if (!co_await take_upload(stream, scheme, service, connections, idle, buffer, parser, std::move(*upload)))
        co_return;
      if (buffer.capacity() > kIdleBufferBytes) buffer.shrink_to_fit();
      continue;
    }
    if (parser.content_length() && *parser.content_length() > kMaxBlobBytes) {
      co_await refuse(stream, scheme, service, http::status::payload_too_large, "blob too large\n", "body too large");
      co_return;
    }
    parser.body_limit(kMaxBlobBytes);
    if (beast::iequals(head[http::field::expect], "100-continue")) {
      http::response<http::empty_body> cont{http::status::continue_, head.version()};
      co_await http::async_write(stream, cont, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
    }
    // The parser takes the body through `buffer`, each read no larger than the room it
    // has: without room made first, a fan-out's hundred kilobytes came 512 bytes a read.
    if (auto n = parser.content_length(); n && *n > buffer.capacity() - buffer.size())
      buffer.reserve(buffer.size() + static_cast<size_t>(std::min<uint64_t>(*n, kBodyReadBytes)));
    co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (auto r = refusal_for(ec, parser.get())) co_await refuse(stream, scheme, service, r->status, r->text, r->why);
      co_return;
    }
    HttpRequest req = parser.release();
    Busy busy(connections, socket);
    // A long poll may outlast the idle time-out; only the socket's own writes are timed.
    beast::get_lowest_layer(stream).expires_never();
    HttpReply reply;
    bool gone = false;
    {
      PeerWatch watch(socket);
      reply = co_await router.dispatch(service, req, watch.hangup());
      gone = watch.hangup()->gone();
    }
    if (gone) {
      // The client left while its request waited; what it would have got stays queued.
      log_request(service, scheme, req, reply.status, 0);
      service.log(std::string(scheme) + " client gone before its reply");
      co_return;
    }
    bool keep_alive = req.keep_alive() && !connections.stopping();
    size_t size = reply_size(reply);
    auto status = reply.status;
    bool written = co_await write_reply(stream, req, reply, keep_alive);
    if (written) reply.delivery.written();
    log_request(service, scheme, req, status, size);
    if (!written || !keep_alive) co_return;
    // Between requests a connection holds no more than a header's worth.
    if (buffer.capacity() > kIdleBufferBytes) buffer.shrink_to_fit();
  }
}

asio::awaitable<void> plain_session(tcp::socket socket, Slots::Held slot, RelayService& service, const Router& router,
                                    Connections& connections, std::chrono::seconds idle) {
  beast::tcp_stream stream(std::move(socket));
  Registered reg(connections, stream.socket(), slot.slots.get());
  co_await serve(stream, "http", service, router, connections, idle);
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

asio::awaitable<void> tls_session(tcp::socket socket, Slots::Held slot, asio::ssl::context& tls,
                                  RelayService& service, const Router& router, Connections& connections,
                                  std::chrono::seconds idle) {
  beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), tls);
  Registered reg(connections, beast::get_lowest_layer(stream).socket(), slot.slots.get());
  beast::get_lowest_layer(stream).expires_after(idle);
  beast::error_code ec;
  co_await stream.async_handshake(asio::ssl::stream_base::server,
                                  asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  co_await serve(stream, "https", service, router, connections, idle);
  beast::get_lowest_layer(stream).expires_after(5s);
  co_await stream.async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace

asio::awaitable<void> run_http(tcp::acceptor& acceptor, asio::ssl::context* tls, RelayService& service,
                               const Router& router, Connections& connections, TcpLimits limits) {
  auto executor = co_await asio::this_coro::executor;
  co_await accept_loop(acceptor, limits.max_connections, service, connections, [&, executor](tcp::socket socket, Slots::Held slot) {
    if (tls) {
      asio::co_spawn(executor,
                     tls_session(std::move(socket), std::move(slot), *tls, service, router, connections, limits.idle),
                     asio::detached);
    } else {
      asio::co_spawn(executor,
                     plain_session(std::move(socket), std::move(slot), service, router, connections, limits.idle),
                     asio::detached);
    }
  });
}

}  // namespace mavo::relay
