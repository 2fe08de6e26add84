#pragma once
// A value worked out from a group's tree once per tree: a large group's every send, pass
// and commit asks for its members, at a credential decoding per leaf. A tree is known by
// its group id, epoch and tree hash, so one that a later commit or a rollback put in is
// never answered from another.
#include <memory>
#include <mutex>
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

}  // namespace mavo::crypto
