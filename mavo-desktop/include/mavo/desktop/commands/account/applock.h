#pragma once
// The app lock: a passcode over the active slot's secret, and the state of device binding.
// The bodies block (each wrap and unwrap runs Argon2id over 64 MiB): run them off the
// runtime's threads.
#include <functional>
#include <string>

#include "mavo/desktop/account/account_secret.h"
#include "mavo/desktop/command_result.h"

namespace mavo::desktop {

inline constexpr size_t kMinPasscodeLength = 6;

// Drops the loaded account, if any (under the lock of the account session).
using DropAccount = std::function<void()>;

CommandResult applock_status(const AccountPlatform& p, UnlockState& unlock);
CommandResult lock_state(const AccountPlatform& p, UnlockState& unlock);
CommandResult applock_set(const AccountPlatform& p, UnlockState& unlock, std::string passcode);
CommandResult applock_unlock(const AccountPlatform& p, UnlockState& unlock, std::string passcode);
CommandResult applock_lock(const AccountPlatform& p, UnlockState& unlock, const DropAccount& drop_account);
CommandResult applock_change(const AccountPlatform& p, UnlockState& unlock, std::string old_passcode,
                             std::string new_passcode);
CommandResult applock_disable(const AccountPlatform& p, UnlockState& unlock, std::string passcode);
CommandResult get_secret_phrase(const AccountPlatform& p, UnlockState& unlock);

CommandResult device_binding_status(const AccountPlatform& p);

}  // namespace mavo::desktop
