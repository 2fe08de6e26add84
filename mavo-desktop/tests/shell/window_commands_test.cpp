/*
 * Runs the shell's window, notification, badge and link commands against a fake shell and a
 * recording event sink, so that no real window opens. Most tests share a fixture that builds the
 * app over both fakes; a command goes in by name with JSON arguments, and the test then reads the
 * fake windows, the sink's events or the returned error. Recorded events pile up within a test, so
 * their counts cover all earlier steps. The pixel and corner tests call their functions directly
 * and need no app.
 */
#include <gtest/gtest.h>

#include "mavo/desktop/badge.h"
#include "mavo/desktop/notif.h"
#include "mavo/desktop/window_events.h"
#include "test_support.h"

namespace mavo::desktop {
namespace {
using test::invoke;

// Members are built in declaration order, so shell and sink must stay above app, which is
// constructed from both. The windows "main" and "notif" start as default entries, and tests erase
// one to see what a command does without it.
struct WindowFixture : ::testing::Test {
  WindowFixture() : shell(std::make_shared<test::FakeShell>()), sink(std::make_shared<core::RecordingEventSink>()),
                    app(shell, sink, 1) {
    register_managed_states(app.states());
    app.start_runtime();
    shell->windows["main"] = {};
    shell->windows["notif"] = {};
  }
  std::shared_ptr<test::FakeShell> shell;
  std::shared_ptr<core::RecordingEventSink> sink;
  App app;
};

// The monitor gives a scale, then position and size in physical pixels; the result is in logical
// pixels with a margin of 12. At scale 1.25, 1920x1080 becomes 1536x864, so "br" for a 360x96
// window is x = 1536 - 360 - 12 = 1164 and y = 864 - 96 - 12 = 756.
TEST(NotifPosition, Corners) {
  struct Case {
    MonitorInfo m;
    std::string corner;
    double x, y;
  };
  // "bottom-left" starts with b but does not end in r, so it goes to the bottom and left. A
  // monitor left of the origin shifts the result by its own x: -1920 + 12 = -1908.
  const Case cases[] = {
      {{1.25, 0, 0, 1920, 1080}, "br", 1164, 756},
      {{1.25, 0, 0, 1920, 1080}, "", 12, 12},
      {{1.25, 0, 0, 1920, 1080}, "tl", 12, 12},
      {{1.25, 0, 0, 1920, 1080}, "bottom-left", 12, 756},  // first and last characters only
      {{1.25, 0, 0, 1920, 1080}, "tr", 1164, 12},
      {{1.0, -1920, 0, 1920, 1080}, "tl", -1908, 12},
      {{1.0, -1920, 0, 1920, 1080}, "br", -372, 972},
  };
  for (const auto& c : cases) {
    auto [x, y] = notif_position(c.m, 360, 96, c.corner);
    EXPECT_DOUBLE_EQ(x, c.x) << c.corner;
    EXPECT_DOUBLE_EQ(y, c.y) << c.corner;
  }
}

TEST_F(WindowFixture, PresentSizesPlacesAndShowsWithoutFocus) {
  shell->monitor = MonitorInfo{1.25, 0, 0, 1920, 1080};
  ASSERT_TRUE(invoke(app, "notif_present", {{"width", 360}, {"height", 96}, {"corner", "br"}}));
  // Refers into the window map, so n must not be used once "notif" is erased below.
  auto& n = shell->windows["notif"];
  EXPECT_EQ(n.w, 360);
  EXPECT_EQ(n.x, 1164);
  EXPECT_EQ(n.y, 756);
  EXPECT_TRUE(n.on_top);
  EXPECT_TRUE(n.shown_inactive);
  EXPECT_FALSE(n.focused);
  // No monitor: left where it is, still shown.
  shell->monitor.reset();
  // A marker value: had the second call placed the window, x would no longer be 5.
  n.x = 5;
  ASSERT_TRUE(invoke(app, "notif_present", {{"width", 10}, {"height", 10}, {"corner", "br"}}));
  EXPECT_EQ(n.x, 5);
  ASSERT_TRUE(invoke(app, "notif_dismiss"));
  EXPECT_FALSE(n.visible);
  // Dismissing a hidden window succeeds, as does dismissing a missing one below; only presenting
  // needs the window to exist.
  ASSERT_TRUE(invoke(app, "notif_dismiss"));
  shell->windows.erase("notif");
  EXPECT_EQ(invoke(app, "notif_present", {{"width", 1}, {"height", 1}, {"corner", ""}}).error(), "no notif window");
  EXPECT_TRUE(invoke(app, "notif_dismiss"));
}

TEST_F(WindowFixture, ClickRevealsMainThenAnnouncesTheChat) {
  shell->windows["main"].minimized = true;
  shell->windows["notif"].visible = true;
  ASSERT_TRUE(invoke(app, "notif_clicked", {{"chatId", "grp-1"}}));
  EXPECT_FALSE(shell->windows["main"].minimized);
  EXPECT_TRUE(shell->windows["main"].visible);
  EXPECT_TRUE(shell->windows["main"].focused);
  EXPECT_FALSE(shell->windows["notif"].visible);
  auto ev = sink->named("mavo:notif-open");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].payload, "grp-1");
  // The event names no target window.
  EXPECT_FALSE(ev[0].window);
  shell->windows.erase("main");
  // Without a main window the command still succeeds but announces nothing, so the count stays at
  // the one event from the first click.
  ASSERT_TRUE(invoke(app, "notif_clicked", {{"chatId", "x"}}));
  EXPECT_EQ(sink->named("mavo:notif-open").size(), 1u);
}

TEST(Badge, Pixels) {
  // Four bytes a pixel, row by row, 64 pixels to a row: (32, 2) starts at byte (2 * 64 + 32) * 4 =
  // 640.
  auto px = [](const std::vector<uint8_t>& img, int x, int y) {
    size_t i = (static_cast<size_t>(y) * 64 + static_cast<size_t>(x)) * 4;
    return std::array<uint8_t, 4>{img[i], img[i + 1], img[i + 2], img[i + 3]};
  };
  using P = std::array<uint8_t, 4>;
  const P red{255, 59, 48, 255}, white{255, 255, 255, 255}, clear{0, 0, 0, 0};
  auto seven = render_badge(7);
  ASSERT_EQ(seven.size(), 64u * 64 * 4);
  EXPECT_EQ(px(seven, 32, 2), red);
  EXPECT_EQ(px(seven, 32, 1), clear);
  EXPECT_EQ(px(seven, 0, 0), clear);
  // "7": top row of three cells of 7 pixels from (21, 14); then only the right column.
  EXPECT_EQ(px(seven, 21, 14), white);
  // The last pixel of the top row: three cells of 7 from x 21 end at 41, and the first row from y
  // 14 ends at 20. Five rows end at y 48, which is why (35, 49) below is background again.
  EXPECT_EQ(px(seven, 41, 20), white);
  EXPECT_EQ(px(seven, 20, 14), red);
  EXPECT_EQ(px(seven, 21, 21), red);
  EXPECT_EQ(px(seven, 35, 48), white);
  EXPECT_EQ(px(seven, 35, 49), red);
  // Two digits fit with cells of 5 pixels: 3 + 1 + 3 cells are 35 wide, centred from x 14, and the
  // second digit starts four cells on, at 14 + 20 = 34.
  auto fortytwo = render_badge(42);
  EXPECT_EQ(px(fortytwo, 14, 19), white);  // "4" starts with a set cell
  EXPECT_EQ(px(fortytwo, 13, 19), red);
  EXPECT_EQ(px(fortytwo, 34, 19), white);  // "2"
  // Counts of 100 and 5000 share one picture, "99+". Its 11 cells of 3 pixels start at x 15, so
  // "+" starts at 15 + 8 * 3 = 39 and its centre cell at (42, 27).
  auto many = render_badge(100);
  EXPECT_EQ(render_badge(5000), many);
  EXPECT_EQ(px(many, 15, 24), white);      // "9" top-left
  EXPECT_EQ(px(many, 39, 24), red);        // "+" top row is clear
  EXPECT_EQ(px(many, 42, 27), white);      // "+" centre
}

TEST_F(WindowFixture, BadgeTooltipAndOverlay) {
  ASSERT_TRUE(invoke(app, "set_app_badge", {{"count", 42}}));
  EXPECT_EQ(shell->tooltip, "Mavo · 42");
  // Two layers: the outer one tells whether the shell was given a badge at all, the inner one
  // holds the picture, or nothing when the badge is cleared.
  ASSERT_TRUE(shell->badge && *shell->badge);
  EXPECT_EQ(**shell->badge, render_badge(42));
  ASSERT_TRUE(invoke(app, "set_app_badge", {{"count", 0}}));
  EXPECT_EQ(shell->tooltip, "Mavo");
  EXPECT_FALSE(*shell->badge);
  shell->windows.erase("main");
  // Emptied so that the last check can tell "not called" from "cleared": without a main window
  // only the tooltip changes.
  shell->badge.reset();
  EXPECT_EQ(*invoke(app, "set_app_badge", {{"count", 3}}), nullptr);
  EXPECT_EQ(shell->tooltip, "Mavo · 3");
  EXPECT_FALSE(shell->badge);
}

TEST_F(WindowFixture, OpenUrlOnlyForWebAddresses) {
  struct Case {
    const char* url;
    bool opened;
  };
  for (auto c : {Case{"https://example.org/a?b", true}, Case{"http://", true}, Case{"HTTPS://example.org", false},
                 Case{"file:///etc/passwd", false}, Case{"mavo://market-login/v1?x", false}, Case{"", false},
                 Case{"javascript:alert(1)", false}, Case{" https://x", false}}) {
    auto r = invoke(app, "open_url", {{"url", c.url}});
    EXPECT_EQ(r.has_value(), c.opened) << c.url;
    if (!c.opened) {
      EXPECT_EQ(r.error(), "invalid url");
    }
  }
  EXPECT_EQ(shell->opened, (std::vector<std::string>{"https://example.org/a?b", "http://"}));
  shell->open_fails = true;
  EXPECT_EQ(invoke(app, "open_url", {{"url", "https://x"}}).error(), "failed to open url");
}

TEST_F(WindowFixture, FlashOnlyWithoutFocus) {
  // A focused main window already has the user's attention, so the request is dropped but still
  // reported as success.
  shell->windows["main"].focused = true;
  ASSERT_TRUE(invoke(app, "flash_taskbar"));
  EXPECT_EQ(shell->attention, 0);
  shell->windows["main"].focused = false;
  ASSERT_TRUE(invoke(app, "flash_taskbar"));
  EXPECT_EQ(shell->attention, 1);
  EXPECT_EQ(*invoke(app, "tag_audio_session"), nullptr);
}

TEST_F(WindowFixture, ChatWindowsOnePerChat) {
  ASSERT_TRUE(invoke(app, "open_chat_window", {{"chatId", "grp-ab/../x"}, {"title", "Friends"}}));
  // The label keeps only permitted characters of the chat id: "grp-ab/../x" loses its slashes and
  // dots and becomes "grp-abx" behind "chat-".
  ASSERT_TRUE(shell->find("chat-grp-abx"));
  const auto& spec = shell->windows["chat-grp-abx"].spec;
  EXPECT_EQ(spec.title, "Friends");
  EXPECT_EQ(spec.width, 460);
  EXPECT_EQ(spec.height, 720);
  EXPECT_EQ(spec.min_size, std::pair(360.0, 480.0));
  EXPECT_FALSE(spec.decorations);
  EXPECT_EQ(spec.page, "index.html");
  shell->windows["chat-grp-abx"].minimized = true;
  // This id reduces to the same label, so the existing window is restored and focused and no
  // second one is created.
  ASSERT_TRUE(invoke(app, "open_chat_window", {{"chatId", "grp-abx"}, {"title", "again"}}));
  EXPECT_EQ(std::count(shell->log.begin(), shell->log.end(), "create:chat-grp-abx"), 1);
  EXPECT_FALSE(shell->windows["chat-grp-abx"].minimized);
  EXPECT_TRUE(shell->windows["chat-grp-abx"].focused);
  EXPECT_EQ(invoke(app, "open_chat_window", {{"chatId", "::"}, {"title", "t"}}).error(), "invalid chat id");
  // Both bytes of this non-ASCII letter are dropped, which leaves an empty id, as with "::".
  EXPECT_EQ(invoke(app, "open_chat_window", {{"chatId", "\xd0\x9c"}, {"title", "t"}}).error(), "invalid chat id");
}

TEST_F(WindowFixture, CloseHidesMainAndShortcutToggles) {
  auto& main = shell->windows["main"];
  main.visible = true;
  // True means the close was handled here by hiding the window; false, as for the other windows,
  // leaves the close to proceed.
  EXPECT_TRUE(on_close_requested(app, "main"));
  EXPECT_FALSE(main.visible);
  EXPECT_EQ(shell->exits, 0);
  EXPECT_FALSE(on_close_requested(app, "notif"));
  EXPECT_FALSE(on_close_requested(app, "chat-x"));
  ASSERT_EQ(sink->named("mavo:winvis").size(), 1u);
  EXPECT_EQ(sink->named("mavo:winvis")[0].payload, false);

  on_global_shortcut(app);  // hidden: revealed
  EXPECT_TRUE(main.visible && main.focused);
  on_global_shortcut(app);  // in front: hidden
  EXPECT_FALSE(main.visible);
  // Set directly on the fake, so this change itself records no visibility event.
  main.visible = true;  // visible behind another program
  main.focused = false;
  main.minimized = true;
  on_global_shortcut(app);
  EXPECT_TRUE(main.focused);
  EXPECT_FALSE(main.minimized);
  std::vector<bool> seen;
  for (auto& e : sink->named("mavo:winvis")) seen.push_back(e.payload.get<bool>());
  // In order: the close, the reveal, the hide, and the reveal from behind, which reports true
  // although the window already counted as visible.
  EXPECT_EQ(seen, (std::vector<bool>{false, true, false, true}));
}

TEST_F(WindowFixture, SecondStartRevealsAndDeliversOneLink) {
  std::vector<std::string> got;
  // The handler is process-wide and captures the local got by reference, so it has to be removed
  // before this test returns.
  set_deep_link_handler([&](App&, const std::string& url) { got.push_back(url); });
  app.listen("deep-link://new-url", [&](const nlohmann::json& p) { on_deep_link_urls(app, p); });
  on_second_instance(app, {"/usr/bin/Mavo"}, "/");
  EXPECT_TRUE(shell->windows["main"].visible);
  EXPECT_TRUE(got.empty());
  // Only a start with exactly one argument after the program path, and that a mavo link, delivers
  // anything; the extra argument and the https address below are ignored.
  on_second_instance(app, {"/usr/bin/Mavo", "mavo://market-login/v1?a=1"}, "/");
  on_second_instance(app, {"/usr/bin/Mavo", "mavo://market-login/v1?a=2", "extra"}, "/");
  on_second_instance(app, {"/usr/bin/Mavo", "https://market-login/v1"}, "/");
  EXPECT_EQ(got, (std::vector<std::string>{"mavo://market-login/v1?a=1"}));
  EXPECT_EQ(current_deep_link(), "mavo://market-login/v1?a=1");
  EXPECT_EQ(*invoke(app, "plugin:deep-link|get_current"), nlohmann::json::array({"mavo://market-login/v1?a=1"}));
  on_deep_link_urls(app, "not an array");
  EXPECT_EQ(got.size(), 1u);
  set_deep_link_handler(nullptr);
  set_current_deep_link(std::nullopt);
}

TEST_F(WindowFixture, ChatEventPayload) {
  emit_chat_event(app, "c1", "MAVO-1", {{"kind", "text"}, {"text", "hi"}});
  auto ev = sink->named("chat:event");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].payload, (nlohmann::json{{"chat_id", "c1"}, {"from", "MAVO-1"}, {"event", {{"kind", "text"}, {"text", "hi"}}}}));
}

// With no tray icon a hidden window could not be reached again, so closing main exits instead. The
// call still returns true, and closing a chat window does not add an exit.
TEST_F(WindowFixture, CloseQuitsWhenNoTrayCouldBringTheWindowBack) {
  shell->windows["main"].visible = true;
  shell->tray = false;
  EXPECT_TRUE(on_close_requested(app, "main"));
  EXPECT_EQ(shell->exits, 1);
  EXPECT_FALSE(on_close_requested(app, "chat-x"));
  EXPECT_EQ(shell->exits, 1);
}

}  // namespace
}  // namespace mavo::desktop
