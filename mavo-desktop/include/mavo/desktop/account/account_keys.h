#pragma once
// Every key of an account, derived from its recovery phrase's BIP-39 seed; a device
// secret (any text that is no phrase) is its own store key and has no other keys.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "base/secure.h"
#include "mavo/crypto/bip39.h"
#include "mavo/crypto/ed25519.h"

namespace mavo::desktop {

inline constexpr std::string_view kStoreKeyInfo = "mavo-desktop sqlcipher store key v1";

struct AccountKeys {
  crypto::SigningKey signing_key;
  std::string account_id;  // "MAVO-" and 16 groups of 4 upper-case hex digits
};

// Nothing when the text is not a valid phrase.
std::optional<AccountKeys> derive_account_keys(std::string_view secret);
// 64 lower-case hex digits for a phrase; the secret itself otherwise.
base::SecretBytes derive_store_key(std::string_view secret);
// Bytes 32-63 of the seed; nothing for a device secret.
std::optional<base::SecretBytes> derive_draft_key_from(std::string_view secret);

struct AccountPlatform;
class UnlockState;
// The draft key of the active slot's account: nothing without a readable secret, with the
// app lock closed, or on a linked device. Blocks (the keyring, the seed's stretching).
std::optional<base::SecretBytes> derive_draft_key(const AccountPlatform& platform, const UnlockState& unlock);

}  // namespace mavo::desktop
