#include "mavo/core/runtime/kept_thread.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace mavo::core {
namespace {

class Kept {
 public:
  static Kept& get() {
    static Kept kept;
    return kept;
  }

  bool post(std::function<void()> work) {
    std::unique_lock lock(mu_);
    if (!thread_.joinable()) {
      try {
        thread_ = std::thread([this] { loop(); });
      } catch (const std::system_error&) {
        return false;
      }
    }
    queue_.push_back(std::move(work));
    lock.unlock();
    wake_.notify_one();
    return true;
  }

 private:
  ~Kept() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

  // What was posted before the stop is still done: a caller may be waiting for it.
  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      wake_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;
      auto work = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      work();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace

bool post_aside(std::function<void()> work) { return Kept::get().post(std::move(work)); }

}  // namespace mavo::core
