/*
 * Lists, adds, removes and switches the account slots kept in the registry under the data folders.
 * Adding loads the registry, changes the loaded copy and saves it back, while listing and the
 * check before a switch only read it. A switch writes nothing to the registry: it changes the
 * state of the running program alone.
 */
#include "mavo/desktop/commands/accounts.h"

#include "base/encoding.h"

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
  auto registry = load_account_registry(folders);
  if (!registry) return std::unexpected(registry.error());
  if (registry->slots.size() >= kMaxAccountSlots) {
    return std::unexpected("Достигнут лимит в " + std::to_string(kMaxAccountSlots) + " аккаунта");
  }
  // Four random bytes make an id of eight hex digits.
  std::string id = base::hex_encode(base::random_bytes(4));
  registry->slots.push_back(AccountSlot{id, std::nullopt, "", std::nullopt});
  if (auto saved = save_account_registry(folders, *registry); !saved) return std::unexpected(saved.error());
  return id;
}

CommandResult accounts_remove(const DataFolders& folders, std::string_view id) {
  if (auto removed = remove_account_slot(folders, id); !removed) return std::unexpected(removed.error());
  return nullptr;
}

CommandResult accounts_switch(const DataFolders& folders, ActiveSlot& slot, UnlockState& unlock,
                              const DropAccount& drop_account, std::string_view profile_id) {
  // An empty id skips the lookup and reaches the slot as it is. Any other id must be listed, and
  // this is settled before anything is torn down, so an unknown id leaves the current account in
  // place.
  if (!profile_id.empty()) {
    auto registry = load_account_registry(folders);
    if (!registry) return std::unexpected(registry.error());
    bool listed = std::any_of(registry->slots.begin(), registry->slots.end(),
                              [&](const AccountSlot& s) { return s.id == profile_id; });
    if (!listed) return std::unexpected(std::string("unknown account slot"));
  }
  // The old account is dropped and its unlocked state cleared before the slot names the new one.
  if (drop_account) drop_account();
  unlock.clear_unlocked();
  slot.set(std::string(profile_id));
  return nullptr;
}

}  // namespace mavo::desktop
