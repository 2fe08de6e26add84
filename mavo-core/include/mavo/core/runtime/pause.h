#pragma once
// The background loops wait through one seam, so that a test can see each wait and say
// when it ends instead of letting real time pass.
#include <chrono>
#include <functional>

#include "mavo/wire/asio.h"

namespace mavo::core {

using Pause = std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)>;

// A wait on the running executor's timer.
inline boost::asio::awaitable<void> timer_pause(std::chrono::milliseconds d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  boost::system::error_code ec;
  co_await t.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
}

// Through `pause` when one is given, else on the timer.
inline boost::asio::awaitable<void> pause_for(const Pause& pause, std::chrono::milliseconds d) {
  if (pause) {
    co_await pause(d);
  } else {
    co_await timer_pause(d);
  }
}

}  // namespace mavo::core
