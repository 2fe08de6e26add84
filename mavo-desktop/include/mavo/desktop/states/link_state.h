#pragma once
// A pending device link: the new device's keys and session while it waits for the payload.
#include <mutex>
#include <optional>
#include <string>

#include "mavo/crypto/member.h"
#include "mavo/crypto/secretbox.h"

namespace mavo::desktop {

struct PendingLink {
  crypto::X25519KeyPair keys;  // the secret is wiped with the value
  crypto::Member member;       // made for "pending"; its signature key is the device key
  std::string session;
};

struct LinkState {
  std::mutex mu;
  std::optional<PendingLink> pending;
};

}  // namespace mavo::desktop
