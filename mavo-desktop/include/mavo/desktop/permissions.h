#pragma once
// Which calls the front end may make: the program's own commands from its own content
// in any window; the built-in "plugin:" commands only when the grant lists them for the
// calling window; nothing at all from any other content.
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace mavo::desktop {

// The allowed built-in commands ("plugin:{group}|{command}"), sorted.
std::span<const std::string_view> allowed_plugin_commands();
// The window-label patterns of the grant, in order: "chat-*", "main", "notif".
std::span<const std::string_view> granted_window_patterns();

// Whole-label match; "*" stands for any run of characters, none included.
bool window_pattern_matches(std::string_view pattern, std::string_view label);

// Fails with "Command {} not allowed by ACL".
std::expected<void, std::string> check_permission(std::string_view command, std::string_view window,
                                                  bool local_origin);

}  // namespace mavo::desktop
