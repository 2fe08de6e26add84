#pragma once
// The program's place on a freedesktop.org desktop: the launcher entry, the handler of
// "mavo://" links and the autostart entry are .desktop files under the user's folders.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace mavo::desktop {

// $XDG_DATA_HOME/applications and $XDG_CONFIG_HOME (with their usual defaults).
std::optional<std::filesystem::path> applications_dir();
std::optional<std::filesystem::path> config_dir();

// The Exec value that runs `exe` with `args` appended ("%u" and the like stay bare);
// fails on a path no desktop entry can carry (a line break or a non-UTF-8 byte).
std::expected<std::string, std::string> desktop_exec(const std::filesystem::path& exe, std::string_view args);

// The launcher entry "Mavo.desktop"; an existing one is never rewritten.
std::expected<void, std::string> ensure_launcher_entry(const std::filesystem::path& exe);
// The handler entry for the scheme, written at every start, and the user's default
// handler for x-scheme-handler/{scheme} in mimeapps.list.
std::expected<void, std::string> register_url_scheme(const std::filesystem::path& exe, std::string_view scheme);

std::expected<void, std::string> autostart_enable(const std::filesystem::path& exe);
std::expected<void, std::string> autostart_disable();
std::expected<bool, std::string> autostart_is_enabled();

}  // namespace mavo::desktop
