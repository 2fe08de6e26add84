#include "mls/key_stock.h"

#include <algorithm>

#include "mls/hpke.h"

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
      // Counting the keys other threads are making, so that together they make no more.
      std::lock_guard lock(mu_);
      if (keys_.size() + making_ >= count) return;
      missing = std::min(kBatch, count - keys_.size() - making_);
      making_ += missing;
    }
    std::vector<HpkePrivateKey> made;
    made.reserve(missing);
    for (size_t i = 0; i < missing; ++i) made.push_back(HpkePrivateKey::generate());
    std::lock_guard lock(mu_);
    making_ -= missing;
    for (auto& k : made) keys_.push_back(std::move(k));
  }
}

size_t HpkeKeyStock::size() const {
  std::lock_guard lock(mu_);
  return keys_.size();
}

std::vector<std::optional<HpkeEncapsulation>> HpkeKeyStock::take_for(const std::vector<BytesView>& recipients) {
  std::vector<std::optional<HpkeEncapsulation>> out(recipients.size());
  std::lock_guard lock(mu_);
  if (ready_.empty()) return out;
  Key key;
  for (size_t i = 0; i < recipients.size(); ++i) {
    if (recipients[i].size() != key.size()) continue;
    std::copy(recipients[i].begin(), recipients[i].end(), key.begin());
    auto it = ready_.find(key);
    if (it == ready_.end()) continue;
    out[i] = std::move(it->second);
    ready_.erase(it);
  }
  return out;
}

void HpkeKeyStock::ask_for(std::span<const HpkePublicKeyBytes> recipients) {
  std::lock_guard lock(mu_);
  for (const Key& key : recipients) {
    if (ready_.contains(key) || asked_or_making_.contains(key)) continue;
    if (asked_.size() >= kMost) break;
    asked_.push_back(key);
    asked_or_making_.insert(key);
  }
}

void HpkeKeyStock::prepare(const std::atomic<bool>* stop) {
  while (!(stop && stop->load(std::memory_order_relaxed))) {
    Key recipient;
    {
      std::lock_guard lock(mu_);
      if (asked_.empty()) return;
      recipient = asked_.front();
      asked_.pop_front();
    }
    // A key that cannot be encapsulated to gets nothing; its commit fails on it as before.
    auto made = hpke::encapsulate(recipient, HpkePrivateKey::generate());
    std::lock_guard lock(mu_);
    asked_or_making_.erase(recipient);
    if (!made) continue;
    while (ready_.size() >= kMost && !made_order_.empty()) {
      ready_.erase(made_order_.front());
      made_order_.pop_front();
    }
    // Keys taken meanwhile leave their names behind in the order; it is tidied as it grows.
    if (made_order_.size() >= 2 * kMost) {
      std::erase_if(made_order_, [&](const Key& k) { return !ready_.contains(k); });
    }
    if (ready_.emplace(recipient, std::move(*made)).second) made_order_.push_back(recipient);
  }
}

size_t HpkeKeyStock::waiting() const {
  std::lock_guard lock(mu_);
  return asked_or_making_.size();
}

size_t HpkeKeyStock::prepared() const {
  std::lock_guard lock(mu_);
  return ready_.size();
}

}  // namespace mls
