#pragma once
// Blocking work (libcurl calls) runs on a pool of its own, never on the threads that
// drive the coroutines; the coroutine resumes on its own executor afterwards.
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "mavo/core/error.h"
#include "mavo/core/net/asio.h"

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

// A task started now and awaited later, so that what it waits for (a relay's answer, say)
// comes in while the caller works. Await `result()` once, on every path: the task may
// use what the caller owns until then.
template <typename V>
class Started {
 public:
  using Value = CoreResult<V>;

  // Runs `task` on the caller's executor up to its first wait, then returns.
  static boost::asio::awaitable<Started> start(boost::asio::awaitable<Value> task) {
    auto ex = co_await boost::asio::this_coro::executor;
    auto state = std::make_shared<State>();
    boost::asio::co_spawn(ex, std::move(task), [state](std::exception_ptr e, Value v) {
      if (e) v = core_fail(CoreError::Transport, "a request failed unexpectedly");
      std::unique_lock lock(state->mu);
      if (!state->waiter) {
        state->value = std::move(v);
        return;
      }
      auto waiter = std::move(state->waiter);
      lock.unlock();
      waiter(std::move(v));
    });
    co_await boost::asio::post(ex, boost::asio::use_awaitable);
    co_return Started(std::move(state));
  }

  boost::asio::awaitable<Value> result() {
    return await_callback<Value>([state = state_](std::function<void(Value)> done) {
      std::unique_lock lock(state->mu);
      if (!state->value) {
        state->waiter = std::move(done);
        return;
      }
      Value v = std::move(*state->value);
      state->value.reset();
      lock.unlock();
      done(std::move(v));
    });
  }

 private:
  struct State {
    std::mutex mu;
    std::optional<Value> value;
    std::function<void(Value)> waiter;
  };
  explicit Started(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

}  // namespace mavo::core
