#pragma once
// The signatures by which an account proves it may read its own mailboxes and wake-ups,
// and that it wrote into the other member's mailbox of a one-to-one chat.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/clock.h"
#include "mavo/wire/frames.h"
#include "mavo/wire/relay_auth.h"

namespace mavo::relay {

// How far a signing time may lie from the relay's clock, either way.
inline constexpr int64_t kClockWindowMs = wire::kSignatureSkewMs;

// Sender, time and signature as a request carries them; all empty when unsigned.
using QueueAuth = wire::FrameAuth;

// Open: the request needs no signature. Signed: it carries a valid, fresh one, which
// must still be checked against replays. Refused: it needs one and has none that holds.
enum class Verdict { Open, Signed, Refused };

// Whether the account revoked the device with this fingerprint.
using RevocationCheck = std::function<bool(std::string_view account_id, std::string_view fingerprint)>;

class Authoriser {
 public:
  explicit Authoriser(const base::Clock& clock) : clock_(clock) {}
  // A request signed by a linked device (its key and the account's certificate beside
  // the signature) passes only while the device is not revoked; without a check set,
  // no device-signed request passes.
  void set_revocation_check(RevocationCheck check) { revoked_ = std::move(check); }
  bool device_revoked(std::string_view account_id, std::string_view fingerprint) const {
    return revoked_ && revoked_(account_id, fingerprint);
  }

  // By the mailbox's owner.
  Verdict dequeue(std::string_view mailbox, const QueueAuth& auth) const;
  // The acknowledged dequeue: by the mailbox's owner, over every field of the request.
  Verdict dequeue_acked(std::string_view mailbox, uint64_t ack, uint64_t max, uint64_t wait,
                        const QueueAuth& auth) const;
  // By the one-to-one chat's other member, over this very payload.
  Verdict enqueue(std::string_view mailbox, base::BytesView payload, const QueueAuth& auth) const;
  // By the watched identity itself; never Open.
  Verdict updates(std::string_view identity, const QueueAuth& auth) const;
  // By the account whose drafts are read or written, over this very body; never Open.
  Verdict drafts(std::string_view account_id, base::BytesView body, const QueueAuth& auth) const;

  // The relay time after which a signature made at `ts` is no longer fresh anyway.
  static int64_t stale_after(uint64_t ts) { return static_cast<int64_t>(ts) + kClockWindowMs; }

 private:
  bool fresh(uint64_t ts) const;
  bool read_by(std::string_view mailbox, const QueueAuth& auth) const;
  bool signed_by(const std::array<uint8_t, 32>& expected, const QueueAuth& auth, base::BytesView message) const;
  const base::Clock& clock_;
  RevocationCheck revoked_;
};

}  // namespace mavo::relay
