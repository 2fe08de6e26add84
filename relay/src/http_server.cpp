#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <chrono>

#include "listeners.h"

namespace mavo::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr auto kIdleTimeout = 60s;
constexpr auto kWriteTimeout = 30s;

template <typename Stream>
asio::awaitable<bool> write_reply(Stream& stream, const HttpRequest& req, HttpReply& reply,
                                  bool keep_alive) {
  http::response<http::vector_body<uint8_t>> res{reply.status, req.version()};
  res.set(http::field::server, "mavo-relay");
  if (!reply.body.empty() && reply.status != http::status::no_content) {
    res.set(http::field::content_type,
            reply.delivery.has_data() ? "application/octet-stream" : "text/plain; charset=utf-8");
  }
  for (const auto& [name, value] : reply.headers) res.set(name, value);
  res.body() = std::move(reply.body);
  res.keep_alive(keep_alive);
  res.prepare_payload();
  beast::get_lowest_layer(stream).expires_after(kWriteTimeout);
  beast::error_code ec;
  co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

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
void log_request(RelayService& service, std::string_view scheme, const HttpRequest& req,
                 http::status status, size_t body) {
  service.log(std::string(scheme) + " " + std::string(req.method_string()) + " " +
              std::string(req.target()) + " -> " + std::to_string(static_cast<unsigned>(status)) +
              " (" + std::to_string(body) + " bytes)");
}

// The unread rest of the body rules out reusing the connection.
template <typename Stream>
asio::awaitable<void> refuse_too_large(Stream& stream, std::string_view scheme, RelayService& service,
                                       const http::request_header<>& head) {
  HttpReply reply{http::status::payload_too_large, base::to_bytes("blob too large\n"), {}};
  HttpRequest req(head.method(), head.target(), head.version());
  log_request(service, scheme, req, reply.status, 0);
  co_await write_reply(stream, req, reply, false);
  co_await drain(beast::get_lowest_layer(stream));
}

template <typename Stream>
asio::awaitable<void> serve(Stream& stream, std::string_view scheme, RelayService& service,
                            const Router& router) {
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::vector_body<uint8_t>> parser;
    parser.body_limit(kMaxBlobBytes);
    beast::error_code ec;
    beast::get_lowest_layer(stream).expires_after(kIdleTimeout);
    co_await http::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    const auto& head = parser.get();
    if (ec == http::error::body_limit) {
      // Refused on the announced length alone.
      co_await refuse_too_large(stream, scheme, service, head);
      co_return;
    }
    if (ec) co_return;
    if (beast::iequals(head[http::field::expect], "100-continue")) {
      http::response<http::empty_body> cont{http::status::continue_, head.version()};
      co_await http::async_write(stream, cont, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
    }
    co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == http::error::body_limit) {
      co_await refuse_too_large(stream, scheme, service, head);
      co_return;
    }
    if (ec) co_return;
    HttpRequest req = parser.release();
    // A long poll may outlast the idle time-out; only the socket's own writes are timed.
    beast::get_lowest_layer(stream).expires_never();
    HttpReply reply = co_await router.dispatch(service, req);
    bool keep_alive = req.keep_alive();
    size_t size = reply.body.size();
    auto status = reply.status;
    bool written = co_await write_reply(stream, req, reply, keep_alive);
    if (written) reply.delivery.written();
    log_request(service, scheme, req, status, size);
    if (!written || !keep_alive) co_return;
  }
}

asio::awaitable<void> plain_session(tcp::socket socket, RelayService& service, const Router& router,
                                    Connections& connections) {
  beast::tcp_stream stream(std::move(socket));
  Registered reg(connections, stream.socket());
  co_await serve(stream, "http", service, router);
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

asio::awaitable<void> tls_session(tcp::socket socket, asio::ssl::context& tls, RelayService& service,
                                  const Router& router, Connections& connections) {
  beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), tls);
  Registered reg(connections, beast::get_lowest_layer(stream).socket());
  beast::get_lowest_layer(stream).expires_after(kIdleTimeout);
  beast::error_code ec;
  co_await stream.async_handshake(asio::ssl::stream_base::server,
                                  asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  co_await serve(stream, "https", service, router);
  beast::get_lowest_layer(stream).expires_after(5s);
  co_await stream.async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace

asio::awaitable<void> run_http(tcp::acceptor& acceptor, asio::ssl::context* tls, RelayService& service,
                               const Router& router, Connections& connections) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    beast::error_code ec;
    tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (ec) continue;
    socket.set_option(tcp::no_delay(true), ec);
    if (tls) {
      asio::co_spawn(executor, tls_session(std::move(socket), *tls, service, router, connections),
                     asio::detached);
    } else {
      asio::co_spawn(executor, plain_session(std::move(socket), service, router, connections),
                     asio::detached);
    }
  }
}

}  // namespace mavo::relay
