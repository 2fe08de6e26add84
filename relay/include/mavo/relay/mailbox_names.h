#pragma once
// What a mailbox's name says about who reads it and who writes into it, read once per
// name: a group's fan-outs name the same thousand mailboxes with every commit. What a name
// says never changes, so the entries need no invalidation, only a bound.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "mavo/relay/identity.h"
#include "mavo/relay/string_hash.h"

namespace mavo::relay {

struct MailboxName {
  std::optional<PublicKey> owner;   // dequeue_owner
  std::optional<PublicKey> writer;  // enqueue_signer
  std::string owner_id;             // the owner's canonical id, empty without an owner
};

// Names held at most; past it, they are all forgotten and read again as they come.
inline constexpr size_t kMaxMailboxNamesKept = 100'000;

class MailboxNames {
 public:
  // Valid until the next call.
  const MailboxName& of(std::string_view mailbox);
  // One for each of `mailboxes`, in order, all valid until the next call.
  std::vector<const MailboxName*> of(std::span<const std::string_view> mailboxes);
  size_t size() const { return names_.size(); }

 private:
  void make_room(size_t more);
  const MailboxName& lookup(std::string_view mailbox);
  std::unordered_map<std::string, MailboxName, StringHash, std::equal_to<>> names_;
};

}  // namespace mavo::relay
