#pragma once
// The program with its windows: GTK 3 and WebKitGTK, the tray, the global shortcut and
// the single-instance socket. That code lives in the window module beside the program,
// loaded only for windowed runs.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mavo/desktop/app.h"

namespace mavo::desktop {

// args as the program got them, "--headless" removed. A second start hands its
// arguments to the running instance and returns 0 without opening anything.
// Defined in the window module.
int run_desktop(App& app, const std::vector<std::string>& args);

inline constexpr std::string_view kWindowModuleName = "mavo-window.so";
// Beside the executable; none when the executable's own path is unknown.
std::optional<std::filesystem::path> window_module_path();
// Loads the module and runs `run_desktop` from it; 1 when it cannot be loaded.
int run_window_module(App& app, const std::vector<std::string>& args);

}  // namespace mavo::desktop
