#pragma once
// Where the program lives and keeps its files.
#include <filesystem>
#include <optional>
#include <string_view>

namespace mavo::desktop {

inline constexpr std::string_view kAppIdentifier = "app.mavo.desktop";

std::optional<std::filesystem::path> executable_path();
// Tests point the program's folder elsewhere; none restores the real one.
void set_executable_dir_override(std::optional<std::filesystem::path> dir);

// The portable data folder "data" beside the executable when it exists or can be
// created and a probe file can be written in it; none otherwise. MAVO_PORTABLE=0
// turns portable mode off (on Linux root can write anywhere, so tests and system
// installs need a way out).
std::optional<std::filesystem::path> app_data_dir();

// $XDG_DATA_HOME (or ~/.local/share), joined with the application identifier.
std::optional<std::filesystem::path> user_data_dir();

// The portable data folder, else the per-user one.
std::optional<std::filesystem::path> data_dir();

}  // namespace mavo::desktop
