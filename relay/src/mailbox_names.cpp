/*
 * Caches what each mailbox name parses to, names that do not parse included. Room is made before a
 * lookup and never during one, because clearing drops every entry: a reference or pointer handed
 * out is good only until the next call of `of`.
 */
#include "mavo/relay/mailbox_names.h"

namespace mavo::relay {

void MailboxNames::make_room(size_t more) {
  // A batch larger than the limit is still kept whole.
  if (names_.size() + more > kMaxMailboxNamesKept) names_.clear();
}

const MailboxName& MailboxNames::lookup(std::string_view mailbox) {
  if (auto it = names_.find(mailbox); it != names_.end()) return it->second;
  MailboxName name{dequeue_owner(mailbox), enqueue_signer(mailbox), {}};
  if (name.owner) name.owner_id = canonical_account(*name.owner);
  return names_.emplace(std::string(mailbox), std::move(name)).first->second;
}

const MailboxName& MailboxNames::of(std::string_view mailbox) {
  make_room(1);
  return lookup(mailbox);
}

std::vector<const MailboxName*> MailboxNames::of(std::span<const std::string_view> mailboxes) {
  // Entries of an unordered map stay where they are as others are added.
  make_room(mailboxes.size());
  std::vector<const MailboxName*> out;
  out.reserve(mailboxes.size());
  for (std::string_view m : mailboxes) out.push_back(&lookup(m));
  return out;
}

}  // namespace mavo::relay
