#pragma once
// Apart from the blocking pool's header, which the fuzz targets build without the layers
// the result type comes from.
#include <exception>
#include <memory>

#include "mavo/core/error.h"
#include "mavo/wire/asio.h"
#include "mavo/core/runtime/blocking.h"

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
    auto slot = std::make_shared<Handoff<Value>>();
    boost::asio::co_spawn(ex, std::move(task), [slot](std::exception_ptr e, Value v) {
      if (e) v = core_fail(CoreError::Transport, "a request failed unexpectedly");
      slot->put(std::move(v));
    });
    co_await boost::asio::post(ex, boost::asio::use_awaitable);
    co_return Started(std::move(slot));
  }

  boost::asio::awaitable<Value> result() { return slot_->take(); }

 private:
  explicit Started(std::shared_ptr<Handoff<Value>> s) : slot_(std::move(s)) {}
  std::shared_ptr<Handoff<Value>> slot_;
};

}  // namespace mavo::core
