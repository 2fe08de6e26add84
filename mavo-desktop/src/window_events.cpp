/*
 * Decides when the main window is shown or hidden, and carries deep links from where they arrive
 * to one installed handler. Close requests, the global shortcut and a second start work through
 * the App's shell and emit an event when they hide or reveal the window. Links use two globals
 * under one mutex: the current link, kept for later reading, and the handler that
 * on_deep_link_urls calls.
 */
#include "mavo/desktop/window_events.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <mutex>

#include "mavo/desktop/log.h"

namespace mavo::desktop {
namespace {

// Guards both globals below; std::mutex is not recursive, so no handler may run while it is held.
std::mutex g_deep_mu;
std::optional<std::string> g_current_deep_link;
std::function<void(App&, const std::string&)> g_deep_link_handler;

}  // namespace

bool main_window(App& app) { return app.shell().has_window(kMainWindow); }

void reveal_main_window(App& app) {
  if (!main_window(app)) return;
  (void)app.shell().show(kMainWindow);
  (void)app.shell().unminimize(kMainWindow);
  (void)app.shell().focus(kMainWindow);
  emit_window_visibility(app, true);
}

void reveal_main_window_later(App& app) {
  // The callback holds the timer itself: without that copy the timer would be destroyed on return
  // and its wait cancelled.
  auto timer = std::make_shared<boost::asio::steady_timer>(app.runtime(), std::chrono::seconds(8));
  timer->async_wait([timer, &app](const boost::system::error_code& ec) {
    if (ec) return;
    // Eight seconds on, the window is shown only if the shell reports it hidden; a failed query
    // leaves it alone.
    auto visible = app.shell().is_visible(kMainWindow);
    if (visible && !*visible) (void)app.shell().show(kMainWindow);
  });
}

void emit_window_visibility(App& app, bool visible) { app.emit("mavo:winvis", visible); }

void emit_chat_event(App& app, std::string_view chat_id, std::string_view from, const nlohmann::json& event) {
  app.emit("chat:event", nlohmann::json{{"chat_id", chat_id}, {"from", from}, {"event", event}});
}

// True means the request was dealt with here, by hiding or by quitting; other windows get false.
bool on_close_requested(App& app, std::string_view label) {
  if (label != kMainWindow) return false;
  // Without a tray nothing could bring a hidden window back: closing it quits.
  if (!app.shell().has_tray()) {
    app.shell().exit(0);
    return true;
  }
  (void)app.shell().hide(kMainWindow);
  emit_window_visibility(app, false);
  return true;
}

// Works as a toggle that hides only a window known to be both visible and focused. A visible
// window without focus is brought forward, and a failed query counts as not visible or not
// focused.
void on_global_shortcut(App& app) {
  if (!main_window(app)) return;
  auto visible = app.shell().is_visible(kMainWindow);
  if (!visible || !*visible) return reveal_main_window(app);
  auto focused = app.shell().is_focused(kMainWindow);
  if (!focused || !*focused) return reveal_main_window(app);
  (void)app.shell().hide(kMainWindow);
  emit_window_visibility(app, false);
}

void on_second_instance(App& app, const std::vector<std::string>& args, const std::string&) {
  // Only the count: a link may carry a login token.
  log_line_owned(Level::Info, "app", "second start with " + std::to_string(args.size()) + " argument(s)");
  if (auto url = deep_link_of_args(args)) {
    set_current_deep_link(*url);
    app.emit("deep-link://new-url", nlohmann::json::array({*url}));
  }
  reveal_main_window(app);
}

std::optional<std::string> deep_link_of_args(const std::vector<std::string>& args) {
  // args[0] is the program.
  if (args.size() != 2) return std::nullopt;
  const std::string& a = args[1];
  if (!a.starts_with("mavo:")) return std::nullopt;
  return a;
}

void set_current_deep_link(std::optional<std::string> url) {
  std::lock_guard lock(g_deep_mu);
  g_current_deep_link = std::move(url);
}

std::optional<std::string> current_deep_link() {
  std::lock_guard lock(g_deep_mu);
  return g_current_deep_link;
}

namespace {

// A scheme ("a" to "z" first, then letters, digits, "+", "-", "."), a colon, and more.
bool is_absolute_url(const nlohmann::json& v) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  auto colon = s.find(':');
  // "mavo:" fails because nothing follows the colon and ":x" because nothing precedes it; "mavo:x"
  // passes.
  if (colon == std::string::npos || colon == 0 || colon + 1 == s.size() || !std::isalpha(static_cast<unsigned char>(s[0]))) {
    return false;
  }
  for (size_t i = 1; i < colon; ++i) {
    const char c = s[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

}  // namespace

void on_deep_link_urls(App& app, const nlohmann::json& payload) {
  // One bad element spoils the whole payload: nothing of it is handled.
  if (!payload.is_array() || !std::all_of(payload.begin(), payload.end(), is_absolute_url)) return;
  // Copied under the lock and called after its release, so a handler can call
  // set_current_deep_link or current_deep_link without deadlock.
  std::function<void(App&, const std::string&)> handler;
  {
    std::lock_guard lock(g_deep_mu);
    handler = g_deep_link_handler;
  }
  if (!handler) return;
  for (const auto& u : payload) {
    if (u.is_string()) handler(app, u.get<std::string>());
  }
}

void set_deep_link_handler(std::function<void(App&, const std::string&)> handler) {
  std::lock_guard lock(g_deep_mu);
  g_deep_link_handler = std::move(handler);
}

}  // namespace mavo::desktop
