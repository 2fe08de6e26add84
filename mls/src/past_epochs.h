#pragma once
// Epochs this member has left, kept a short while: a member who has not yet seen a commit
// still writes in the epoch before it, and its application messages are opened with that
// epoch's keys as they stood when the member moved on.
#include <vector>

#include "group_state.h"

namespace mls {

struct PastEpoch {
  GroupContext context;  // what the epoch's senders signed over
  PublicTree tree;       // its leaves: who could sign, and with which key
  Bytes tree_bytes;      // the tree's stored form, made once
  SecretBytes sender_data_secret;
  SecretTree secret_tree;  // its ratchets as they stood: used keys stay deleted
  int64_t left_at_ms = 0;  // this member's clock when it left the epoch
};

class PastEpochs {
 public:
  // Moves what opening messages of `left` takes out of it; the oldest beyond the
  // configured number go.
  void retain(EpochState& left, const GroupConfig& config, int64_t now_ms);
  // Drops the epochs whose time is up; true when any went.
  bool expire(const GroupConfig& config, int64_t now_ms);
  PastEpoch* find(uint64_t epoch);
  size_t size() const { return epochs_.size(); }

  void write(tls::Encoder& e) const;
  static Result<PastEpochs> read(tls::Decoder& d, const EpochState& current, uint32_t keep);

 private:
  std::vector<PastEpoch> epochs_;  // oldest first
};

}  // namespace mls
