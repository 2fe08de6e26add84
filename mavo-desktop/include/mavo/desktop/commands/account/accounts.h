#pragma once
// The account slots: listing, adding, removing and switching the active one.
#include <string>

#include "mavo/desktop/account/account_slots.h"
#include "mavo/desktop/commands/account/applock.h"

namespace mavo::desktop {

CommandResult accounts_list(const DataFolders& folders);
CommandResult accounts_add_slot(const DataFolders& folders);
CommandResult accounts_remove(const DataFolders& folders, std::string_view id);
// A non-empty id must be listed; the file cannot be read: its error.
CommandResult check_switch_target(const DataFolders& folders, std::string_view profile_id);
CommandResult accounts_switch(const DataFolders& folders, ActiveSlot& slot, UnlockState& unlock,
                              const DropAccount& drop_account, std::string_view profile_id);

}  // namespace mavo::desktop
