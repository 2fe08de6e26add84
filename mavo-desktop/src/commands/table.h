#pragma once
// One function per command group, each defined in the group's own file; table.cpp
// joins them. A new group adds one line here and one in table.cpp.
#include <vector>

#include "mavo/desktop/dispatcher.h"

namespace mavo::desktop {

std::vector<CommandEntry> app_commands();        // app/app.cpp: program info, portable mode, autostart
std::vector<CommandEntry> connect_commands();    // net/connect.cpp: channel list, sidecar, bring-up, proxy links
std::vector<CommandEntry> diag_commands();       // app/diag.cpp: verbose logging, log tail and folder
std::vector<CommandEntry> net_commands();        // net/net.cpp: relay address and proxy
std::vector<CommandEntry> selfupdate_commands();  // app/selfupdate.cpp: portable self-update, screen-share fetch
std::vector<CommandEntry> transport_commands();  // net/transport.cpp: transport choice
std::vector<CommandEntry> window_commands();     // app/window.cpp: pop-up, badge, links, chat windows

std::vector<CommandEntry> account_commands();   // account/account.cpp: phrases, the account of the active slot
std::vector<CommandEntry> accounts_commands();  // account/accounts.cpp: account slots
std::vector<CommandEntry> applock_commands();   // account/applock.cpp: the app lock, device binding
std::vector<CommandEntry> link_commands();      // account/link.cpp: linking a new device, authorising one
std::vector<CommandEntry> devices_commands();   // account/devices.cpp: the device list and revocation
std::vector<CommandEntry> session_commands();   // account/account.cpp: creating, loading and ending the account session

std::vector<CommandEntry> chat_send_commands();   // chat/chat_send.cpp: the text send, media sends
std::vector<CommandEntry> chat_ops_commands();    // chat/chat_ops.cpp: replies, polls, edits, pins, timers
std::vector<CommandEntry> chat_start_commands();  // chat/chat_start.cpp: key packages, starting, accepting
std::vector<CommandEntry> chat_local_commands();  // chat/local.cpp: history, pins, timers, wipes of one chat
std::vector<CommandEntry> saved_commands();       // chat/saved.cpp: the saved-messages chat
std::vector<CommandEntry> scheduled_commands();   // chat/scheduled.cpp: messages to send later
std::vector<CommandEntry> search_commands();      // chat/search.cpp: full-text message search
std::vector<CommandEntry> drafts_commands();      // chat/drafts.cpp: drafts kept sealed on the relay
std::vector<CommandEntry> services_commands();    // services/: usernames, profiles, contacts, blocks, presence
std::vector<CommandEntry> channel_commands();     // channel/: channel comments, likes, counters, views

std::vector<CommandEntry> group_commands();       // group/: group and channel records, members, roles, join, leave
std::vector<CommandEntry> media_web_commands();   // media/table_web.cpp: calls, screen share, previews, GIFs

std::vector<CommandEntry> media_commands();       // media/: stories, local data

std::vector<CommandEntry> all_command_groups();

}  // namespace mavo::desktop
