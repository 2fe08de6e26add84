#pragma once
// Blocking work (libcurl calls) runs on a pool of its own, never on the threads that
// drive the coroutines; the coroutine resumes on its own executor afterwards.
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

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

// One value handed from whoever makes it (a thread, a task) to the coroutine that awaits
// it, whichever of the two comes first. Put once, taken once.
template <typename T>
class Handoff : public std::enable_shared_from_this<Handoff<T>> {
 public:
  void put(T value) {
    std::unique_lock lock(mu_);
    put_ = true;
    auto waiter = std::move(waiter_);
    if (!waiter) value_ = std::move(value);
    lock.unlock();
    made_.notify_all();
    if (waiter) waiter(std::move(value));
  }

  // The coroutine resumes on its own executor.
  boost::asio::awaitable<T> take() {
    return await_callback<T>([self = this->shared_from_this()](std::function<void(T)> done) {
      std::unique_lock lock(self->mu_);
      if (!self->value_) {
        self->waiter_ = std::move(done);
        return;
      }
      T v = std::move(*self->value_);
      self->value_.reset();
      lock.unlock();
      done(std::move(v));
    });
  }

  // Blocks until the value is put: only for a holder that goes without taking it.
  void wait() {
    std::unique_lock lock(mu_);
    made_.wait(lock, [&] { return put_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable made_;
  bool put_ = false;
  std::optional<T> value_;
  std::function<void(T)> waiter_;
};

template <typename F>
auto run_blocking(F f) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  return await_callback<R>([f = std::move(f)](std::function<void(R)> done) mutable {
    boost::asio::post(blocking_pool(), [f = std::move(f), done = std::move(done)]() mutable { done(f()); });
  });
}

}  // namespace mavo::core
