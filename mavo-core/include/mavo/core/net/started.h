#pragma once
// Apart from the blocking pool's header, which the fuzz targets build without the layers
// the result type comes from.
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "mavo/core/error.h"
#include "mavo/core/net/blocking.h"
#include "mavo/wire/asio.h"

namespace mavo::core {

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
