/*
 * Lists, adds, removes and switches the account slots kept in a registry under the data folders.
 * Adding and removing change only through registry calls and do not touch the active slot. A
 * switch first checks its target, and only then changes the active slot, drops the open session
 * and clears the unlocked state.
 */
#include "mavo/desktop/commands/account/accounts.h"

#include "base/encoding.h"
#include "commands/table.h"
#include "mavo/core/engine/client.h"
#include "mavo/core/runtime/blocking.h"
#include "mavo/desktop/account/account_services.h"
#include "mavo/desktop/states.h"

namespace mavo::desktop {

using nlohmann::json;

CommandResult accounts_list(const DataFolders& folders) {
  auto registry = load_account_registry(folders);
  if (!registry) return std::unexpected(registry.error());
  json out = json::array();
  for (const auto& s : registry->slots) out.push_back(slot_json(s));
  return out;
}

CommandResult accounts_add_slot(const DataFolders& folders) {
  // Four random bytes give an id of eight hex digits, which is also what the caller gets back.
  std::string id = base::hex_encode(base::random_bytes(4));
  auto added = change_account_registry(folders, [&](Registry& registry) -> std::expected<bool, std::string> {
    // The limit is tested on the same registry object the slot is added to, so the count cannot be
    // out of date between the test and the push.
    if (registry.slots.size() >= kMaxAccountSlots) {
      return std::unexpected("Достигнут лимит в " + std::to_string(kMaxAccountSlots) + " аккаунта");
    }
    // A new slot has only its id; update_account_slot supplies the account's details once an
    // account is created or opened in it.
    registry.slots.push_back(AccountSlot{id, std::nullopt, "", std::nullopt});
    return true;
  });
  if (!added) return std::unexpected(added.error());
  return id;
}

CommandResult accounts_remove(const DataFolders& folders, std::string_view id) {
  if (auto removed = remove_account_slot(folders, id); !removed) return std::unexpected(removed.error());
  return nullptr;
}

CommandResult check_switch_target(const DataFolders& folders, std::string_view profile_id) {
  // The empty id is accepted without being listed, and even when the registry cannot be read.
  if (profile_id.empty()) return nullptr;
  auto registry = load_account_registry(folders);
  if (!registry) return std::unexpected(registry.error());
  bool listed = std::any_of(registry->slots.begin(), registry->slots.end(),
                            [&](const AccountSlot& s) { return s.id == profile_id; });
  if (!listed) return std::unexpected(std::string("unknown account slot"));
  return nullptr;
}

CommandResult accounts_switch(const DataFolders& folders, ActiveSlot& slot, UnlockState& unlock,
                              const DropAccount& drop_account, std::string_view profile_id) {
  // The target is checked before anything is dropped, so an unknown id leaves the session and the
  // active slot as they were.
  if (auto ok = check_switch_target(folders, profile_id); !ok) return ok;
  // The callback may be empty, in which case there is no session to drop here.
  if (drop_account) drop_account();
  unlock.clear_unlocked();
  slot.set(std::string(profile_id));
  return nullptr;
}

// ---- Table entries.

namespace {

CommandResult accounts_list_cmd() { return accounts_list(account_services().folders); }
CommandResult accounts_add_slot_cmd() { return accounts_add_slot(account_services().folders); }
CommandResult accounts_remove_cmd(const std::string& id) { return accounts_remove(account_services().folders, id); }

Task<CommandResult> accounts_switch_cmd(CoreState& core, UnlockState& unlock, std::string profile_id) {
  auto& s = account_services();
  // The check comes first: a refused switch leaves the account loaded.
  if (auto ok = check_switch_target(s.folders, profile_id); !ok) co_return ok;
  // The new slot first: it waits for keyring and file writes in flight on the old one,
  // and from then on no command bound to the old slot writes or puts a session in place.
  (void)co_await core::run_blocking([&] {
    s.slot.set(profile_id);
    return true;
  });
  {
    // The reset has to follow the slot change. A command for the old slot that took the lock
    // earlier has its client removed here, and one that takes it later is refused by
    // install_client; with the order reversed, it could install the old account after the reset.
    auto guard = co_await core.lock();
    guard.slot().reset();
  }
  // Without this, the unlocked state of the old slot would carry over to the new one.
  unlock.clear_unlocked();
  co_return nullptr;
}

}  // namespace

std::vector<CommandEntry> accounts_commands() {
  return {
      sync_command("accounts_list", &accounts_list_cmd),
      sync_command("accounts_add_slot", &accounts_add_slot_cmd),
      sync_command("accounts_remove", &accounts_remove_cmd, Arg<std::string>{"id"}),
      async_command("accounts_switch", &accounts_switch_cmd, State<CoreState>{"state"}, State<UnlockState>{"unlock"},
                    Arg<std::string>{"profileId"}),
  };
}

}  // namespace mavo::desktop
