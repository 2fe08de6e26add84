#include "mavo/core/devices/ephemeral_keys.h"

#include <algorithm>
#include <thread>

namespace mavo::core {

namespace {
// A few threads, never more than half the machine: they only use time nobody else wants.
size_t fill_threads() { return std::clamp<size_t>(std::thread::hardware_concurrency() / 2, 1, 4); }
}  // namespace

EphemeralKeys::EphemeralKeys()
    : stock_(std::make_shared<mls::HpkeKeyStock>()), threads_([this](const std::atomic<bool>* stop) { fill(stop); }) {}

void EphemeralKeys::want(size_t count, std::span<const mls::HpkePublicKeyBytes> recipients) {
  stock_->ask_for(recipients);
  {
    std::lock_guard lock(mu_);
    if (recipients.empty() && count <= target_ && stock_->size() >= count) return;
    target_ = std::max(target_, count);
  }
  // With fewer threads, or none, commits make what is missing as they go.
  threads_.wake(fill_threads());
}

bool EphemeralKeys::settled() const {
  std::lock_guard lock(mu_);
  return stock_->waiting() == 0 && stock_->size() >= std::min(target_, mls::HpkeKeyStock::kMost);
}

void EphemeralKeys::fill(const std::atomic<bool>* stop) {
  size_t target = 0;
  {
    std::lock_guard lock(mu_);
    target = target_;
  }
  stock_->prepare(stop);
  stock_->top_up(target, stop);
}

}  // namespace mavo::core
