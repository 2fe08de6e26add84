#pragma once
// Blocking work (libcurl calls) runs on a pool of its own, never on the threads that
// drive the coroutines; the coroutine resumes on its own executor afterwards.
#include <functional>
#include <memory>

#include "mavo/wire/asio.h"

namespace mavo::core {

boost::asio::thread_pool& blocking_pool();
// At exit, before the runtime that awaits the pool's results goes away: stops the HTTP
// transfers in flight and waits for the pool's threads. The pool takes no work after.
void abandon_blocking_work();

// Awaits a result that another thread delivers through a callback. The awaiting
// executor counts as busy until the result is in.
template <typename T, typename Start>
boost::asio::awaitable<T> await_callback(Start start) {
  // Not a coroutine itself: the start function moves straight into the initiation.
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(T)>(
      [start = std::move(start)](auto handler) mutable {
        auto work = std::make_shared<decltype(boost::asio::make_work_guard(handler))>(
            boost::asio::make_work_guard(handler));
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        start(std::function<void(T)>([h, work](T value) {
          auto ex = boost::asio::get_associated_executor(*h);
          boost::asio::post(ex, [h, work, value = std::move(value)]() mutable {
            (*h)(std::move(value));
            work->reset();
          });
        }));
      },
      boost::asio::use_awaitable);
}

template <typename F>
auto run_blocking(F f) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  return await_callback<R>([f = std::move(f)](std::function<void(R)> done) mutable {
    boost::asio::post(blocking_pool(), [f = std::move(f), done = std::move(done)]() mutable { done(f()); });
  });
}

}  // namespace mavo::core
