/*
 * Lets shell tests run commands and window operations in one process, without a display. invoke
 * sends a call along the same path as a window's request and blocks until the answer arrives,
 * while FakeShell takes the place of the desktop and records what the commands do to it. A test
 * sets the fake's public fields to choose the conditions, such as no tray or a failing opener, and
 * afterwards reads windows, log and the counters.
 */
#pragma once
// Small helpers of the shell's tests: a private folder, synchronous calls through the
// dispatcher, and a desktop whose windows are plain records.
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <random>
#include <string>

#include "mavo/desktop/app.h"
#include "mavo/desktop/dispatcher.h"
#include "mavo/desktop/startup.h"

namespace mavo::desktop::test {

// Owns the folder: the destructor removes it with all its contents. Pass it by reference, since a
// copy would remove the same folder when it goes.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() / ("mavo-shell-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    // With an error code, remove_all reports a failure here instead of throwing out of the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Calls through the permission check and the dispatcher; waits for a late answer.
inline CommandResult invoke(App& app, std::string name, nlohmann::json payload = nlohmann::json::object(),
                            std::string window = "main", bool local = true) {
  // Shared with the callback, so the promise outlives this function if the answer comes after the
  // timeout. The callback may run once at most, as a second set_value throws.
  auto promise = std::make_shared<std::promise<CommandResult>>();
  auto future = promise->get_future();
  Call call{std::move(name), std::move(payload), std::move(window),
            [promise](CommandResult r) { promise->set_value(std::move(r)); }};
  // A call that is not local carries a foreign page address, which lets a test see how the
  // permission check treats it.
  handle_invoke(app, std::move(call), Origin{local, local ? "" : "https://evil.example/"}, handle_plugin_command);
  if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return std::unexpected("no answer");
  return future.get();
}

struct FakeWindow {
  bool visible = false;
  bool minimized = false;
  bool focused = false;
  bool on_top = false;
  bool shown_inactive = false;
  double w = 0, h = 0, x = 0, y = 0;
  WindowSpec spec;
};

class FakeShell : public Shell {
 public:
  std::map<std::string, FakeWindow, std::less<>> windows;
  std::optional<MonitorInfo> monitor = MonitorInfo{1.0, 0, 0, 1920, 1080};
  // Three states: never set, set to no badge, and set to pixels.
  std::optional<std::optional<std::vector<uint8_t>>> badge;  // outer: never set
  std::string tooltip;
  bool tray = true;
  int attention = 0;
  std::vector<std::string> opened;
  bool open_fails = false;
  // Entries read "show:main", in call order. Only operations that go through with, and
  // create_window, are noted; close, queries, badge and tooltip are not.
  std::vector<std::string> log;

  FakeWindow* find(std::string_view l) {
    auto it = windows.find(l);
    return it == windows.end() ? nullptr : &it->second;
  }
  // An unknown label fails before anything is logged or changed, so the log holds only operations
  // that took effect.
  Status with(std::string_view l, std::string_view op, const std::function<void(FakeWindow&)>& f) {
    FakeWindow* w = find(l);
    if (!w) return std::unexpected("window not found");
    log.push_back(std::string(op) + ":" + std::string(l));
    f(*w);
    return {};
  }

  bool has_window(std::string_view l) override { return find(l) != nullptr; }
  Status show(std::string_view l) override { return with(l, "show", [](auto& w) { w.visible = true; }); }
  Status hide(std::string_view l) override { return with(l, "hide", [](auto& w) { w.visible = false; w.focused = false; }); }
  Status unminimize(std::string_view l) override { return with(l, "unminimize", [](auto& w) { w.minimized = false; }); }
  Status minimize(std::string_view l) override { return with(l, "minimize", [](auto& w) { w.minimized = true; }); }
  // Focus is not exclusive: other windows keep their flag, and a hidden window stays hidden.
  Status focus(std::string_view l) override { return with(l, "focus", [](auto& w) { w.focused = true; }); }
  // Erasing the record makes later calls for this label fail with "window not found". Pointers
  // from find to it are invalid from then on.
  Status close(std::string_view l) override {
    if (!find(l)) return std::unexpected("window not found");
    windows.erase(windows.find(l));
    return {};
  }
  std::expected<bool, std::string> is_visible(std::string_view l) override {
    if (auto* w = find(l)) return w->visible;
    return std::unexpected("window not found");
  }
  std::expected<bool, std::string> is_focused(std::string_view l) override {
    if (auto* w = find(l)) return w->focused;
    return std::unexpected("window not found");
  }
  Status set_inner_size(std::string_view l, double w, double h) override {
    return with(l, "size", [&](auto& win) { win.w = w, win.h = h; });
  }
  Status set_position(std::string_view l, double x, double y) override {
    return with(l, "position", [&](auto& win) { win.x = x, win.y = y; });
  }
  Status set_always_on_top(std::string_view l, bool on) override { return with(l, "on_top", [&](auto& w) { w.on_top = on; }); }
  // Leaves focused as it was, so a test can tell this from a show followed by focus.
  Status show_inactive(std::string_view l) override {
    return with(l, "show_inactive", [](auto& w) { w.visible = true, w.shown_inactive = true; });
  }
  std::expected<std::optional<MonitorInfo>, std::string> current_monitor(std::string_view l) override {
    if (!find(l)) return std::unexpected("window not found");
    return monitor;
  }
  // A label already in use gets a fresh record, without an error.
  Status create_window(const WindowSpec& spec) override {
    FakeWindow w;
    w.spec = spec;
    w.visible = spec.visible;
    windows[spec.label] = w;
    log.push_back("create:" + spec.label);
    return {};
  }
  void set_badge(const std::optional<std::vector<uint8_t>>& rgba) override { badge = rgba; }
  bool set_tray_tooltip(std::string_view t) override {
    if (!tray) return false;
    tooltip = t;
    return true;
  }
  void request_attention(std::string_view) override { ++attention; }
  Status open_external(std::string_view uri) override {
    if (open_fails) return std::unexpected("no handler");
    opened.emplace_back(uri);
    return {};
  }
  bool has_tray() override { return tray; }
  int exits = 0;
  // Only counts and returns, so the code after an exit request still runs in tests.
  void exit(int) override { ++exits; }
};

}  // namespace mavo::desktop::test
