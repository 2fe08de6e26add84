/*
 * Lets coroutines take turns on the core's state without holding up a thread while they wait. One
 * that finds the lock taken is queued as a resume function, and unlock hands the lock to the
 * oldest in the queue. CoreState makes a Guard only once the lock is held.
 */
#include "mavo/core/engine/core_state.h"

#include "mavo/core/engine/client.h"

namespace mavo::core {

namespace asio = boost::asio;

asio::awaitable<void> AsyncMutex::lock() {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [this](auto handler) {
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        // Keeps the waiter's executor from running out of work while its handler sits in the
        // queue.
        auto work = std::make_shared<decltype(asio::make_work_guard(*h))>(asio::make_work_guard(*h));
        auto resume = [h, work]() {
          auto ex = asio::get_associated_executor(*h);
          asio::post(ex, [h, work]() mutable {
            (*h)();
            work->reset();
          });
        };
        std::unique_lock l(mu_);
        if (!locked_) {
          locked_ = true;
          l.unlock();
          resume();
          return;
        }
        waiters_.push_back(std::move(resume));
      },
      asio::use_awaitable);
}

bool AsyncMutex::try_lock() {
  std::lock_guard l(mu_);
  if (locked_) return false;
  locked_ = true;
  return true;
}

void AsyncMutex::unlock() {
  std::function<void()> next;
  {
    std::lock_guard l(mu_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    // The lock passes straight to the next waiter.
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  // Runs after mu_ is released; locked_ stayed true, so no try_lock can slip in before the waiter.
  next();
}

CoreState::CoreState() = default;
CoreState::~CoreState() = default;

asio::awaitable<CoreState::Guard> CoreState::lock() {
  co_await mu_.lock();
  co_return Guard(this);
}

std::optional<CoreState::Guard> CoreState::try_lock() {
  if (!mu_.try_lock()) return std::nullopt;
  return Guard(this);
}

}  // namespace mavo::core
