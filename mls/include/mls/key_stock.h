#pragma once
// Fresh X25519 key pairs made ahead of time, each handed out once. A commit to a sparse
// tree of a thousand members encrypts its path secrets to nearly as many leaves, each
// under a new ephemeral key, and making that key costs as much as the encryption's own
// key agreement: made in idle time, they halve the commit's work.
#include <atomic>
#include <cstddef>
#include <mutex>
#include <vector>

#include "mls/keys.h"

namespace mls {

class HpkeKeyStock {
 public:
  // A key nobody else got or will get: from the stock, or new when it is empty.
  HpkePrivateKey take();
  // Makes keys until the stock holds `count` (at most `kMost`); gives up early once
  // `stop` is set. Any thread may call it.
  void top_up(size_t count, const std::atomic<bool>* stop = nullptr);
  size_t size() const;

  static constexpr size_t kMost = 8192;

 private:
  mutable std::mutex mu_;
  std::vector<HpkePrivateKey> keys_;
};

}  // namespace mls
