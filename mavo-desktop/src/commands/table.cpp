/*
 * Calls the group functions in turn and moves their entries into one list. The order of groups
 * carries no meaning, because the dispatcher sorts the result by name and stops the program on a
 * duplicate or malformed name when it builds its table.
 */
#include "commands/table.h"

namespace mavo::desktop {

std::vector<CommandEntry> all_command_groups() {
  std::vector<CommandEntry> all;
  for (auto group : {app_commands, connect_commands, diag_commands, net_commands, selfupdate_commands,
                     transport_commands, window_commands, account_commands, accounts_commands,
                     applock_commands, session_commands, devices_commands, link_commands, chat_send_commands,
                     chat_ops_commands, chat_start_commands, chat_local_commands, saved_commands,
                     scheduled_commands, search_commands, drafts_commands, services_commands,
                     group_commands, channel_commands, media_commands, media_web_commands}) {
    auto entries = group();
    all.insert(all.end(), std::make_move_iterator(entries.begin()), std::make_move_iterator(entries.end()));
  }
  return all;
}

}  // namespace mavo::desktop
