#include "mavo/core/client/ephemeral_keys.h"

#include <sys/resource.h>
#include <unistd.h>

#include <system_error>

namespace mavo::core {

EphemeralKeys::EphemeralKeys() : stock_(std::make_shared<mls::HpkeKeyStock>()) {}

EphemeralKeys::~EphemeralKeys() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void EphemeralKeys::want(size_t count) {
  {
    std::lock_guard lock(mu_);
    if (count <= target_ && stock_->size() >= count) return;
    target_ = std::max(target_, count);
    asked_ = true;
    if (!thread_.joinable()) {
      try {
        thread_ = std::thread([this] { run(); });
      } catch (const std::system_error&) {
        // Without a thread, commits make their keys as they go.
        return;
      }
    }
  }
  wake_.notify_one();
}

void EphemeralKeys::run() {
  // Idle-time work: a commit's own threads, or anything else, go first.
  (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 19);
  for (;;) {
    size_t target = 0;
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [&] { return stop_.load() || asked_; });
      if (stop_) return;
      asked_ = false;
      target = target_;
    }
    stock_->top_up(target, &stop_);
  }
}

}  // namespace mavo::core
