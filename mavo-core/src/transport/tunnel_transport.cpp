/*
 * Carries one relay request over a new TCP connection through a SOCKS5 proxy and returns the
 * decoded reply. TunnelTransport::exchange dials the proxy, asks it for the target, then hands the
 * socket to tunnel_exchange, with one deadline covering the three steps.
 */
#include "mavo/core/transport/tunnel_transport.h"

#include "deadline_socket.h"
#include "mavo/core/transport/socks5.h"
#include "mavo/wire/framing.h"

namespace mavo::core {

namespace asio = boost::asio;
using asio::ip::tcp;

Task<CoreResult<wire::RelayReply>> tunnel_exchange(tcp::socket& socket, const wire::RelayRequest& request) {
  base::Bytes frame_out = wire::encode_request(request);
  if (auto ec = co_await wire::async_write_frame(socket, frame_out)) co_return transport_fail(ec.message());
  auto frame = co_await wire::async_read_frame(socket, wire::kMaxReplyFrame);
  if (!frame) co_return transport_fail(frame.error().message());
  boost::system::error_code ignored;
  // The connection serves a single exchange. The reply frame is already in memory, so an error
  // from closing does not matter.
  socket.close(ignored);
  auto reply = wire::decode_reply(*frame);
  if (!reply) co_return transport_fail(reply.error().message());
  co_return std::move(*reply);
}

Task<CoreResult<wire::RelayReply>> TunnelTransport::exchange(wire::RelayRequest request, std::chrono::milliseconds deadline) const {
  auto st = detail::DeadlineSocket::start(co_await asio::this_coro::executor, deadline);
  // Each exit below passes through here, which ends the deadline. A failure after expiry is
  // reported as "timed out" in place of the socket's own message; a success is kept as it is.
  auto finish = [&](CoreResult<wire::RelayReply> r) -> CoreResult<wire::RelayReply> {
    st->finish();
    if (!r && st->expired) return transport_fail("timed out");
    return r;
  };

  boost::system::error_code ec;
  co_await st->socket.async_connect(proxy_, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return finish(transport_fail(ec.message()));
  auto hs = co_await socks5_connect(st->socket, target_);
  if (!hs) co_return finish(transport_fail(hs.error()));
  co_return finish(co_await tunnel_exchange(st->socket, request));
}

}  // namespace mavo::core
