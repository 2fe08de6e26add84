#pragma once
// A TCP socket that is closed when its deadline passes, so that every operation on it
// ends. Shared: the timer may fire after the coroutine that made it has moved on.
#include <memory>

#include "mavo/wire/asio.h"

namespace mavo::core::detail {

struct DeadlineSocket {
  boost::asio::ip::tcp::socket socket;
  boost::asio::ip::tcp::resolver resolver;
  boost::asio::steady_timer timer;
  bool expired = false;

  explicit DeadlineSocket(const boost::asio::any_io_executor& ex) : socket(ex), resolver(ex), timer(ex) {}

  static std::shared_ptr<DeadlineSocket> start(const boost::asio::any_io_executor& ex,
                                               std::chrono::steady_clock::duration deadline) {
    auto st = std::make_shared<DeadlineSocket>(ex);
    st->timer.expires_after(deadline);
    st->timer.async_wait([st](boost::system::error_code ec) {
      if (ec) return;
      st->expired = true;
      st->resolver.cancel();
      boost::system::error_code ignored;
      st->socket.close(ignored);
    });
    return st;
  }

  // Stops the timer and closes the socket.
  void finish() {
    timer.cancel();
    boost::system::error_code ignored;
    socket.close(ignored);
  }
};

}  // namespace mavo::core::detail
