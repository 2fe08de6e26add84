/*
 * Derives an account's keys from its secret, a BIP-39 phrase with a 64-byte seed. The first 32
 * seed bytes make the signing key, the last 32 are the draft key, and the store key is HKDF output
 * over the whole seed.
 */
#include "mavo/desktop/account/account_keys.h"

#include "base/encoding.h"
#include "mavo/crypto/credential.h"
#include "mavo/crypto/kdf.h"
#include "mavo/desktop/account/account_secret.h"

namespace mavo::desktop {

namespace {

std::optional<base::SecretBytes> seed_of(std::string_view secret) {
  auto mnemonic = crypto::bip39::parse(secret);
  if (!mnemonic) return std::nullopt;
  return crypto::bip39::to_seed(*mnemonic);
}

}  // namespace

std::optional<AccountKeys> derive_account_keys(std::string_view secret) {
  auto seed = seed_of(secret);
  if (!seed) return std::nullopt;
  auto key = crypto::ed25519_signing_key(seed->view().first<32>());
  std::string id = crypto::account_id(key.public_key());
  return AccountKeys{std::move(key), std::move(id)};
}

base::SecretBytes derive_store_key(std::string_view secret) {
  auto seed = seed_of(secret);
  // Text that does not parse as a mnemonic is used as the store key unchanged, so this function
  // has no failure result.
  if (!seed) return base::SecretBytes::from_text(secret);
  auto key = crypto::hkdf_sha256({}, *seed, base::as_bytes(kStoreKeyInfo), 32);
  // 32 bytes is always a valid HKDF-SHA256 length.
  std::string hex = base::hex_encode(*key);
  auto text = base::SecretBytes::from_text(hex);
  // The hex string is a second copy of the key and would otherwise linger in freed memory.
  base::secure_wipe(hex);
  return text;
}

std::optional<base::SecretBytes> derive_draft_key_from(std::string_view secret) {
  auto seed = seed_of(secret);
  if (!seed) return std::nullopt;
  return base::SecretBytes(seed->view().subspan(32, 32));
}

std::optional<base::SecretBytes> derive_draft_key(const AccountPlatform& platform, const UnlockState& unlock) {
  auto found = load_account_secret(platform, unlock);
  if (found.kind != SecretLookup::Found) return std::nullopt;
  return derive_draft_key_from(found.secret.text());
}

}  // namespace mavo::desktop
