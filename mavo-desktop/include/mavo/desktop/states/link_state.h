#pragma once
// A pending device link: the new device's keys and session while it waits for the payload.
#include <mutex>
#include <optional>
#include <string>

#include "mavo/core/link.h"
#include "mavo/crypto/member.h"
#include "mavo/crypto/secretbox.h"

namespace mavo::desktop {

// A payload that opened and verified, waiting for the user to compare its code with the
// one the authorising device shows.
struct LinkOffer {
  core::LinkPayload payload;
  std::string code;
};

struct PendingLink {
  crypto::X25519KeyPair keys;  // the secret is wiped with the value
  crypto::Member member;       // made for "pending"; its signature key is the device key
  std::string session;
  std::optional<LinkOffer> offer = std::nullopt;
};

struct LinkState {
  std::mutex mu;
  std::optional<PendingLink> pending;
};

}  // namespace mavo::desktop
