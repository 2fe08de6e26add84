#pragma once
// The windows of the program: GTK 3 windows each filled by a WebKitGTK web view that
// shows the embedded front end from the "mavo-app" scheme. Every GTK call happens on the
// main thread; calls from other threads are carried there and waited for.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "mavo/core/event_sink.h"
#include "mavo/desktop/app.h"
#include "mavo/desktop/context.h"
#include "mavo/desktop/shell.h"

typedef struct _WebKitContextMenu WebKitContextMenu;

namespace mavo::desktop {

// Removes every item of a page's context menu but copy, cut, paste, delete and select all.
void keep_copy_and_paste(WebKitContextMenu* menu);

struct GtkShellOptions {
  std::optional<std::filesystem::path> webview_data_dir;  // portable runs keep it here
  std::string query;                                     // appended to the page address
  // WebDriver may drive the program: the main window's web view is made for the
  // automation session when it asks for one. Off unless `--automation` is given.
  bool automation = false;
};

class GtkShell final : public Shell, public core::EventSink, public std::enable_shared_from_this<GtkShell> {
 public:
  // gtk_init must have run. The shell answers IPC for `app`.
  GtkShell(App& app, std::shared_ptr<const AppContext> context, GtkShellOptions options = {});
  ~GtkShell() override;

  // Creates the windows of the context (hidden, as declared).
  void create_context_windows();
  // The web view of a window (a WebKitWebView*), for tests.
  void* web_view(std::string_view label);
  // Whether the web context lets WebDriver drive it, read back from the context.
  bool automation_allowed() const;
  // Called when the quit item or the process command ends the program.
  void set_exit_handler(std::function<void(int)> handler) { exit_handler_ = std::move(handler); }
  void set_restart_handler(std::function<void()> handler) { restart_handler_ = std::move(handler); }
  // Windows operations fail from now on instead of waiting for a loop that has ended.
  void closing();

  // Shell
  bool has_window(std::string_view label) override;
  Status show(std::string_view label) override;
  Status hide(std::string_view label) override;
  Status unminimize(std::string_view label) override;
  Status minimize(std::string_view label) override;
  Status focus(std::string_view label) override;
  Status close(std::string_view label) override;
  std::expected<bool, std::string> is_visible(std::string_view label) override;
  std::expected<bool, std::string> is_focused(std::string_view label) override;
  std::expected<bool, std::string> is_maximized(std::string_view label) override;
  std::expected<bool, std::string> is_minimized(std::string_view label) override;
  Status set_inner_size(std::string_view label, double width, double height) override;
  Status set_position(std::string_view label, double x, double y) override;
  Status set_always_on_top(std::string_view label, bool on) override;
  Status show_inactive(std::string_view label) override;
  std::expected<std::optional<MonitorInfo>, std::string> current_monitor(std::string_view label) override;
  Status create_window(const WindowSpec& spec) override;
  Status toggle_maximize(std::string_view label) override;
  Status start_dragging(std::string_view label) override;
  void set_badge(const std::optional<std::vector<uint8_t>>& rgba) override;
  bool set_tray_tooltip(std::string_view text) override;
  bool has_tray() override;
  void request_attention(std::string_view label) override;
  Status open_external(std::string_view uri) override;
  void exit(int code) override;
  void restart() override;
  bool notifications_suppressed() override;

  // EventSink
  void emit(std::string_view name, nlohmann::json payload, std::optional<std::string> window) override;

  // The tray: created by the setup step.
  Status create_tray();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::function<void(int)> exit_handler_;
  std::function<void()> restart_handler_;
};

}  // namespace mavo::desktop
