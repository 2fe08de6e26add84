#include "mavo/core/runtime/idle_threads.h"

#include <sys/resource.h>
#include <unistd.h>

#include <system_error>

namespace mavo::core {

IdleThreads::IdleThreads(std::function<void(const std::atomic<bool>*)> work) : work_(std::move(work)) {}

IdleThreads::~IdleThreads() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

void IdleThreads::wake(size_t most) {
  {
    std::lock_guard lock(mu_);
    ++round_;
    while (threads_.size() < most) {
      try {
        threads_.emplace_back([this] { run(); });
      } catch (const std::system_error&) {
        break;
      }
    }
  }
  wake_.notify_all();
}

void IdleThreads::run() {
  (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 19);
  uint64_t seen = 0;
  for (;;) {
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [&] { return stop_.load() || round_ != seen; });
      if (stop_) return;
      seen = round_;
    }
    work_(&stop_);
  }
}

}  // namespace mavo::core
