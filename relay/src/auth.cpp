#include "mavo/relay/auth.h"

#include <limits>

#include "mavo/crypto/blake3.h"
#include "mavo/crypto/credential.h"
#include "mavo/crypto/ed25519.h"
#include "mavo/relay/identity.h"
#include "mavo/wire/account_auth.h"
#include "mavo/wire/relay_auth.h"

namespace mavo::relay {

// The sender must name the key that the mailbox asks for, in any spelling. The signature
// is by that key, or by a device key the account certified and did not revoke; the
// revocation is looked up under the key, not under the spelling of the request.
bool Authoriser::signed_by(const PublicKey& expected, const QueueAuth& auth, base::BytesView message) const {
  auto key = wire::identity_public_key(auth.sender);
  if (!key || *key != expected) return false;
  if (auth.device_key.empty() && auth.device_cert.empty()) {
    return crypto::verify_ed25519(expected, message, auth.sig).has_value();
  }
  return revoked_ && crypto::verify_device_cert(expected, auth.device_key, auth.device_cert).has_value() &&
         crypto::verify_ed25519(auth.device_key, message, auth.sig).has_value() &&
         !revoked_(canonical_account(expected), wire::device_key_fingerprint(auth.device_key));
}

bool Authoriser::fresh(uint64_t ts) const {
  if (ts > static_cast<uint64_t>(std::numeric_limits<int64_t>::max() - kClockWindowMs)) return false;
  int64_t delta = clock_.now_ms() - static_cast<int64_t>(ts);
  return delta <= kClockWindowMs && delta >= -kClockWindowMs;
}

// A device's mailbox is read by that device alone: its own key signs, under the account's
// certificate, and names the fingerprint in the mailbox.
bool Authoriser::read_by(std::string_view mailbox, const QueueAuth& auth) const {
  auto device = dequeue_device(mailbox);
  return !device || (!auth.device_key.empty() && wire::device_key_fingerprint(auth.device_key) == *device);
}

Verdict Authoriser::dequeue(std::string_view mailbox, const QueueAuth& auth) const {
  auto owner = dequeue_owner(mailbox);
  if (!owner) return Verdict::Open;
  bool ok = fresh(auth.ts) && read_by(mailbox, auth) &&
            signed_by(*owner, auth, wire::dequeue_signed_bytes(auth.sender, mailbox, auth.ts));
  return ok ? Verdict::Signed : Verdict::Refused;
}

Verdict Authoriser::dequeue_acked(std::string_view mailbox, uint64_t ack, uint64_t max, uint64_t wait,
                                  const QueueAuth& auth) const {
  auto owner = dequeue_owner(mailbox);
  if (!owner) return Verdict::Open;
  bool ok = fresh(auth.ts) && read_by(mailbox, auth) &&
            signed_by(*owner, auth, wire::dequeue_ack_signed_bytes(auth.sender, mailbox, ack, max, wait, auth.ts));
  return ok ? Verdict::Signed : Verdict::Refused;
}

Verdict Authoriser::enqueue(std::string_view mailbox, base::BytesView payload, const QueueAuth& auth) const {
  auto signer = enqueue_signer(mailbox);
  if (!signer) return Verdict::Open;
  if (!fresh(auth.ts)) return Verdict::Refused;
  auto message = wire::enqueue_signed_bytes(auth.sender, mailbox, crypto::blake3_hash(payload), auth.ts);
  if (signed_by(*signer, auth, message)) return Verdict::Signed;
  // The account's own other devices write into a device's mailbox of its chats too.
  auto owner = wire::device_mailbox_account(mailbox);
  auto owner_key = owner ? wire::identity_public_key(*owner) : std::nullopt;
  return owner_key && signed_by(*owner_key, auth, message) ? Verdict::Signed : Verdict::Refused;
}

Verdict Authoriser::updates(std::string_view identity, const QueueAuth& auth) const {
  auto owner = wire::identity_public_key(identity);
  bool ok = owner && fresh(auth.ts) &&
            signed_by(*owner, auth, wire::updates_signed_bytes(auth.sender, identity, auth.ts));
  return ok ? Verdict::Signed : Verdict::Refused;
}

Verdict Authoriser::drafts(std::string_view account_id, base::BytesView body, const QueueAuth& auth) const {
  auto owner = wire::identity_public_key(account_id);
  bool ok = owner && fresh(auth.ts) &&
            signed_by(*owner, auth, wire::drafts_signed_bytes(auth.sender, account_id, crypto::blake3_hash(body), auth.ts));
  return ok ? Verdict::Signed : Verdict::Refused;
}

}  // namespace mavo::relay
