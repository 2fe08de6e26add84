// The notification pop-up, web links, the unread badge, flashing and chat windows.
#include <cctype>

#include "commands/table.h"
#include "mavo/desktop/badge.h"
#include "mavo/desktop/notif.h"
#include "mavo/desktop/window_events.h"
#include "mavo/desktop/window_policy.h"

namespace mavo::desktop {

// Turns the page's JSON into a payload or into one error text. Keys it does not know are ignored,
// so they are also gone from what to_json later sends.
std::expected<NotifPayload, std::string> NotifPayload::read(const nlohmann::json& v) {
  if (!v.is_object()) return std::unexpected("invalid type: " + json_kind(v) + ", expected struct NotifPayload");
  NotifPayload p;
  auto field = [&](const char* name, auto& out, bool required) -> std::expected<void, std::string> {
    using T = std::remove_reference_t<decltype(out)>;
    auto it = v.find(name);
    // Null counts as absent only for an optional field, which then keeps its default. A null in a
    // required field goes on to read_json_value like any other value.
    if (it == v.end() || (!required && it->is_null())) {
      if (required) return std::unexpected(std::string("missing field `") + name + "`");
      return {};
    }
    // An optional string is read as a plain string and then wrapped, since the absent and null
    // cases have already returned above.
    if constexpr (std::is_same_v<T, std::optional<std::string>>) {
      auto r = read_json_value<std::string>(*it);
      if (!r) return std::unexpected(r.error());
      out = std::move(*r);
    } else {
      auto r = read_json_value<T>(*it);
      if (!r) return std::unexpected(r.error());
      out = std::move(*r);
    }
    return {};
  };
  // The braced list runs every read from left to right before the loop starts, so with several bad
  // fields the error reported is that of the first one in this order.
  for (auto r : {field("title", p.title, true), field("body", p.body, true), field("avatar", p.avatar, false),
                 field("color", p.color, true), field("kind", p.kind, true), field("mentioned", p.mentioned, true),
                 field("chatId", p.chat_id, true), field("position", p.position, false),
                 field("count", p.count, false)}) {
    if (!r) return std::unexpected(r.error());
  }
  return p;
}

nlohmann::json NotifPayload::to_json() const {
  // A missing avatar is written as null, which read takes as absent, so a payload survives the
  // round trip.
  return {{"title", title}, {"body", body},      {"avatar", avatar ? nlohmann::json(*avatar) : nlohmann::json()},
          {"color", color}, {"kind", kind},      {"mentioned", mentioned},
          {"chatId", chat_id}, {"position", position}, {"count", count}};
}

// Works in logical pixels: the monitor's values are divided by its scale, while w and h are used
// as given. The last letter 'r' picks the right edge and the first letter 'b' the bottom; anything
// else, an empty string included, stays top left. For a 1920x1080 monitor at 0,0 with scale 1.5, a
// 360x100 window and "br", x is 1280 - 360 - 12 = 908 and y is 720 - 100 - 12 = 608.
std::pair<double, double> notif_position(const MonitorInfo& m, double w, double h, const std::string& c) {
  // A scale of zero or less counts as 1, which keeps the divisions below defined.
  double s = m.scale > 0 ? m.scale : 1.0;
  double x = m.x / s + 12, y = m.y / s + 12;
  if (!c.empty() && c.back() == 'r') x = m.width / s + m.x / s - w - 12;
  if (!c.empty() && c.front() == 'b') y = m.height / s + m.y / s - h - 12;
  return {x, y};
}

namespace {

CommandResult notification_suppressed(App& app) { return app.shell().notifications_suppressed(); }

CommandResult notif_push(App& app, const NotifPayload& item) {
  app.emit("mavo:notif", item.to_json(), std::string(kNotifWindow));
  return nullptr;
}

CommandResult notif_present(App& app, double width, double height, const std::string& corner) {
  // Both sizes are checked before the window is touched, and the error names the argument that
  // failed.
  for (auto [key, v] : {std::pair{"width", width}, std::pair{"height", height}}) {
    if (!window_size_ok(v)) {
      return std::unexpected(invalid_args(key, "notif_present", "invalid value: " + std::to_string(v) +
                                                                    ", expected a size from 1 to " +
                                                                    std::to_string(static_cast<int>(kMaxWindowCoordinate))));
    }
  }
  Shell& shell = app.shell();
  if (!shell.has_window(kNotifWindow)) return std::unexpected("no notif window");
  // Size and position are set before the window is shown, so it appears at its final place. An
  // error in either leaves it unshown by this call.
  if (auto r = shell.set_inner_size(kNotifWindow, width, height); !r) return std::unexpected(r.error());
  auto monitor = shell.current_monitor(kNotifWindow);
  // The monitor may be unknown or the query may fail; the pop-up is then shown wherever it already
  // was.
  if (monitor && *monitor) {
    auto [x, y] = notif_position(**monitor, width, height, corner);
    if (auto r = shell.set_position(kNotifWindow, x, y); !r) return std::unexpected(r.error());
  }
  (void)shell.set_always_on_top(kNotifWindow, true);
  (void)shell.show_inactive(kNotifWindow);
  return nullptr;
}

CommandResult notif_dismiss(App& app) {
  // A missing pop-up counts as already dismissed.
  if (!app.shell().has_window(kNotifWindow)) return nullptr;
  if (auto r = app.shell().hide(kNotifWindow); !r) return std::unexpected(r.error());
  return nullptr;
}

CommandResult notif_clicked(App& app, const std::string& chat_id) {
  Shell& shell = app.shell();
  if (shell.has_window(kMainWindow)) {
    (void)shell.unminimize(kMainWindow);
    (void)shell.show(kMainWindow);
    (void)shell.focus(kMainWindow);
    // The chat id is sent after the main window has been asked to come up, and only if that window
    // exists.
    app.emit("mavo:notif-open", chat_id);
  }
  // The pop-up is hidden even when there was no main window to open the chat in.
  if (shell.has_window(kNotifWindow)) (void)shell.hide(kNotifWindow);
  return nullptr;
}

// Audio sessions carry the program's name on their own here.
CommandResult tag_audio_session() { return nullptr; }

CommandResult open_url(App& app, const std::string& url) {
  if (auto r = open_web_link(app.shell(), url); !r) return std::unexpected(r.error());
  return nullptr;
}

CommandResult set_app_badge(App& app, uint32_t count) {
  Shell& shell = app.shell();
  // The tray text does not depend on the main window, so it is set before the check below: a count
  // of 3 gives "Mavo · 3", zero the bare name.
  shell.set_tray_tooltip(count > 0 ? "Mavo · " + std::to_string(count) : std::string("Mavo"));
  if (!shell.has_window(kMainWindow)) return nullptr;
  if (count == 0) {
    shell.set_badge(std::nullopt);
  } else {
    shell.set_badge(render_badge(count));
  }
  return nullptr;
}

CommandResult flash_taskbar(App& app) {
  Shell& shell = app.shell();
  if (!shell.has_window(kMainWindow)) return nullptr;
  auto focused = shell.is_focused(kMainWindow);
  // Only a sure answer that the window has focus stops the flashing; a failed query goes on to ask
  // for attention.
  if (focused && *focused) return nullptr;
  shell.request_attention(kMainWindow);
  return nullptr;
}

Task<CommandResult> open_chat_window(App& app, std::string chat_id, std::string title) {
  // The label is built from letters, digits, '-' and '_' alone, so "a:b/1" gives "chat-ab1". An id
  // with none of these is refused.
  std::string clean;
  for (char c : chat_id) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') clean.push_back(c);
  }
  if (clean.empty()) co_return std::unexpected("invalid chat id");
  std::string label = "chat-" + clean;
  Shell& shell = app.shell();
  // The label is how an open chat window is found again: it is brought forward, and the title
  // passed in is not used.
  if (shell.has_window(label)) {
    (void)shell.unminimize(label);
    (void)shell.show(label);
    (void)shell.focus(label);
    co_return nullptr;
  }
  WindowSpec spec;
  spec.label = label;
  spec.page = "index.html";
  spec.title = std::move(title);
  spec.width = 460;
  spec.height = 720;
  spec.min_size = std::pair(360.0, 480.0);
  spec.decorations = false;
  spec.visible = true;
  if (auto r = shell.create_window(spec); !r) co_return std::unexpected(r.error());
  co_return nullptr;
}

}  // namespace

std::vector<CommandEntry> window_commands() {
  return {
      sync_command("notification_suppressed", &notification_suppressed, AppParam{}),
      sync_command("notif_push", &notif_push, AppParam{}, Arg<NotifPayload>{"item"}),
      sync_command("notif_present", &notif_present, AppParam{}, Arg<double>{"width"}, Arg<double>{"height"},
                   Arg<std::string>{"corner"}),
      sync_command("notif_dismiss", &notif_dismiss, AppParam{}),
      sync_command("notif_clicked", &notif_clicked, AppParam{}, Arg<std::string>{"chatId"}),
      sync_command("tag_audio_session", &tag_audio_session),
      sync_command("open_url", &open_url, AppParam{}, Arg<std::string>{"url"}),
      sync_command("set_app_badge", &set_app_badge, AppParam{}, Arg<uint32_t>{"count"}),
      sync_command("flash_taskbar", &flash_taskbar, AppParam{}),
      async_command("open_chat_window", &open_chat_window, AppParam{}, Arg<std::string>{"chatId"},
                    Arg<std::string>{"title"}),
  };
}

}  // namespace mavo::desktop
