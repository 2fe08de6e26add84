/*
 * Turns the account, device and peer text inside mailbox names into public keys and device
 * strings, and gives an account one canonical hex spelling. A step that fails to parse ends the
 * lookup with nullopt, so no half-read result leaves here.
 */
#include "mavo/relay/identity.h"

#include "base/encoding.h"
#include "mavo/wire/relay_auth.h"

namespace mavo::relay {

std::optional<PublicKey> dequeue_owner(std::string_view mailbox) {
  auto inbox = wire::dequeue_inbox(mailbox);
  if (!inbox) return std::nullopt;
  auto addr = wire::split_address(*inbox);
  if (!addr) return std::nullopt;
  return wire::identity_public_key(addr->account);
}

std::optional<std::string> dequeue_device(std::string_view mailbox) {
  auto inbox = wire::dequeue_inbox(mailbox);
  auto addr = inbox ? wire::split_address(*inbox) : std::nullopt;
  if (!addr) return std::nullopt;
  return addr->device;
}

std::optional<PublicKey> enqueue_signer(std::string_view mailbox) {
  auto peer = wire::mailbox_peer(mailbox);
  if (!peer) return std::nullopt;
  return wire::identity_public_key(*peer);
}

// Decoding and encoding again gives one string for any ids that decode to the same key.
std::optional<std::string> canonical_account(std::string_view id) {
  auto key = wire::identity_public_key(id);
  if (!key) return std::nullopt;
  return canonical_account(*key);
}

std::string canonical_account(const PublicKey& key) { return base::hex_encode(key); }

}  // namespace mavo::relay
