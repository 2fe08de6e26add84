#pragma once
// Recovery phrases and whether the active slot holds an account.
#include <nlohmann/json.hpp>

#include "mavo/desktop/account/data_folder.h"
#include "mavo/desktop/account/unlock_state.h"
#include "mavo/desktop/command_result.h"

namespace mavo::desktop {

CommandResult has_account(const DataFolders& folders, const ActiveSlot& slot);
// Below 24 a 12-word phrase, from 24 up a 24-word one.
CommandResult generate_mnemonic(uint64_t words);
// `mnemonic` is the array of words as the front end sends it.
CommandResult validate_mnemonic(const nlohmann::json& mnemonic);

}  // namespace mavo::desktop
