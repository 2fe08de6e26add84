#pragma once
// The claims of the epoch a commit leaves, at the relay, and the notes of claims to give up.
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "group/outbox.h"
#include "mavo/core/runtime/started.h"

namespace mavo::core {

// A commit goes out only once the relay holds the epoch it leaves for it. Two members who
// commit in one epoch (a demotion and the demoted member's removal of someone, say) would
// otherwise each be merged by some members and refused as stale by the others; now the
// second is taken back before anybody has it, and is made again, if still allowed, in the
// epoch the first one made. The relay's hold runs out after a while, so that a commit that
// every member refused (or that never left its maker) does not stop the group for good.
// The claim goes out before the commit is made, and its answer comes in while it is: it
// names the epoch and a token, nothing of the commit. The hold is noted to be given up
// first, in case this device stops before its save.
struct EarlyClaim {
  std::shared_ptr<const EpochHold> hold;  // none when nothing is claimed
  std::optional<Started<RelayTransport::EpochClaim>> answer;
};

// What of an outbox goes out now, once each commit's epoch is claimed again with the
// commit's own digest: a hold that ran out meanwhile is renewed before any more copies
// go. Where another commit holds it, the members still owed this one will take that one:
// its copies stay unsent and are dropped, with its Welcomes and what those members were
// owed after it (that builds on it). Welcomes whose commit reached every member go
// unasked: a copy went only while the epoch was held for it, so each member had it before
// any other commit of that epoch. Members whose hold the relay did not confirm now get
// nothing this time (`stuck`), as after a failed enqueue.
struct ClaimedAgain {
  std::vector<OwedDelivery> due;
  std::set<std::string> stuck;
};

CoreResult<void> mark_release(Store& store, std::string_view chat_id, const EpochHold& hold, bool wanted);
Task<CoreResult<EarlyClaim>> start_claim(Client& c, std::string_view chat_id, const mls::Group& group, bool wanted);
Task<CoreResult<void>> held(Client& c, std::string_view chat_id, EarlyClaim& early);
Task<void> let_epoch_go(Client& c, std::string_view chat_id, const EpochHold& hold);
Task<void> drop_claim(Client& c, std::string_view chat_id, EarlyClaim& early);
Task<ClaimedAgain> claim_again(Client& c, std::string_view chat_id, std::vector<OwedDelivery> owed);
Task<void> give_up_noted(Client& c, std::string_view chat_id);

}  // namespace mavo::core
