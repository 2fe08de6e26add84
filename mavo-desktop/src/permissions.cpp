/*
 * Decides whether a window may run a command. check_permission asks in turn whether the content is
 * local, whether the command belongs to a plugin, whether its name is in the table, and whether
 * the window's label fits a granted pattern. The table is sorted and checked during compilation
 * and stays constant, so lookups need no lock and no set-up.
 */
#include "mavo/desktop/permissions.h"

#include <algorithm>
#include <array>

namespace mavo::desktop {
namespace {

// 126 names: the defaults of the core groups, autostart, deep-link, notification,
// process and updater, and eight window commands granted one by one.
constexpr auto kAllowed = [] {
  // The size must match the list: one name too many does not compile, and one too few leaves an
  // empty slot that the first static_assert below reports. Change the number together with the
  // names.
  std::array<std::string_view, 126> a = {
      "plugin:app|bundle_type", "plugin:app|identifier", "plugin:app|name",
      "plugin:app|register_listener", "plugin:app|remove_listener", "plugin:app|shell_version",
      "plugin:app|supports_multiple_windows", "plugin:app|version",
      "plugin:autostart|disable", "plugin:autostart|enable", "plugin:autostart|is_enabled",
      "plugin:deep-link|get_current",
      "plugin:event|emit", "plugin:event|emit_to", "plugin:event|listen", "plugin:event|unlisten",
      "plugin:image|from_bytes", "plugin:image|from_path", "plugin:image|new", "plugin:image|rgba",
      "plugin:image|size",
      "plugin:menu|append", "plugin:menu|create_default", "plugin:menu|get", "plugin:menu|insert",
      "plugin:menu|is_checked", "plugin:menu|is_enabled", "plugin:menu|items", "plugin:menu|new",
      "plugin:menu|popup", "plugin:menu|prepend", "plugin:menu|remove", "plugin:menu|remove_at",
      "plugin:menu|set_accelerator", "plugin:menu|set_as_app_menu", "plugin:menu|set_as_help_menu_for_nsapp",
      "plugin:menu|set_as_window_menu", "plugin:menu|set_as_windows_menu_for_nsapp", "plugin:menu|set_checked",
      "plugin:menu|set_enabled", "plugin:menu|set_icon", "plugin:menu|set_text", "plugin:menu|text",
      "plugin:notification|batch", "plugin:notification|cancel", "plugin:notification|check_permissions",
      "plugin:notification|create_channel", "plugin:notification|delete_channel",
      "plugin:notification|get_active", "plugin:notification|get_pending",
      "plugin:notification|is_permission_granted", "plugin:notification|list_channels",
      "plugin:notification|notify", "plugin:notification|permission_state",
      "plugin:notification|register_action_types", "plugin:notification|register_listener",
      "plugin:notification|remove_active", "plugin:notification|request_permission",
      "plugin:notification|show",
      "plugin:path|basename", "plugin:path|dirname", "plugin:path|extname", "plugin:path|is_absolute",
      "plugin:path|join", "plugin:path|normalize", "plugin:path|resolve", "plugin:path|resolve_directory",
      "plugin:process|exit", "plugin:process|restart",
      "plugin:resources|close",
      "plugin:tray|get_by_id", "plugin:tray|new", "plugin:tray|remove_by_id", "plugin:tray|set_icon",
      "plugin:tray|set_icon_as_template", "plugin:tray|set_icon_with_as_template", "plugin:tray|set_menu",
      "plugin:tray|set_show_menu_on_left_click", "plugin:tray|set_temp_dir_path", "plugin:tray|set_title",
      "plugin:tray|set_tooltip", "plugin:tray|set_visible",
      "plugin:updater|check", "plugin:updater|download", "plugin:updater|download_and_install",
      "plugin:updater|install",
      "plugin:webview|get_all_webviews", "plugin:webview|internal_toggle_devtools",
      "plugin:webview|webview_position", "plugin:webview|webview_size",
      "plugin:window|activity_name", "plugin:window|available_monitors", "plugin:window|close",
      "plugin:window|current_monitor", "plugin:window|cursor_position", "plugin:window|get_all_windows",
      "plugin:window|hide", "plugin:window|inner_position", "plugin:window|inner_size",
      "plugin:window|internal_toggle_maximize", "plugin:window|is_always_on_top", "plugin:window|is_closable",
      "plugin:window|is_decorated", "plugin:window|is_enabled", "plugin:window|is_focused",
      "plugin:window|is_fullscreen", "plugin:window|is_maximizable", "plugin:window|is_maximized",
      "plugin:window|is_minimizable", "plugin:window|is_minimized", "plugin:window|is_resizable",
      "plugin:window|is_visible", "plugin:window|minimize", "plugin:window|monitor_from_point",
      "plugin:window|outer_position", "plugin:window|outer_size", "plugin:window|primary_monitor",
      "plugin:window|scale_factor", "plugin:window|scene_identifier", "plugin:window|set_focus",
      "plugin:window|show", "plugin:window|start_dragging", "plugin:window|theme", "plugin:window|title",
      "plugin:window|toggle_maximize", "plugin:window|unminimize",
  };
  // check_permission uses a binary search, which needs this order; sorting here lets the list
  // above stay grouped by plugin.
  std::sort(a.begin(), a.end());
  return a;
}();

static_assert(std::none_of(kAllowed.begin(), kAllowed.end(), [](std::string_view n) { return n.empty(); }),
              "every slot of the grant holds a name");
// Looks at neighbours only, which is enough because equal names stand side by side after the sort.
static_assert(std::adjacent_find(kAllowed.begin(), kAllowed.end()) == kAllowed.end(), "names are unique");

// The star may stand for nothing, so "chat-" fits as well as "chat-42". The other two must match
// the whole label.
constexpr std::array<std::string_view, 3> kWindowPatterns = {"chat-*", "main", "notif"};

// The text is the same whichever test failed, so it does not tell an unknown command from a window
// without the grant.
std::string refused(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

}  // namespace

// Both spans point at constants of static storage, so callers may keep them for the life of the
// process.
std::span<const std::string_view> allowed_plugin_commands() { return kAllowed; }
std::span<const std::string_view> granted_window_patterns() { return kWindowPatterns; }

// Compares byte by byte, with "*" as the one special character. For "chat-*" and "chat-42", five
// bytes match, the star is noted at 5 with mark 5, and the two digits are then taken up by moving
// mark to 6 and 7. "mains" fails against "main" because the pattern is used up and there is no
// star to go back to.
bool window_pattern_matches(std::string_view pattern, std::string_view label) {
  // Iterative glob with backtracking to the last "*".
  size_t p = 0, l = 0, star = std::string_view::npos, mark = 0;
  while (l < label.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      // The star first stands for nothing: p moves past it while l stays. A later star replaces
      // the noted one, and going back to the last one is enough.
      star = p++;
      mark = l;
    } else if (p < pattern.size() && pattern[p] == label[l]) {
      ++p;
      ++l;
    } else if (star != std::string_view::npos) {
      // Lets the star swallow one more byte and tries the rest of the pattern again. With "a*b"
      // and "abcb" the first "b" matches too early; mark then moves from 1 to 2 and 3, where the
      // last "b" fits. Since mark only grows, the loop ends.
      p = star + 1;
      l = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Stars left over match nothing and were skipped; another leftover means the label was too
  // short, as "chat" is for "chat-*".
  return p == pattern.size();
}

// "plugin:app|version" from window "chat-7" passes. From a window labelled "about" it passes the
// table but fits no pattern, and is refused.
std::expected<void, std::string> check_permission(std::string_view command, std::string_view window,
                                                  bool local_origin) {
  // Every grant is for local content only.
  if (!local_origin) return std::unexpected(refused(command));
  // Commands without this prefix pass here for every window label; neither the table nor the
  // patterns apply to them.
  if (!command.starts_with("plugin:")) return {};
  // The whole name must match, as table entries are not patterns.
  if (!std::binary_search(kAllowed.begin(), kAllowed.end(), command)) return std::unexpected(refused(command));
  // Each pattern carries the full table: one fitting pattern is enough, and no command is tied to
  // a certain window.
  for (auto pattern : kWindowPatterns) {
    if (window_pattern_matches(pattern, window)) return {};
  }
  return std::unexpected(refused(command));
}

}  // namespace mavo::desktop
