#pragma once
// Fresh X25519 key pairs made ahead of time, each handed out once. A commit to a sparse
// tree of a thousand members encrypts its path secrets to nearly as many leaves, each
// under a new ephemeral key, and making that key costs as much as the encryption's own
// key agreement. Both can be done in idle time: for the public keys a commit will most
// likely encrypt to (the leaves and nodes of a group this device commits in), whole key
// encapsulations are made ahead, and the commit spends its time on the symmetric part.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>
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

  // The encapsulation made ahead for each of `recipients`, each handed out once; none
  // where there is none. All under one lock: a commit's threads would queue for it.
  std::vector<std::optional<HpkeEncapsulation>> take_for(const std::vector<BytesView>& recipients);
  // Asks for one encapsulation ahead for each of `recipients` that has none and is not
  // asked for yet; past `kMost`, the ones made longest ago go.
  void ask_for(std::span<const HpkePublicKeyBytes> recipients);
  // Makes the asked ones until none is left or `stop` is set. Threads may call it at once:
  // each takes a recipient of its own.
  void prepare(const std::atomic<bool>* stop = nullptr);
  size_t prepared() const;
  // How many asked for are not made yet.
  size_t waiting() const;

  static constexpr size_t kMost = 8192;

 private:
  using Key = HpkePublicKeyBytes;
  struct KeyHash {
    // Public keys are uniformly random already.
    size_t operator()(const Key& k) const {
      size_t h;
      std::memcpy(&h, k.data(), sizeof h);
      return h;
    }
  };
  mutable std::mutex mu_;
  std::vector<HpkePrivateKey> keys_;
  size_t making_ = 0;  // keys being made outside the lock
  std::unordered_map<Key, HpkeEncapsulation, KeyHash> ready_;
  std::deque<Key> made_order_;  // the keys of `ready_`, oldest first (some may be gone)
  std::deque<Key> asked_;       // waiting to be made
  std::unordered_set<Key, KeyHash> asked_or_making_;  // asked, or being made now
};

}  // namespace mls
