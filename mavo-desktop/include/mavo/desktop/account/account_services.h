#pragma once
// The process-wide pieces of the account layer that are no managed state: the keyring,
// the device key store, the active slot and the data folders.
#include <memory>

#include "mavo/desktop/account/account_secret.h"
#include "mavo/desktop/account/data_folder.h"

namespace mavo::desktop {

struct AccountServices {
  std::unique_ptr<Keyring> keyring;
  std::unique_ptr<DeviceKeyStore> device_keys;
  ActiveSlot slot;
  DataFolders folders;

  // The operations' view of these, bound to the slot active now (or to `binding`); logs
  // through the program's log.
  AccountPlatform platform();
  AccountPlatform platform(const ActiveSlot::Binding& binding);
};

// Made on first use: the session's Secret Service, software device keys in the per-user
// data folder, the program's own folders.
AccountServices& account_services();
// Replaces them (tests run the commands over an in-memory keyring and their own folders).
void set_account_services(std::unique_ptr<AccountServices> services);

}  // namespace mavo::desktop
