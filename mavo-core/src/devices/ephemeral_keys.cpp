#include "mavo/core/devices/ephemeral_keys.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

namespace mavo::core {

namespace {
// A few threads, never more than half the machine: they only use time nobody else wants.
size_t fill_threads() { return std::clamp<size_t>(std::thread::hardware_concurrency() / 2, 1, 4); }
}  // namespace

EphemeralKeys::EphemeralKeys() : stock_(std::make_shared<mls::HpkeKeyStock>()) {}

EphemeralKeys::~EphemeralKeys() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

void EphemeralKeys::want(size_t count, std::span<const mls::HpkePublicKeyBytes> recipients) {
  stock_->ask_for(recipients);
  {
    std::lock_guard lock(mu_);
    if (recipients.empty() && count <= target_ && stock_->size() >= count) return;
    target_ = std::max(target_, count);
    ++round_;
    while (threads_.size() < fill_threads()) {
      try {
        threads_.emplace_back([this] { run(); });
      } catch (const std::system_error&) {
        // With fewer threads, or none, commits make what is missing as they go.
        break;
      }
    }
  }
  wake_.notify_all();
}

bool EphemeralKeys::settled() const {
  std::lock_guard lock(mu_);
  return stock_->waiting() == 0 && stock_->size() >= std::min(target_, mls::HpkeKeyStock::kMost);
}

void EphemeralKeys::run() {
  // Idle-time work: a commit's own threads, or anything else, go first.
  (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 19);
  uint64_t seen = 0;
  for (;;) {
    size_t target = 0;
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [&] { return stop_.load() || round_ != seen; });
      if (stop_) return;
      seen = round_;
      target = target_;
    }
    stock_->prepare(&stop_);
    stock_->top_up(target, &stop_);
  }
}

}  // namespace mavo::core
