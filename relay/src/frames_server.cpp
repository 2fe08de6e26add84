// Framed TCP: each frame a 4-byte big-endian length and its bytes, one reply per request.
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <chrono>

#include "listeners.h"
#include "mavo/relay/frames.h"
#include "mavo/wire/framing.h"

namespace mavo::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// As over HTTP: a connection may sit idle for a while between requests, a request must
// arrive within as long once its length came, and a reply must leave within 30 s.
constexpr auto kWriteTimeout = 30s;
// The buffer grows by this much as bytes arrive, never by what a length merely claims.
constexpr size_t kReadChunk = 64 * 1024;

enum class ReadEnd { Frame, Closed, TooLarge };

asio::awaitable<ReadEnd> read_frame(beast::tcp_stream& stream, base::Bytes& body, std::chrono::seconds idle) {
  uint8_t len[4];
  boost::system::error_code ec;
  stream.expires_after(idle);
  co_await asio::async_read(stream, asio::buffer(len), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return ReadEnd::Closed;
  size_t n = (size_t{len[0]} << 24) | (size_t{len[1]} << 16) | (size_t{len[2]} << 8) | size_t{len[3]};
  if (n > kMaxRequestFrame) co_return ReadEnd::TooLarge;
  stream.expires_after(idle);
  body.clear();
  while (body.size() < n) {
    size_t had = body.size();
    body.resize(had + std::min(kReadChunk, n - had));
    co_await asio::async_read(stream, asio::buffer(body.data() + had, body.size() - had),
                              asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return ReadEnd::Closed;
  }
  co_return ReadEnd::Frame;
}

asio::awaitable<void> frames_session(tcp::socket sock, Slots::Held slot, RelayService& service,
                                     Connections& connections, std::chrono::seconds idle) {
  beast::tcp_stream stream(std::move(sock));
  auto& socket = stream.socket();
  Registered reg(connections, socket, slot.slots.get());
  base::Bytes request;
  for (;;) {
    auto end = co_await read_frame(stream, request, idle);
    if (end == ReadEnd::TooLarge) {
      // Too long to be any request we keep; refused without reading it.
      service.log("frames oversized frame -> Nack");
      stream.expires_after(kWriteTimeout);
      co_await wire::async_write_frame(stream, nack_frame());
    }
    if (end != ReadEnd::Frame) break;
    Busy busy(connections, socket);
    stream.expires_never();
    FrameAnswer answer;
    bool gone = false;
    {
      PeerWatch watch(socket);
      answer = co_await answer_frame(service, request, "frames", watch.hangup());
      gone = watch.hangup()->gone();
    }
    if (gone) {
      service.log("frames client gone before its reply");
      break;
    }
    stream.expires_after(kWriteTimeout);
    if (co_await wire::async_write_frame(stream, answer.frame)) break;
    answer.delivery.written();
    if (connections.stopping()) break;
  }
  boost::system::error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
}

}  // namespace

asio::awaitable<void> run_frames(tcp::acceptor& acceptor, RelayService& service, Connections& connections,
                                 TcpLimits limits) {
  auto executor = co_await asio::this_coro::executor;
  co_await accept_loop(acceptor, limits.max_connections, service, connections, [&, executor](tcp::socket socket, Slots::Held slot) {
    asio::co_spawn(executor, frames_session(std::move(socket), std::move(slot), service, connections, limits.idle),
                   asio::detached);
  });
}

}  // namespace mavo::relay
