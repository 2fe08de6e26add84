#pragma once
// The main window is hidden and revealed, never closed and reopened; these are the
// operations that do it and the events that announce it.
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "mavo/desktop/app.h"

namespace mavo::desktop {

inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kNotifWindow = "notif";

bool main_window(App& app);
// Show, unminimise, focus, then "mavo:winvis" true; each step tried whatever the last did.
void reveal_main_window(App& app);
// After 8 seconds shows a main window that is still hidden, without announcing it.
void reveal_main_window_later(App& app);
void emit_window_visibility(App& app, bool visible);
// {"chat_id", "from", "event"} in that order.
void emit_chat_event(App& app, std::string_view chat_id, std::string_view from, const nlohmann::json& event);

// A close request of the window `label`; true when it was cancelled (the main window
// is hidden instead).
bool on_close_requested(App& app, std::string_view label);
// Ctrl+Shift+K pressed: bring the main window forward, or hide it when it is in front.
void on_global_shortcut(App& app);
void on_second_instance(App& app, const std::vector<std::string>& args, const std::string& cwd);

// Deep links: a start's arguments carry one when there is exactly one and it is a
// "mavo:" URL. The current one is kept; later ones arrive as "deep-link://new-url".
std::optional<std::string> deep_link_of_args(const std::vector<std::string>& args);
void set_current_deep_link(std::optional<std::string> url);
std::optional<std::string> current_deep_link();
// Every URL of a "deep-link://new-url" payload (a JSON array of texts) goes, in order,
// to the handler the market's intake installs; until it does, links are ignored.
void on_deep_link_urls(App& app, const nlohmann::json& payload);
void set_deep_link_handler(std::function<void(App&, const std::string&)> handler);

}  // namespace mavo::desktop
