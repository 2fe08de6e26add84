#pragma once
// Opening and ending the account session of the active slot: creation from a phrase,
// loading at start, the profile, logout.
#include <optional>
#include <string>
#include <vector>

#include "mavo/core/engine/client.h"
#include "mavo/core/engine/core_state.h"
#include "mavo/core/transport/relay_state.h"
#include "mavo/core/transport/transport_config.h"
#include "mavo/desktop/account/account_services.h"
#include "mavo/desktop/command_result.h"

namespace mavo::desktop {

template <typename T>
using SessionTask = boost::asio::awaitable<T>;

struct RelaySettings {
  const core::RelayState& relay;
  const core::ProxyState& proxy;
  const core::TransportState& transport;
};

inline constexpr std::string_view kOtherAccountHere =
    "На этом устройстве уже есть другой аккаунт. Сначала выйдите из него (или удалите), затем восстанавливайте.";

// {"mavoId", "displayName", "avatar", "birthday", "bio", "emojiStatus"}.
CommandResult load_account_profile(core::Client& client);

SessionTask<CommandResult> create_account(AccountServices& s, core::CoreState& core, RelaySettings net,
                                          std::vector<std::string> mnemonic, std::string first_name,
                                          std::string last_name, std::optional<std::string> avatar, bool fresh);
SessionTask<CommandResult> current_account(AccountServices& s, core::CoreState& core, RelaySettings net,
                                           const UnlockState& unlock);
// True when the relay answers at all (any HTTP status) within the probe's time-out.
SessionTask<CommandResult> check_connection(const core::RelayState& relay, const core::ProxyState& proxy);
// Clears the unlock state too, when given.
SessionTask<CommandResult> logout(AccountServices& s, core::CoreState& core, UnlockState* unlock = nullptr);

// Puts a session in place, unless the slot was switched or the app locked since
// `binding` was taken (checked under the CoreState lock the caller holds).
std::expected<void, std::string> install_client(core::CoreState::Guard& guard, const ActiveSlot& slot,
                                                const ActiveSlot::Binding& binding,
                                                std::unique_ptr<core::Client> client);
// What the page shows when the keyring cannot be read: the failure and what to do.
std::string keyring_unavailable(std::string_view detail);

// Deletes the account on the relay (signed by the account key), then everything local.
SessionTask<CommandResult> account_delete(AccountServices& s, core::CoreState& core, const core::RelayState& relay,
                                          const core::ProxyState& proxy, UnlockState* unlock = nullptr);

// The devices table, and revocations through the relay.
SessionTask<CommandResult> list_devices(core::CoreState& core);
SessionTask<CommandResult> revoke_device(core::CoreState& core, const core::RelayState& relay,
                                         const core::ProxyState& proxy, std::string fpr);
SessionTask<CommandResult> refresh_revocations(core::CoreState& core, const core::RelayState& relay,
                                               const core::ProxyState& proxy);

// Profile and application values of the loaded account.
SessionTask<CommandResult> set_avatar(core::CoreState& core, std::string avatar);
SessionTask<CommandResult> set_display_name(core::CoreState& core, std::string name);
SessionTask<CommandResult> set_profile_field(core::CoreState& core, std::string field, std::string value);
SessionTask<CommandResult> app_kv_get(core::CoreState& core, std::string key);
SessionTask<CommandResult> app_kv_set(core::CoreState& core, std::string key, std::string value);

}  // namespace mavo::desktop
