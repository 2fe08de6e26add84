#pragma once
// The ephemeral keys of this device's commits, made ahead on threads of their own: after
// a commit in a group of a thousand, the next one finds the key encapsulations to its
// thousand recipients made and spends its time only on the symmetric encryptions.
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <span>

#include "mavo/core/runtime/idle_threads.h"
#include "mls/key_stock.h"

namespace mavo::core {

class EphemeralKeys {
 public:
  EphemeralKeys();
  EphemeralKeys(const EphemeralKeys&) = delete;
  EphemeralKeys& operator=(const EphemeralKeys&) = delete;

  const std::shared_ptr<mls::HpkeKeyStock>& stock() const { return stock_; }
  // Has the stock filled to `count` keys and, first, an encapsulation made for each of
  // `recipients`, in the background; returns at once.
  void want(size_t count, std::span<const mls::HpkePublicKeyBytes> recipients = {});
  // Whether everything asked for is made.
  bool settled() const;

 private:
  void fill(const std::atomic<bool>* stop);

  std::shared_ptr<mls::HpkeKeyStock> stock_;
  mutable std::mutex mu_;
  size_t target_ = 0;
  IdleThreads threads_;  // last: stopped and joined before the rest goes
};

}  // namespace mavo::core
