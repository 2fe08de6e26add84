#pragma once
// Work that runs beside the caller's on one thread kept for it: the same thread every
// time, so the memory it used last time is at hand again. A Welcome sealed on a thread
// of its own took some 700 page faults, five times its work, each time a thread was
// started for it.
#include <functional>
#include <future>
#include <memory>
#include <type_traits>

namespace mavo::core {

// Runs `work` on the kept thread; false when that thread cannot be started.
bool post_aside(std::function<void()> work);

// The result of work run aside. The work may use what its caller owns: the handle waits
// for it when it goes, whether or not `get` was called.
template <typename R>
class Aside {
 public:
  explicit Aside(std::future<R> f) : f_(std::move(f)) {}
  Aside(Aside&&) noexcept = default;
  Aside& operator=(Aside&&) = delete;
  ~Aside() {
    if (f_.valid()) f_.wait();
  }
  R get() { return f_.get(); }

 private:
  std::future<R> f_;
};

// Starts `f` on the kept thread, or runs it here and now when there is none.
template <typename F>
Aside<std::invoke_result_t<F&>> run_aside(F f) {
  using R = std::invoke_result_t<F&>;
  auto task = std::make_shared<std::packaged_task<R()>>(std::move(f));
  auto result = task->get_future();
  if (!post_aside([task] { (*task)(); })) (*task)();
  return Aside<R>(std::move(result));
}

}  // namespace mavo::core
