#pragma once
// The program with its windows: GTK 3 and WebKitGTK, the tray, the global shortcut and
// the single-instance socket.
#include <string>
#include <vector>

#include "mavo/desktop/app.h"

namespace mavo::desktop {

// args as the program got them, "--headless" removed. A second start hands its
// arguments to the running instance and returns 0 without opening anything.
int run_desktop(App& app, const std::vector<std::string>& args);

}  // namespace mavo::desktop
