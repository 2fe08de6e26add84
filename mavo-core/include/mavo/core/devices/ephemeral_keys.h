#pragma once
// The ephemeral keys of this device's commits, made ahead on threads of their own: after
// a commit in a group of a thousand, the next one finds the key encapsulations to its
// thousand recipients made and spends its time only on the symmetric encryptions.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "mls/key_stock.h"

namespace mavo::core {

class EphemeralKeys {
 public:
  EphemeralKeys();
  ~EphemeralKeys();
  EphemeralKeys(const EphemeralKeys&) = delete;
  EphemeralKeys& operator=(const EphemeralKeys&) = delete;

  const std::shared_ptr<mls::HpkeKeyStock>& stock() const { return stock_; }
  // Has the stock filled to `count` keys and, first, an encapsulation made for each of
  // `recipients`, in the background; returns at once.
  void want(size_t count, std::span<const mls::HpkePublicKeyBytes> recipients = {});
  // Whether everything asked for is made.
  bool settled() const;

 private:
  void run();

  std::shared_ptr<mls::HpkeKeyStock> stock_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  size_t target_ = 0;
  uint64_t round_ = 0;  // one more for every want that asks for something
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;  // started by the first want
};

}  // namespace mavo::core
