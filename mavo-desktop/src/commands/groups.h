#pragma once
// One function per command group, each defined in the group's own file; table.cpp
// joins them. A new group adds one line here and one in table.cpp.
#include <vector>

#include "mavo/desktop/dispatcher.h"

namespace mavo::desktop {

std::vector<CommandEntry> app_commands();        // app.cpp: program info, portable mode, autostart
std::vector<CommandEntry> diag_commands();       // diag.cpp: verbose logging, log tail and folder
std::vector<CommandEntry> net_commands();        // net.cpp: relay address and proxy
std::vector<CommandEntry> transport_commands();  // transport.cpp: transport choice
std::vector<CommandEntry> window_commands();     // window.cpp: pop-up, badge, links, chat windows

std::vector<CommandEntry> all_command_groups();

}  // namespace mavo::desktop
