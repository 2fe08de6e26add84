#pragma once
// The ephemeral keys of this device's commits, made ahead on a thread of their own: after
// a commit in a group of a thousand, the next one finds its thousand keys made and spends
// its time only on the encryptions.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>

#include "mls/key_stock.h"

namespace mavo::core {

class EphemeralKeys {
 public:
  EphemeralKeys();
  ~EphemeralKeys();
  EphemeralKeys(const EphemeralKeys&) = delete;
  EphemeralKeys& operator=(const EphemeralKeys&) = delete;

  const std::shared_ptr<mls::HpkeKeyStock>& stock() const { return stock_; }
  // Has the stock filled to `count` keys, in the background; returns at once.
  void want(size_t count);

 private:
  void run();

  std::shared_ptr<mls::HpkeKeyStock> stock_;
  std::mutex mu_;
  std::condition_variable wake_;
  size_t target_ = 0;
  bool asked_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;  // started by the first want
};

}  // namespace mavo::core
