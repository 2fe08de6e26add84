/*
 * Owns the process-wide set of account services, built on first use from the system keyring, key
 * folder and data folders. platform() bundles them with a slot binding for the functions that read
 * and write the secret.
 */
#include "mavo/desktop/account/account_services.h"

#include <mutex>

namespace mavo::desktop {

namespace {

std::mutex g_mu;
std::unique_ptr<AccountServices> g_services;

}  // namespace

AccountPlatform AccountServices::platform() { return platform(slot.bind()); }

AccountPlatform AccountServices::platform(const ActiveSlot::Binding& binding) {
  return AccountPlatform{*keyring, *device_keys, slot,
                         [](LogLevel level, std::string_view tag, std::string_view message) {
                           log_line(level, tag, message);
                         },
                         binding};
}

AccountServices& account_services() {
  std::lock_guard lock(g_mu);
  if (!g_services) {
    auto s = std::make_unique<AccountServices>();
    s->keyring = secret_service_keyring();
    s->device_keys = file_device_key_store(default_device_key_folder());
    s->folders = DataFolders::system();
    g_services = std::move(s);
  }
  return *g_services;
}

// The previous set is destroyed here, so references obtained from account_services() must not
// outlive this call. Passing null makes the next account_services() build the defaults again.
void set_account_services(std::unique_ptr<AccountServices> services) {
  std::lock_guard lock(g_mu);
  g_services = std::move(services);
}

}  // namespace mavo::desktop
