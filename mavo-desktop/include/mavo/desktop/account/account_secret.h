#pragma once
// The secret of each account slot in the keyring, in one of three text forms: the secret
// itself, an AppLockBlob (wrapped under a passcode) or a SealedSecret (an AppLockBlob
// sealed once more to this device's key).
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/secure.h"
#include "mavo/desktop/account/unlock_state.h"
#include "mavo/desktop/log.h"
#include "mavo/desktop/platform/device_key_store.h"
#include "mavo/desktop/platform/keyring.h"

namespace mavo::desktop {

using LogLevel = Level;
using LogSink = std::function<void(LogLevel, std::string_view tag, std::string_view message)>;

// What the account layer needs of the platform and the process.
struct AccountPlatform {
  Keyring& keyring;
  DeviceKeyStore& device_keys;
  ActiveSlot& slot;
  LogSink log;
  // The slot the command started in; without one, whichever is active at each call.
  std::optional<ActiveSlot::Binding> binding = std::nullopt;
  std::string slot_id() const { return binding ? binding->id : slot.get(); }
  // Runs a keyring write for the bound slot, or refuses it once another slot is active.
  std::expected<void, std::string> write_bound(const std::function<std::expected<void, std::string>()>& write) const {
    if (!binding) return write();
    std::expected<void, std::string> r = std::unexpected(std::string(kSlotSwitched));
    slot.while_current(*binding, [&] { r = write(); });
    return r;
  }
  void log_line(LogLevel level, std::string_view tag, std::string_view message) const {
    if (log) log(level, tag, message);
  }
};

inline constexpr std::string_view kKeyringService = "app.mavo.desktop";
inline constexpr uint32_t kAppLockMemoryKib = 65536;
inline constexpr uint32_t kAppLockPasses = 3;
inline constexpr uint32_t kAppLockLanes = 4;
// The most a blob's header may ask of an unlock: the header is read from the keyring, so
// a corrupt or planted blob must not cost gigabytes or minutes. Four times our own
// memory and work, and a few more lanes, leave room for blobs of a later version.
inline constexpr uint32_t kAppLockMaxMemoryKib = 4 * kAppLockMemoryKib;  // 256 MiB
inline constexpr uint32_t kAppLockMaxPasses = 16;
inline constexpr uint64_t kAppLockMaxWork = 4 * uint64_t{kAppLockMemoryKib} * kAppLockPasses;  // KiB x passes
inline constexpr uint32_t kAppLockMaxLanes = 16;

// "db-key" for the default slot, else "db-key-{id}".
KeyringEntry credential_entry(std::string_view slot_id);
// "mavo-device-bind", or "mavo-device-bind-{MAVO_PROFILE}" when that is set and not empty.
std::string device_bind_key_name();
bool device_bind_enabled();  // MAVO_DEVICE_BIND
bool app_lock_enabled();     // MAVO_APP_LOCK

bool is_applock_blob(std::string_view text);
bool is_sealed_blob(std::string_view text);

// Base64 of 1 | m | t | p (u32 big-endian) | salt 16 | nonce 12 | ChaCha20-Poly1305,
// the key from Argon2id of the passcode.
std::expected<std::string, std::string> wrap_with_passcode(std::string_view secret, std::string_view passcode);
std::expected<base::SecretBytes, std::string> unwrap_with_passcode(std::string_view blob,
                                                                   std::string_view passcode);

// Stores `text` in the active slot's entry; an AppLockBlob is sealed first when device
// binding is on and a key store is available (a failed seal stores it unsealed).
std::expected<void, std::string> seal_account_secret(const AccountPlatform& p, std::string_view text);
// The stored text, a SealedSecret opened to its AppLockBlob; nothing when there is none
// or it cannot be read or opened.
std::optional<base::SecretBytes> unseal_account_secret(const AccountPlatform& p);
// The same, with the keyring's failure (a locked or missing keyring) told apart from an
// entry that does not exist.
std::expected<std::optional<base::SecretBytes>, std::string> read_account_secret(const AccountPlatform& p);
std::expected<void, std::string> delete_account_secret(const AccountPlatform& p);
bool platform_key_store_available(DeviceKeyStore& keys);

struct SecretLookup {
  enum Kind { Found, Locked, Missing, Unavailable } kind = Missing;
  base::SecretBytes secret;  // for Found
  std::string error = {};    // for Unavailable: the keyring's failure
};
// The secret for loading the account: a stored AppLockBlob is honoured only with the
// app lock switched on, and then only the unlocked secret is Found.
SecretLookup load_account_secret(const AccountPlatform& p, const UnlockState& unlock);

}  // namespace mavo::desktop
