#pragma once
// Work that runs beside the caller's on one thread kept for it: the same thread every
// time, so the memory it used last time is at hand again. A Welcome sealed on a thread
// of its own took some 700 page faults, five times its work, each time a thread was
// started for it.
#include <functional>
#include <memory>
#include <type_traits>

#include "mavo/core/runtime/blocking.h"

namespace mavo::core {

// Runs `work` on the kept thread; false when that thread cannot be started.
bool post_aside(std::function<void()> work);

// The result of work run aside, awaited with `co_await result()`: the coroutine resumes on
// its own executor once the work is done, and its thread does other work meanwhile. The
// work may use what its caller owns: a handle whose result was never awaited waits for
// the work when it goes.
template <typename R>
class Aside {
 public:
  explicit Aside(std::shared_ptr<Handoff<R>> slot) : slot_(std::move(slot)) {}
  Aside(Aside&&) noexcept = default;
  Aside& operator=(Aside&&) = delete;
  ~Aside() {
    if (slot_) slot_->wait();
  }
  boost::asio::awaitable<R> result() { return slot_->take(); }

 private:
  std::shared_ptr<Handoff<R>> slot_;
};

// Starts `f` on the kept thread, or runs it here and now when there is none.
template <typename F>
Aside<std::invoke_result_t<F&>> run_aside(F f) {
  using R = std::invoke_result_t<F&>;
  auto slot = std::make_shared<Handoff<R>>();
  auto work = std::make_shared<F>(std::move(f));
  if (!post_aside([slot, work] { slot->put((*work)()); })) slot->put((*work)());
  return Aside<R>(std::move(slot));
}

}  // namespace mavo::core
