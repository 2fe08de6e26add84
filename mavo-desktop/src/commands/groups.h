#pragma once
// One function per command group, each defined in the group's own file; table.cpp
// joins them. A new group adds one line here and one in table.cpp.
#include <vector>

#include "mavo/desktop/dispatcher.h"

namespace mavo::desktop {

std::vector<CommandEntry> app_commands();        // app.cpp: program info, portable mode, autostart
std::vector<CommandEntry> connect_commands();    // connect.cpp: channel list, sidecar, bring-up, proxy links
std::vector<CommandEntry> diag_commands();       // diag.cpp: verbose logging, log tail and folder
std::vector<CommandEntry> net_commands();        // net.cpp: relay address and proxy
std::vector<CommandEntry> selfupdate_commands();  // selfupdate.cpp: portable self-update, screen-share fetch
std::vector<CommandEntry> transport_commands();  // transport.cpp: transport choice
std::vector<CommandEntry> window_commands();     // window.cpp: pop-up, badge, links, chat windows

std::vector<CommandEntry> account_commands();   // account.cpp: phrases, the account of the active slot
std::vector<CommandEntry> accounts_commands();  // accounts.cpp: account slots
std::vector<CommandEntry> applock_commands();   // applock.cpp: the app lock, device binding
std::vector<CommandEntry> link_commands();      // link.cpp: linking a new device, authorising one
std::vector<CommandEntry> devices_commands();   // devices.cpp: the device list and revocation
std::vector<CommandEntry> session_commands();   // account.cpp: creating, loading and ending the account session

std::vector<CommandEntry> chat_send_commands();   // chat_send.cpp: the text send, media sends
std::vector<CommandEntry> chat_ops_commands();    // chat_ops.cpp: replies, polls, edits, pins, timers
std::vector<CommandEntry> chat_start_commands();  // chat_start.cpp: key packages, starting, accepting
std::vector<CommandEntry> chat_local_commands();  // chat/local.cpp: history, pins, timers, wipes of one chat
std::vector<CommandEntry> saved_commands();       // chat/saved.cpp: the saved-messages chat
std::vector<CommandEntry> scheduled_commands();   // chat/scheduled.cpp: messages to send later
std::vector<CommandEntry> search_commands();      // search.cpp: full-text message search
std::vector<CommandEntry> drafts_commands();      // drafts.cpp: drafts kept sealed on the relay
std::vector<CommandEntry> services_commands();    // services/: usernames, profiles, contacts, blocks, presence
std::vector<CommandEntry> channel_commands();     // channel/: channel comments, likes, counters, views

std::vector<CommandEntry> group_commands();       // group/: group and channel records, members, roles, join, leave

std::vector<CommandEntry> all_command_groups();

}  // namespace mavo::desktop
