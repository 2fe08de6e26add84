#pragma once
// What a membership commit owes to others until it reaches them, and how that is kept on
// disk with the state that made it.
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "mavo/core/engine/client.h"

namespace mavo::core {

// Deliveries of a membership commit (and its Welcome) that are owed: written with the
// state that made them, taken off as they reach the relay, and sent again by the receive
// loop until they do, so that no member falls out of the group for one missed enqueue.
enum class Owed : uint8_t { Commit = 0, Removal = 1, Welcome = 2 };

// The epoch a commit leaves, by its name at the relay, and the token the commit claimed it
// with (random, this device's own): a copy sent again claims it again first. An add's
// Welcomes carry their commit's.
struct EpochHold {
  std::string name;
  std::string digest;
  bool operator==(const EpochHold&) const = default;
};

struct OwedDelivery {
  Owed kind = Owed::Commit;
  std::string member;   // whom it is for
  std::string mailbox;
  std::shared_ptr<const base::Bytes> blob;
  // None where nothing was claimed: a new group's Welcomes, an outbox written before holds were kept.
  std::shared_ptr<const EpochHold> hold{};
  bool draft = false;  // a Welcome kept as what makes it (kDraft)
};

struct FanOut {
  size_t ok = 0;
  std::optional<CoreError> last;
};

std::shared_ptr<const base::Bytes> secret_blob(base::Bytes b);
bool same_copy(const OwedDelivery& a, const OwedDelivery& b);
bool has_draft(const std::vector<OwedDelivery>& list);
CoreResult<std::vector<OwedDelivery>> load_outbox(Store& store, std::string_view chat_id);
CoreResult<void> save_outbox(Store& store, std::string_view chat_id, const std::vector<OwedDelivery>& list);
CoreResult<std::set<std::string>> save_with_owed(Client& c, std::string_view chat_id,
                                                 const std::vector<OwedDelivery>& owed,
                                                 const std::shared_ptr<const EpochHold>& hold);
Task<std::vector<OwedDelivery>> deliver(RelayTransport& t, std::vector<OwedDelivery> owed, FanOut& fan,
                                        std::set<std::string> skip);
CoreResult<void> drop_owed(Client& c, std::string_view chat_id, const std::set<std::string>& behind,
                           const std::vector<OwedDelivery>& mine, const std::vector<OwedDelivery>& still_owed,
                           const std::function<CoreResult<void>()>& then = {});

}  // namespace mavo::core
