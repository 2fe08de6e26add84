#pragma once
// Epochs this member has left, kept a short while: a member who has not yet seen a commit
// still writes in the epoch before it, and its application messages are opened with that
// epoch's keys as they stood when the member moved on.
#include <vector>

#include "group_state.h"

namespace mls {

struct PastEpoch {
  GroupContext context;  // what the epoch's senders signed over
  SecretBytes sender_data_secret;
  SecretTree secret_tree;  // its ratchets as they stood: used keys stay deleted
  int64_t left_at_ms = 0;  // this member's clock when it left the epoch
  // The leaves the commit that ended the epoch changed, as they were (none: blank); the
  // others are as in the epoch after. A commit changes few, so keeping an epoch costs
  // neither a copy of its tree nor writing one.
  std::vector<std::pair<LeafIndex, std::optional<LeafNode>>> leaves;
};

class PastEpochs {
 public:
  // Moves what opening messages of `left` takes out of it; `next` is the epoch that
  // follows. The oldest beyond the configured number go.
  void retain(EpochState& left, const PublicTree& next, const GroupConfig& config, int64_t now_ms);
  // Drops the epochs whose time is up, and every older one; true when any went.
  bool expire(const GroupConfig& config, int64_t now_ms);
  PastEpoch* find(uint64_t epoch);
  // A leaf of a kept epoch, `current` being the group's tree now.
  const LeafNode* leaf(const PastEpoch& epoch, LeafIndex index, const PublicTree& current) const;
  size_t size() const { return epochs_.size(); }

  void write(tls::Encoder& e) const;
  static Result<PastEpochs> read(tls::Decoder& d, const EpochState& current, uint32_t keep);

 private:
  // Oldest first, one epoch after the other up to the one before the current: each
  // reads the leaves it did not change from the next.
  std::vector<PastEpoch> epochs_;
};

}  // namespace mls
