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
// The executable's folder (or the tests' override); none when it cannot be had.
std::optional<std::filesystem::path> executable_folder();

// The portable data folder "data" beside the executable when it already exists and a
// probe file can be written in it; none otherwise (the folder is never made here: a
// copy becomes portable only when the person makes it). MAVO_PORTABLE=0 turns portable
// mode off.
std::optional<std::filesystem::path> app_data_dir();

// $XDG_DATA_HOME (or ~/.local/share), joined with the application identifier.
std::optional<std::filesystem::path> user_data_dir();

// The portable data folder, else the per-user one.
std::optional<std::filesystem::path> data_dir();

// Makes `dir` (and missing parents) 0700, also when it exists with a wider mode; false
// when it cannot be made.
bool make_private_folder(const std::filesystem::path& dir);
// The same for `dir`, and everything inside it loses its group and other bits: nothing
// of a user's data folder is readable by other local users.
void make_private_tree(const std::filesystem::path& dir);

}  // namespace mavo::desktop
