#pragma once
// A value worked out from a group's tree once per tree: a large group's every send, pass
// and commit asks for its members, at a credential decoding per leaf. A tree is known by
// its group id, epoch and tree hash, so one that a later commit or a rollback put in is
// never answered from another.
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "mls/group.h"

namespace mavo::crypto {

template <typename T>
class TreeMemo {
 public:
  template <typename Make>
  std::shared_ptr<const T> get(const mls::Group& group, Make make) {
    const base::Bytes& hash = group.tree().tree_hash();
    {
      std::lock_guard lock(mu_);
      for (const auto& k : known_)
        if (k.epoch == group.epoch() && k.tree_hash == hash && k.group_id == group.group_id()) return k.value;
    }
    auto made = std::make_shared<const T>(make(group));
    std::lock_guard lock(mu_);
    if (known_.size() >= kKept) known_.erase(known_.begin());
    known_.push_back({group.group_id(), group.epoch(), hash, made});
    return made;
  }

 private:
  static constexpr size_t kKept = 16;
  struct Known {
    base::Bytes group_id;
    uint64_t epoch = 0;
    base::Bytes tree_hash;
    std::shared_ptr<const T> value;
  };
  std::mutex mu_;
  std::vector<Known> known_;  // the latest last
};

// A value worked out from one leaf, kept per leaf node. The tree of a new epoch shares
// every leaf its commit left alone with the tree before, so a large group works out only
// the changed leaves again. An entry is trusted only while its node lives: a node made
// after another died may be given the dead one's address.
template <typename V>
class LeafMemo {
 public:
  template <typename Make>
  V get(const std::shared_ptr<const mls::LeafNode>& leaf, Make make) {
    std::lock_guard lock(mu_);
    auto it = known_.find(leaf.get());
    if (it != known_.end() && !it->second.node.expired()) return it->second.value;
    if (it == known_.end() && known_.size() >= kKept) {
      std::erase_if(known_, [](const auto& k) { return k.second.node.expired(); });
      if (known_.size() >= kKept) known_.clear();
    }
    V value = make(*leaf);
    known_.insert_or_assign(leaf.get(), Known{leaf, value});
    return value;
  }

 private:
  static constexpr size_t kKept = size_t{1} << 14;
  struct Known {
    std::weak_ptr<const mls::LeafNode> node;
    V value;
  };
  std::mutex mu_;
  std::unordered_map<const mls::LeafNode*, Known> known_;
};

}  // namespace mavo::crypto
