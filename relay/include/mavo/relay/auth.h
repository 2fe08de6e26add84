#pragma once
// The signatures by which an account proves it may read its own mailboxes and wake-ups,
// and that it wrote into the other member's mailbox of a one-to-one chat.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/clock.h"
#include "mavo/core/net/frames.h"
#include "mavo/core/net/relay_auth.h"

namespace mavo::relay {

// How far a signing time may lie from the relay's clock, either way.
inline constexpr int64_t kClockWindowMs = core::kSignatureSkewMs;

// Sender, time and signature as a request carries them; all empty when unsigned.
using QueueAuth = core::FrameAuth;

// Open: the request needs no signature. Signed: it carries a valid, fresh one, which
// must still be checked against replays. Refused: it needs one and has none that holds.
enum class Verdict { Open, Signed, Refused };

class Authoriser {
 public:
  explicit Authoriser(const base::Clock& clock) : clock_(clock) {}

  // By the mailbox's owner.
  Verdict dequeue(std::string_view mailbox, const QueueAuth& auth) const;
  // By the one-to-one chat's other member, over this very payload.
  Verdict enqueue(std::string_view mailbox, base::BytesView payload, const QueueAuth& auth) const;
  // By the watched identity itself; never Open.
  Verdict updates(std::string_view identity, const QueueAuth& auth) const;

  // The relay time after which a signature made at `ts` is no longer fresh anyway.
  static int64_t stale_after(uint64_t ts) { return static_cast<int64_t>(ts) + kClockWindowMs; }

 private:
  bool fresh(uint64_t ts) const;
  const base::Clock& clock_;
};

}  // namespace mavo::relay
