#pragma once
// Whose signature a queue request needs, read from the mailbox name alone.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mavo::relay {

using PublicKey = std::array<uint8_t, 32>;

// The owner of "{id}-welcome" or of "{chat}::{id}", when id names a key (in either of
// its spellings). Nothing when the mailbox has no owner that could sign.
// For a device's mailbox ("{id}~{fpr}-welcome", "{chat}::{id}~{fpr}") the owner is the
// account; `dequeue_device` then names the one device that may read it.
std::optional<PublicKey> dequeue_owner(std::string_view mailbox);
std::optional<std::string> dequeue_device(std::string_view mailbox);

// The other member of a one-to-one chat mailbox "{a}__{b}::{b}", who alone may write
// into it. Nothing for group, invitation, join-request and link mailboxes.
std::optional<PublicKey> enqueue_signer(std::string_view mailbox);

// The one spelling under which everything bound to an account is filed and looked up:
// the 64 lower-case hex digits of its key, whichever form the request wrote. Nothing when
// the text names no key.
std::optional<std::string> canonical_account(std::string_view id);
std::string canonical_account(const PublicKey& key);

}  // namespace mavo::relay
