#include "mls/key_stock.h"

#include <algorithm>

namespace mls {

HpkePrivateKey HpkeKeyStock::take() {
  {
    std::lock_guard lock(mu_);
    if (!keys_.empty()) {
      HpkePrivateKey k = std::move(keys_.back());
      keys_.pop_back();
      return k;
    }
  }
  return HpkePrivateKey::generate();
}

void HpkeKeyStock::top_up(size_t count, const std::atomic<bool>* stop) {
  count = std::min(count, kMost);
  // Made outside the lock, a few at a time, so that a commit taking keys meanwhile waits
  // for no key agreement.
  constexpr size_t kBatch = 16;
  while (!(stop && stop->load(std::memory_order_relaxed))) {
    size_t missing = 0;
    {
      std::lock_guard lock(mu_);
      if (keys_.size() >= count) return;
      missing = std::min(kBatch, count - keys_.size());
    }
    std::vector<HpkePrivateKey> made;
    made.reserve(missing);
    for (size_t i = 0; i < missing; ++i) made.push_back(HpkePrivateKey::generate());
    std::lock_guard lock(mu_);
    for (auto& k : made) keys_.push_back(std::move(k));
  }
}

size_t HpkeKeyStock::size() const {
  std::lock_guard lock(mu_);
  return keys_.size();
}

}  // namespace mls
