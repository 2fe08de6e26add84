// What the TCP listeners share: the open connections, the watch for a peer that went
// away while its request waited, and the accept loop.
#include <poll.h>

#include <utility>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "listeners.h"

namespace mavo::relay {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

size_t Connections::busy() const {
  size_t n = 0;
  for (auto& [s, state] : open_) n += state.busy ? 1 : 0;
  return n;
}

void Connections::close_idle() {
  stopping_ = true;
  for (auto& [s, state] : open_) {
    boost::system::error_code ec;
    if (!state.busy) s->close(ec);
  }
}

bool Connections::close_one_idle(const void* listener) {
  boost::asio::ip::tcp::socket* oldest = nullptr;
  uint64_t order = UINT64_MAX;
  for (auto& [s, state] : open_) {
    if (state.busy || state.listener != listener || !s->is_open() || state.order >= order) continue;
    oldest = s;
    order = state.order;
  }
  if (!oldest) return false;
  boost::system::error_code ec;
  oldest->close(ec);
  return true;
}

void Connections::close_all() {
  stopping_ = true;
  for (auto& [s, state] : open_) {
    boost::system::error_code ec;
    s->close(ec);
  }
}

struct PeerWatch::State {
  Hangup hangup;
  tcp::socket* socket;
  bool active = true;
};

namespace {

// The peer's end of the stream (a FIN), a reset or an error, even with unread bytes
// still queued: POLLRDHUP says so where a plain read would have to drain them first.
bool peer_gone(tcp::socket& socket) {
  pollfd p{socket.native_handle(), POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  return (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// A connection waits in the listen queue.
bool connection_waiting(tcp::acceptor& acceptor) {
  pollfd p{acceptor.native_handle(), POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

}  // namespace

PeerWatch::PeerWatch(tcp::socket& socket) : state_(std::make_shared<State>()) {
  state_->socket = &socket;
  boost::system::error_code ec;
  auto remote = socket.remote_endpoint(ec);
  if (!ec) state_->hangup.set_peer(remote.address().to_string());
  arm(state_);
}

void PeerWatch::arm(const std::shared_ptr<State>& state) {
  if (peer_gone(*state->socket)) {
    state->hangup.hang_up();
    return;
  }
  // Completes on the socket's next event: new bytes, the peer's FIN or a reset.
  state->socket->async_wait(tcp::socket::wait_read, [state](const boost::system::error_code& ec) {
    if (!state->active || ec) return;
    arm(state);
  });
}

PeerWatch::~PeerWatch() {
  state_->active = false;
  boost::system::error_code ec;
  state_->socket->cancel(ec);  // only the watch is pending on it now
}

Hangup* PeerWatch::hangup() { return &state_->hangup; }

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, size_t max, RelayService& service,
                                  Connections& connections, std::function<void(tcp::socket, Slots::Held)> start) {
  auto executor = co_await asio::this_coro::executor;
  auto slots = std::make_shared<Slots>(executor, max);
  asio::steady_timer pause(executor);
  std::chrono::milliseconds backoff = 50ms, logged = 0ms;
  std::chrono::steady_clock::time_point since;
  for (;;) {
    while (slots->open >= slots->max && acceptor.is_open()) {
      // When another connection waits, one between requests gives way; its client may
      // connect again.
      if (connection_waiting(acceptor)) connections.close_one_idle(slots.get());
      slots->freed.expires_after(100ms);
      boost::system::error_code ec;
      co_await slots->freed.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    boost::system::error_code ec;
    tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
        ec == boost::system::error_code(ENFILE, asio::error::get_system_category())) {
      // Retrying at once would spin: the waiting connection stays pending until a
      // descriptor is free again. Each longer wait is logged, up to the longest.
      const auto now = std::chrono::steady_clock::now();
      if (logged == 0ms) since = now;
      if (backoff != logged) {
        const auto out = std::chrono::duration_cast<std::chrono::milliseconds>(now - since);
        service.log("accept: " + ec.message() + "; backing off " + std::to_string(backoff.count()) + " ms (" +
                    std::to_string(out.count()) + " ms since accepting stopped)");
        logged = backoff;
      }
      pause.expires_after(backoff);
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      backoff = std::min<std::chrono::milliseconds>(backoff * 2, 1s);
      continue;
    }
    if (ec) continue;
    backoff = 50ms;
    logged = 0ms;
    socket.set_option(tcp::no_delay(true), ec);
    start(std::move(socket), Slots::Held(slots));
  }
}

}  // namespace mavo::relay
