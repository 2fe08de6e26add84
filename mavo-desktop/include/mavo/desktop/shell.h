#pragma once
// What the commands need of the desktop around the windows. The GTK layer implements
// it; headless runs and tests use NullShell (no windows) or a fake.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mavo::desktop {

using Status = std::expected<void, std::string>;

// A monitor's scale factor and its full rectangle in physical pixels.
struct MonitorInfo {
  double scale = 1.0;
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

struct WindowSpec {
  std::string label;
  std::string page = "index.html";
  std::string title;
  double width = 800;
  double height = 600;
  std::optional<std::pair<double, double>> min_size;
  bool resizable = true;
  bool decorations = false;
  bool transparent = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool focus_on_show = true;
  bool centered = false;
  bool visible = false;
};

class Shell {
 public:
  virtual ~Shell() = default;

  virtual bool has_window(std::string_view label) = 0;
  virtual Status show(std::string_view label) = 0;
  virtual Status hide(std::string_view label) = 0;
  virtual Status unminimize(std::string_view label) = 0;
  virtual Status minimize(std::string_view label) = 0;
  virtual Status focus(std::string_view label) = 0;
  virtual Status close(std::string_view label) = 0;
  virtual std::expected<bool, std::string> is_visible(std::string_view label) = 0;
  virtual std::expected<bool, std::string> is_focused(std::string_view label) = 0;
  virtual Status set_inner_size(std::string_view label, double width, double height) = 0;
  virtual Status set_position(std::string_view label, double x, double y) = 0;
  virtual Status set_always_on_top(std::string_view label, bool on) = 0;
  // Shows without taking the keyboard focus from whatever has it.
  virtual Status show_inactive(std::string_view label) = 0;
  virtual std::expected<std::optional<MonitorInfo>, std::string> current_monitor(std::string_view label) = 0;
  virtual Status create_window(const WindowSpec& spec) = 0;

  // 64 x 64 RGBA pixels, or none to remove the badge.
  virtual void set_badge(const std::optional<std::vector<uint8_t>>& rgba) = 0;
  // False when there is no tray icon.
  virtual bool set_tray_tooltip(std::string_view text) = 0;
  // Whether a tray shows the icon now (a desktop without a tray host shows none).
  virtual bool has_tray() { return false; }
  virtual void request_attention(std::string_view label) = 0;
  // Opens a web address or a folder with the user's default program.
  virtual Status open_external(std::string_view uri) = 0;
  virtual void exit(int code) = 0;
  // Starts the program again and ends this process.
  virtual void restart() {}
  virtual Status toggle_maximize(std::string_view) { return std::unexpected("not supported"); }
  virtual Status start_dragging(std::string_view) { return std::unexpected("not supported"); }
  virtual std::expected<bool, std::string> is_maximized(std::string_view) { return false; }
  virtual std::expected<bool, std::string> is_minimized(std::string_view) { return false; }
  // The desktop's "do not disturb".
  virtual bool notifications_suppressed() { return false; }
};

// No windows, no tray: every window look-up finds nothing.
class NullShell : public Shell {
 public:
  bool has_window(std::string_view) override { return false; }
  Status show(std::string_view) override { return missing(); }
  Status hide(std::string_view) override { return missing(); }
  Status unminimize(std::string_view) override { return missing(); }
  Status minimize(std::string_view) override { return missing(); }
  Status focus(std::string_view) override { return missing(); }
  Status close(std::string_view) override { return missing(); }
  std::expected<bool, std::string> is_visible(std::string_view) override { return std::unexpected(kMissing); }
  std::expected<bool, std::string> is_focused(std::string_view) override { return std::unexpected(kMissing); }
  Status set_inner_size(std::string_view, double, double) override { return missing(); }
  Status set_position(std::string_view, double, double) override { return missing(); }
  Status set_always_on_top(std::string_view, bool) override { return missing(); }
  Status show_inactive(std::string_view) override { return missing(); }
  std::expected<std::optional<MonitorInfo>, std::string> current_monitor(std::string_view) override {
    return std::unexpected(kMissing);
  }
  Status create_window(const WindowSpec&) override { return std::unexpected("windows are not available"); }
  void set_badge(const std::optional<std::vector<uint8_t>>&) override {}
  bool set_tray_tooltip(std::string_view) override { return false; }
  void request_attention(std::string_view) override {}
  Status open_external(std::string_view) override { return std::unexpected("no desktop to open it"); }
  void exit(int) override {}

 private:
  static constexpr const char* kMissing = "window not found";
  static Status missing() { return std::unexpected(kMissing); }
};

}  // namespace mavo::desktop
