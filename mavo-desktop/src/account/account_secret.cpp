/*
 * Keeps the account secret in the keyring under up to two layers: a passcode wrap, and a
 * device-key seal around that wrap. Both forms are Base64 text, told apart by their first decoded
 * byte. Reading removes the seal only; load_account_secret then decides whether the text can be
 * used as it is or whether the copy held in UnlockState is needed.
 */
#include "mavo/desktop/account/account_secret.h"

#include <cstdlib>

#include "base/encoding.h"
#include "base/endian.h"
#include "base/utf8.h"
#include "mavo/crypto/aead.h"
#include "mavo/crypto/kdf.h"

namespace mavo::desktop {

namespace {

constexpr uint8_t kAppLockVersion = 1;
constexpr uint8_t kSealedVersion = 2;
constexpr size_t kSaltLen = 16;
constexpr size_t kNonceLen = 12;
// Offsets in the wrapped form: version at 0, three big-endian u32 costs from 1, salt at 13, nonce
// at 29, ciphertext from 41.
constexpr size_t kAppLockHeader = 1 + 12 + kSaltLen + kNonceLen;  // 41
constexpr std::string_view kBindTag = "device-bind";

// The first decoded byte of a stored text, when the text is strict Base64 of at least one byte.
std::optional<uint8_t> form_byte(std::string_view text) {
  auto decoded = base::base64_decode(text);
  if (!decoded || decoded->empty()) return std::nullopt;
  // The text may be secret, so its decoded bytes go into a buffer that is wiped on return.
  base::SecretBytes wipe(std::move(*decoded));
  return wipe.view()[0];
}

std::span<const uint8_t, 12> nonce_at(base::BytesView b, size_t at) { return b.subspan(at).first<12>(); }

// A fresh random key encrypts the blob, and the device key encrypts only that 32-byte key. The
// result holds the version, provider, u16 length, wrapped key, nonce and ciphertext, in the order
// open_sealed expects.
std::expected<std::string, std::string> seal_with_device_key(const AccountPlatform& p, std::string_view blob) {
  const std::string name = device_bind_key_name();
  std::unique_ptr<DeviceKey> key;
  uint8_t provider_id = 0;
  // Hardware comes first; a provider that opens but yields no key is passed over for the next.
  for (KeyProvider provider : {KeyProvider::Hardware, KeyProvider::Software}) {
    if (!p.device_keys.open_provider(provider)) continue;
    auto opened = p.device_keys.open_key(provider, name);
    if (!opened) opened = p.device_keys.create_key(provider, name);
    if (!opened) continue;
    key = std::move(*opened);
    provider_id = static_cast<uint8_t>(provider);
    break;
  }
  if (!key) return std::unexpected(std::string("no platform key store available"));

  base::SecretBytes data_key(base::random_bytes(32));
  const auto nonce = base::random_array<kNonceLen>();
  // Binding the provider id as associated data makes decryption fail if that byte is changed
  // later.
  const uint8_t aad[1] = {provider_id};
  const base::Bytes sealed = crypto::aead_seal(data_key.view().first<32>(), nonce, aad, base::as_bytes(blob));
  auto wrapped = key->encrypt(data_key);
  if (!wrapped) return std::unexpected(wrapped.error());
  // The length field has 16 bits, so 65535 is the largest size the cast below keeps intact.
  if (wrapped->size() >= 65536) return std::unexpected(std::string("wrapped key too large"));
  base::Writer w(4 + wrapped->size() + kNonceLen + sealed.size());
  w.u8(kSealedVersion).u8(provider_id).u16_be(static_cast<uint16_t>(wrapped->size()));
  w.bytes(*wrapped).bytes(nonce).bytes(sealed);
  return base::base64_encode(w.view());
}

std::expected<base::SecretBytes, std::string> open_sealed(const AccountPlatform& p, std::string_view stored) {
  auto decoded = base::base64_decode(stored);
  if (!decoded) return std::unexpected(std::string("corrupt sealed blob"));
  const base::Bytes& b = *decoded;
  if (b.empty() || b[0] != kSealedVersion) return std::unexpected(std::string("not a sealed blob"));
  if (b.size() < 4) return std::unexpected(std::string("truncated sealed blob"));
  // Big-endian: bytes 01 00 mean 256. The size check above must come first, since it covers both
  // bytes.
  const size_t wrapped_len = (size_t{b[2]} << 8) | b[3];
  // The version, provider and length before the key, the nonce after it.
  if (b.size() < 4 + wrapped_len + kNonceLen) return std::unexpected(std::string("truncated sealed blob"));
  const uint8_t provider_id = b[1];
  if (provider_id != 1 && provider_id != 2) return std::unexpected(std::string("unknown seal provider"));
  const auto provider = static_cast<KeyProvider>(provider_id);
  // Only the recorded provider is tried and no key is created here: a new key could not decrypt
  // what the old one wrapped.
  if (auto ok = p.device_keys.open_provider(provider); !ok) return std::unexpected(ok.error());
  auto key = p.device_keys.open_key(provider, device_bind_key_name());
  if (!key) return std::unexpected(key.error());
  auto data_key = (*key)->decrypt(base::BytesView(b).subspan(4, wrapped_len));
  if (!data_key) return std::unexpected(data_key.error());
  // first<32>() below requires at least 32 bytes, so the length is settled before the view is
  // taken.
  if (data_key->size() != 32) return std::unexpected(std::string("Invalid Length"));
  const uint8_t aad[1] = {provider_id};
  auto plain = crypto::aead_open(data_key->view().first<32>(), nonce_at(b, 4 + wrapped_len), aad,
                                 base::BytesView(b).subspan(4 + wrapped_len + kNonceLen));
  if (!plain) return std::unexpected(std::string("device unseal failed"));
  if (!base::is_utf8(plain->text())) return std::unexpected(std::string("corrupt sealed payload"));
  return std::move(*plain);
}

}  // namespace

// An empty id names the entry "db-key"; the id "a1" names it "db-key-a1".
KeyringEntry credential_entry(std::string_view slot_id) {
  std::string user = slot_id.empty() ? "db-key" : "db-key-" + std::string(slot_id);
  return KeyringEntry{std::string(kKeyringService), std::move(user)};
}

// The name follows the environment, not the active slot: MAVO_PROFILE=work gives
// "mavo-device-bind-work". A blob sealed under one profile value looks for a different key when
// opened under another.
std::string device_bind_key_name() {
  const char* profile = std::getenv("MAVO_PROFILE");
  if (!profile || !*profile || !base::is_utf8(profile)) return "mavo-device-bind";
  return "mavo-device-bind-" + std::string(profile);
}

bool device_bind_enabled() { return env_switch("MAVO_DEVICE_BIND"); }
bool app_lock_enabled() { return env_switch("MAVO_APP_LOCK"); }

// Text that is not Base64, or decodes to nothing, gives an empty optional, which compares unequal
// to the version and so answers false.
bool is_applock_blob(std::string_view text) { return form_byte(text) == kAppLockVersion; }
bool is_sealed_blob(std::string_view text) { return form_byte(text) == kSealedVersion; }

// Salt and nonce are drawn anew on each call, so wrapping the same secret twice gives different
// text. The costs are stored in the blob, so older blobs still open if the constants change within
// the limits.
std::expected<std::string, std::string> wrap_with_passcode(std::string_view secret, std::string_view passcode) {
  const auto salt = base::random_array<kSaltLen>();
  const auto nonce = base::random_array<kNonceLen>();
  auto key = crypto::argon2id(base::as_bytes(passcode), salt,
                              {kAppLockMemoryKib, kAppLockPasses, kAppLockLanes}, 32);
  if (!key) return std::unexpected(key.error());
  // unwrap_with_passcode must rebuild exactly these bytes in this order, or decryption fails even
  // with the right passcode.
  const base::Bytes aad = base::concat(std::array<uint8_t, 1>{kAppLockVersion}, salt, nonce);
  const base::Bytes sealed = crypto::aead_seal(key->view().first<32>(), nonce, aad, base::as_bytes(secret));
  base::Writer w(kAppLockHeader + sealed.size());
  w.u8(kAppLockVersion).u32_be(kAppLockMemoryKib).u32_be(kAppLockPasses).u32_be(kAppLockLanes);
  w.bytes(salt).bytes(nonce).bytes(sealed);
  return base::base64_encode(w.view());
}

std::expected<base::SecretBytes, std::string> unwrap_with_passcode(std::string_view blob,
                                                                   std::string_view passcode) {
  auto decoded = base::base64_decode(blob);
  if (!decoded) return std::unexpected(std::string("corrupt app-lock blob"));
  const base::Bytes& b = *decoded;
  // The size check also guarantees the 12 cost bytes, the salt and the nonce that are sliced out
  // below.
  if (b.size() < kAppLockHeader || b[0] != kAppLockVersion) {
    return std::unexpected(std::string("not a wrapped secret"));
  }
  base::Reader r(base::BytesView(b).subspan(1, 12));
  // Braced initialisation evaluates left to right, so the three reads follow the written order:
  // memory, passes, lanes.
  const crypto::Argon2Costs costs{*r.u32_be(), *r.u32_be(), *r.u32_be()};
  // Argon2 needs 8 KiB for each lane, so 4 lanes need at least 32. The product is taken in 64 bits
  // because a lane count read from the blob could overflow 32.
  if (costs.memory_kib < 8 || uint64_t{costs.memory_kib} < 8 * uint64_t{costs.lanes}) {
    return std::unexpected(std::string("memory cost is too small"));
  }
  if (costs.passes == 0) return std::unexpected(std::string("time cost is too small"));
  if (costs.lanes == 0) return std::unexpected(std::string("not enough threads"));
  if (costs.lanes > kAppLockMaxLanes) return std::unexpected(std::string("too many threads"));
  if (costs.memory_kib > kAppLockMaxMemoryKib) return std::unexpected(std::string("memory cost is too large"));
  // The costs come from the blob, so they are bounded before argon2id spends any memory or time on
  // them. The work product is widened to 64 bits so it cannot wrap below the limit.
  if (costs.passes > kAppLockMaxPasses || uint64_t{costs.memory_kib} * costs.passes > kAppLockMaxWork) {
    return std::unexpected(std::string("time cost is too large"));
  }
  const base::BytesView salt = base::BytesView(b).subspan(13, kSaltLen);
  const base::BytesView nonce = base::BytesView(b).subspan(29, kNonceLen);
  auto key = crypto::argon2id(base::as_bytes(passcode), salt, costs, 32);
  if (!key) return std::unexpected(key.error());
  // The costs are not bound: only the version, the salt and the nonce.
  const base::Bytes aad = base::concat(base::BytesView(b).first(1), salt, nonce);
  auto plain = crypto::aead_open(key->view().first<32>(), nonce.first<12>(), aad,
                                 base::BytesView(b).subspan(kAppLockHeader));
  // Authentication fails the same way for a wrong passcode and for altered data, so both get this
  // message.
  if (!plain) return std::unexpected(std::string("wrong passcode"));
  if (!base::is_utf8(plain->text())) return std::unexpected(std::string("corrupt plaintext"));
  return std::move(*plain);
}

bool platform_key_store_available(DeviceKeyStore& keys) {
  return keys.open_provider(KeyProvider::Hardware).has_value() ||
         keys.open_provider(KeyProvider::Software).has_value();
}

// Only text already wrapped with a passcode is sealed; other text is written as given. When
// sealing fails, the wrapped text is stored without the outer layer, so the failure reaches the
// log but not the caller.
std::expected<void, std::string> seal_account_secret(const AccountPlatform& p, std::string_view text) {
  std::string sealed;
  if (is_applock_blob(text) && device_bind_enabled() && platform_key_store_available(p.device_keys)) {
    auto made = seal_with_device_key(p, text);
    if (made) {
      sealed = std::move(*made);
    } else {
      p.log_line(LogLevel::Warn, kBindTag, "seal failed, keeping v1: " + made.error());
    }
  }
  const std::string_view stored = sealed.empty() ? text : std::string_view(sealed);
  const KeyringEntry entry = credential_entry(p.slot_id());
  return p.write_bound([&] { return p.keyring.write(entry, base::as_bytes(stored)); });
}

// An error means the keyring could not be read. An empty optional means there is no entry or its
// seal could not be opened. Text that comes back may still be wrapped with a passcode.
std::expected<std::optional<base::SecretBytes>, std::string> read_account_secret(const AccountPlatform& p) {
  auto read = p.keyring.read(credential_entry(p.slot_id()));
  if (!read) return std::unexpected(read.error());
  if (!*read) return std::optional<base::SecretBytes>{};
  base::SecretBytes stored = std::move(**read);
  if (!is_sealed_blob(stored.text())) return std::optional<base::SecretBytes>{std::move(stored)};
  auto opened = open_sealed(p, stored.text());
  if (!opened) {
    p.log_line(LogLevel::Warn, kBindTag, "unseal failed: " + opened.error());
    return std::optional<base::SecretBytes>{};
  }
  return std::optional<base::SecretBytes>{std::move(*opened)};
}

std::optional<base::SecretBytes> unseal_account_secret(const AccountPlatform& p) {
  auto read = read_account_secret(p);
  if (!read) return std::nullopt;
  return std::move(*read);
}

std::expected<void, std::string> delete_account_secret(const AccountPlatform& p) {
  const KeyringEntry entry = credential_entry(p.slot_id());
  return p.write_bound([&] { return p.keyring.remove(entry); });
}

// With the app lock off, a wrapped blob is returned as Found in its wrapped form. With it on, such
// a blob gives the copy held by `unlock`, or Locked when none is held. Text that is not wrapped is
// Found in both cases.
SecretLookup load_account_secret(const AccountPlatform& p, const UnlockState& unlock) {
  auto read = read_account_secret(p);
  if (!read) return {SecretLookup::Unavailable, {}, read.error()};
  auto& text = *read;
  if (!text) return {};
  if (!app_lock_enabled() || !is_applock_blob(text->text())) return {SecretLookup::Found, std::move(*text)};
  if (auto held = unlock.unlocked()) return {SecretLookup::Found, std::move(*held)};
  return {SecretLookup::Locked, {}};
}

}  // namespace mavo::desktop
