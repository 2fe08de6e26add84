/*
 * Checks how a page's call becomes a command's answer: permission by window label, origin and
 * name, lookup in the command table, decoding of the JSON arguments, and the result handed to the
 * call's callback. Some tests ask the tables directly; others run commands on an App whose states
 * were registered first, since a command that needs an unregistered state answers with an error. A
 * sync command answers inside dispatch_command, while an async one may answer later, so those
 * tests wait before they look at the outcome.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "mavo/desktop/dispatcher.h"
#include "mavo/desktop/permissions.h"
#include "test_support.h"

namespace mavo::desktop {
namespace {

using test::invoke;

struct AppFixture : ::testing::Test {
  AppFixture() : app(std::make_shared<test::FakeShell>(), nullptr, 2) {
    register_managed_states(app.states());
    app.start_runtime();
  }
  App app;
};

// Commands without the plugin prefix pass from the local windows tried here, even one labelled
// "anything". Plugin commands also need a granted name and a fitting label: "chat-" passes because
// the star in chat-* may match nothing, "chat" fails for want of the dash. Calls that are not
// local are refused, although chat_send and minimize pass from the same window locally.
TEST(PermissionTable, CallsFromWindowsAndOrigins) {
  struct Case {
    const char* window;
    bool local;
    const char* command;
    bool allowed;
  };
  const Case cases[] = {
      {"main", true, "plugin:window|minimize", true},
      {"notif", true, "plugin:window|minimize", true},
      {"chat-grp-0123abcd", true, "plugin:window|minimize", true},
      {"chat-", true, "plugin:window|minimize", true},
      {"chat", true, "plugin:window|minimize", false},
      {"settings", true, "plugin:window|minimize", false},
      {"xmain", true, "plugin:window|minimize", false},
      {"main2", true, "plugin:window|minimize", false},
      {"main", true, "plugin:window|maximize", false},
      {"main", true, "plugin:window|set_title", false},
      {"main", true, "plugin:window|toggle_maximize", true},
      {"main", true, "plugin:tray|set_title", true},
      {"main", true, "plugin:global-shortcut|register", false},
      {"main", true, "plugin:global-shortcut|is_registered", false},
      {"main", true, "plugin:deep-link|get_current", true},
      {"main", true, "plugin:deep-link|register", false},
      {"notif", true, "plugin:process|exit", true},
      {"notif", true, "plugin:process|restart", true},
      {"main", true, "chat_send", true},
      {"notif", true, "chat_send", true},
      {"anything", true, "chat_send", true},
      {"main", false, "chat_send", false},
      {"main", false, "plugin:window|minimize", false},
      {"main", false, "app_info", false},
      {"main", true, "plugin:window|Minimize", false},
      {"main", true, "plugin:", false},
      {"main", true, "plugin:window|minimize ", false},
  };
  for (const auto& c : cases) {
    auto r = check_permission(c.command, c.window, c.local);
    EXPECT_EQ(r.has_value(), c.allowed) << c.window << " " << c.local << " " << c.command;
    if (!c.allowed) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), std::string("Command ") + c.command + " not allowed by ACL");
    }
  }
}

TEST(PermissionTable, HoldsTheGrantedNamesByGroup) {
  auto names = allowed_plugin_commands();
  // The group counts below add up to this total, so granting or dropping a command means changing
  // both.
  EXPECT_EQ(names.size(), 126u);
  std::map<std::string, int> per_group;
  for (auto n : names) {
    ASSERT_TRUE(n.starts_with("plugin:"));
    // The prefix "plugin:" is 7 characters long, so the group runs from index 7 to the bar: in
    // "plugin:window|minimize" the bar is at 13, and the 6 characters between give "window".
    per_group[std::string(n.substr(7, n.find('|') - 7))]++;
  }
  const std::map<std::string, int> expected = {{"app", 8},          {"autostart", 3}, {"deep-link", 1},
                                               {"event", 4},        {"image", 5},     {"menu", 22},
                                               {"notification", 16}, {"path", 8},     {"process", 2},
                                               {"resources", 1},    {"tray", 12},     {"updater", 4},
                                               {"webview", 4},      {"window", 36}};
  EXPECT_EQ(per_group, expected);
}

// A pattern has to cover the label from its first character to its last, and a star stands for any
// run of characters, also an empty one. In "aXbYbZc" the second star can take "YbZ", which leaves
// the final c to match; without that c the pattern fails.
TEST(WindowPattern, MatchesWholeLabels) {
  EXPECT_TRUE(window_pattern_matches("chat-*", "chat-"));
  EXPECT_TRUE(window_pattern_matches("chat-*", "chat-a*b"));
  EXPECT_FALSE(window_pattern_matches("chat-*", "xchat-a"));
  EXPECT_TRUE(window_pattern_matches("a*b*c", "aXbYbZc"));
  EXPECT_FALSE(window_pattern_matches("a*b*c", "aXbYbZ"));
  EXPECT_TRUE(window_pattern_matches("*", ""));
  EXPECT_FALSE(window_pattern_matches("main", ""));
}

TEST(CommandTable, NamesAreUniqueSortedAndWellFormed) {
  auto t = command_table();
  ASSERT_FALSE(t.empty());
  for (size_t i = 0; i < t.size(); ++i) {
    EXPECT_GE(t[i].name.size(), 6u) << t[i].name;
    EXPECT_LE(t[i].name.size(), 23u) << t[i].name;
    if (i) {
      // Being strictly less than the next name proves both the sorting and that no name appears
      // twice.
      EXPECT_LT(t[i - 1].name, t[i].name);
    }
    EXPECT_EQ(find_command(t[i].name), &t[i]);
  }
  // The mode decides when the answer comes. These commands run inside dispatch_command, so a slow
  // step added to one of them would hold up its caller.
  for (const char* sync : {"set_relay", "set_proxy", "updater_proxy", "get_transport", "set_transport", "app_info",
                           "is_portable", "diag_log_tail", "notif_present", "set_app_badge"}) {
    ASSERT_NE(find_command(sync), nullptr) << sync;
    EXPECT_EQ(find_command(sync)->mode, Mode::Sync) << sync;
  }
  for (const char* async : {"test_proxy", "open_chat_window"}) {
    ASSERT_NE(find_command(async), nullptr) << async;
    EXPECT_EQ(find_command(async)->mode, Mode::Async) << async;
  }
}

TEST_F(AppFixture, NamesMatchExactly) {
  // Lookup neither folds case nor trims blanks nor accepts a prefix, and the message repeats the
  // name exactly as it came.
  for (const char* name : {"App_info", "app_info ", " app_info", "app_inf", "app_infoo", "APP_INFO", ""}) {
    auto r = invoke(app, name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), "Command " + std::string(name) + " not found");
  }
}

TEST_F(AppFixture, CommandWithoutArgumentsIgnoresPayload) {
  for (auto payload : {nlohmann::json::object(), nlohmann::json{{"x", 1}}, nlohmann::json(nullptr),
                       nlohmann::json::array({1, 2})}) {
    auto r = invoke(app, "app_info", payload);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (nlohmann::json{{"name", "Mavo"}, {"version", "0.0.1"}}));
  }
}

// Each message names the parameter and the command, then the cause. An array payload reads as a
// missing key. A wrong JSON type gives "invalid type", a whole number out of range "invalid
// value": 4294967296 is one above the largest u32, 65536 one above the largest u16.
TEST_F(AppFixture, ArgumentErrors) {
  struct Case {
    const char* command;
    nlohmann::json payload;
    std::string error;
  };
  const Case cases[] = {
      {"set_relay", nlohmann::json::object(),
       "invalid args `url` for command `set_relay`: command set_relay missing required key url"},
      {"set_relay", {{"url", nullptr}}, "invalid args `url` for command `set_relay`: invalid type: null, expected a string"},
      {"set_relay", {{"url", 5}}, "invalid args `url` for command `set_relay`: invalid type: integer `5`, expected a string"},
      {"set_relay", nlohmann::json::array(),
       "invalid args `url` for command `set_relay`: command set_relay missing required key url"},
      {"set_app_badge", {{"count", -1}}, "invalid args `count` for command `set_app_badge`: invalid value: integer `-1`, expected u32"},
      {"set_app_badge", {{"count", 4294967296}},
       "invalid args `count` for command `set_app_badge`: invalid value: integer `4294967296`, expected u32"},
      {"set_app_badge", {{"count", 1.5}},
       "invalid args `count` for command `set_app_badge`: invalid type: floating point `1.5`, expected u32"},
      {"diag_logging_set", {{"enabled", "true"}},
       "invalid args `enabled` for command `diag_logging_set`: invalid type: string \"true\", expected a boolean"},
      // The first failing parameter in declared order wins.
      {"set_proxy", {{"host", 1}, {"port", "x"}},
       "invalid args `enabled` for command `set_proxy`: command set_proxy missing required key enabled"},
      {"set_proxy", {{"enabled", true}, {"host", "h"}, {"port", 65536}, {"user", ""}, {"password", ""}},
       "invalid args `port` for command `set_proxy`: invalid value: integer `65536`, expected u16"},
      {"notif_push", {{"item", {{"title", "t"}}}}, "invalid args `item` for command `notif_push`: missing field `body`"},
  };
  for (const auto& c : cases) {
    auto r = invoke(app, c.command, c.payload);
    ASSERT_FALSE(r) << c.command << " " << c.payload;
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST_F(AppFixture, SyncCommandAnswersBeforeDispatchReturns) {
  bool answered = false;
  Call call{"set_relay", {{"url", "https://relay.example.org/ "}}, "main", [&](CommandResult r) {
              answered = true;
              EXPECT_EQ(*r, nullptr);
            }};
  EXPECT_TRUE(dispatch_command(app, std::move(call)));
  EXPECT_TRUE(answered);
  // The stored address has lost the trailing blank and the slash before it.
  EXPECT_EQ(app.state<RelayState>()->get(), "https://relay.example.org");
}

TEST_F(AppFixture, AsyncCommandReturnsAtOnceAndAnswersLater) {
  std::promise<CommandResult> p;
  auto f = p.get_future();
  Call call{"open_chat_window", {{"title", "x"}}, "main", [&](CommandResult r) { p.set_value(std::move(r)); }};
  // True means that the name was found, not that the call succeeded: the missing chatId is
  // reported later, through the callback.
  EXPECT_TRUE(dispatch_command(app, std::move(call)));
  ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto r = f.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "invalid args `chatId` for command `open_chat_window`: command open_chat_window missing required key chatId");
}

TEST_F(AppFixture, UnknownNameIsNotHandledAndNotAnswered) {
  bool answered = false;
  // An unknown name is told by the return value alone; the callback stays unused, so the caller
  // has to supply the answer.
  EXPECT_FALSE(dispatch_command(app, Call{"no_such_command", {}, "main", [&](CommandResult) { answered = true; }}));
  EXPECT_FALSE(answered);
}

TEST(Dispatcher, StateThatIsNotManaged) {
  // The states are not registered here, so get_transport finds nothing to work on. That has to end
  // as an error answer, unlike the double registration below, which ends the process.
  App bare(nullptr, nullptr, 1);
  auto r = invoke(bare, "get_transport");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "state not managed for field `tcfg` on command `get_transport`. You must call `.manage()` before using this "
            "command");
}

TEST(Dispatcher, StateRegisteredTwicePanics) {
  // The block runs in a child process, because the second registration exits with code 101.
  // RelayState is already among the registered states, which makes the manage call the duplicate.
  EXPECT_EXIT(
      {
        StateRegistry s;
        register_managed_states(s);
        s.manage<RelayState>();
      },
      ::testing::ExitedWithCode(101), "state for type 'mavo::core::RelayState' is already being managed");
}

TEST(Dispatcher, ElevenStatesAtStart) {
  StateRegistry s;
  register_managed_states(s);
  EXPECT_EQ(s.size(), 11u);
  EXPECT_EQ(s.find<RelayState>()->get(), core::kDefaultRelayBaseUrl);
  EXPECT_FALSE(s.find<ProxyState>()->get());
  EXPECT_FALSE(s.find<ManualProxyState>()->on.load());
  EXPECT_TRUE(std::holds_alternative<core::TransportHttp>(s.find<TransportState>()->get()));
  EXPECT_FALSE(s.find<PendingLogin>()->url);
  EXPECT_NE(s.find<CoreState>(), nullptr);
  EXPECT_NE(s.find<UnlockState>(), nullptr);
  EXPECT_NE(s.find<LinkState>(), nullptr);
  EXPECT_NE(s.find<TunnelState>(), nullptr);
  EXPECT_NE(s.find<ScreenShare>(), nullptr);
  EXPECT_EQ(s.find<GifState>()->get().api_key, "");  // no key: the GIF search is off
}

TEST_F(AppFixture, OptionalArgumentNullIsAbsent) {
  // avatar, position and count are sent as null, which has to decode like a key left out; for a
  // required string such as url, null is a type error.
  auto r = invoke(app, "notif_push",
                  {{"item",
                    {{"title", "t"}, {"body", "b"}, {"avatar", nullptr}, {"color", "c"}, {"kind", "k"},
                     {"mentioned", true}, {"chatId", "x"}, {"position", nullptr}, {"count", nullptr}}}});
  EXPECT_TRUE(r) << r.error();
}

TEST_F(AppFixture, AnswersOfAsyncCallsMayComeInAnyOrderButEachOnce) {
  std::atomic<int> answers{0};
  constexpr int kCalls = 50;
  for (int i = 0; i < kCalls; ++i) {
    // Ids with nothing left after sanitising: answered without touching a window.
    dispatch_command(app, Call{"open_chat_window", {{"chatId", std::string(static_cast<size_t>(i % 3 + 1), ':')}, {"title", "t"}},
                               "main", [&](CommandResult r) {
                                 EXPECT_EQ(r.error(), "invalid chat id");
                                 answers++;
                               }});
  }
  // Waits for the callbacks, which hold references to the counter, before it is read and goes out
  // of scope. A call answered twice would push it past 50, a lost answer would leave it short.
  app.wait_for_calls();
  EXPECT_EQ(answers.load(), kCalls);
}

TEST_F(AppFixture, SettingsCommandsOverStates) {
  ASSERT_TRUE(invoke(app, "set_proxy",
                     {{"enabled", true}, {"host", " 127.0.0.1 "}, {"port", 1080}, {"user", "u"}, {"password", "pw"}}));
  EXPECT_TRUE(app.state<ManualProxyState>()->on.load());
  EXPECT_EQ(*invoke(app, "updater_proxy"), "socks5h://u:pw@127.0.0.1:1080");
  // A host of blanks alone switches the proxy off although enabled is true, and the updater then
  // gets null instead of the earlier address.
  ASSERT_TRUE(invoke(app, "set_proxy", {{"enabled", true}, {"host", "  "}, {"port", 1}, {"user", ""}, {"password", ""}}));
  EXPECT_FALSE(app.state<ManualProxyState>()->on.load());
  EXPECT_EQ(*invoke(app, "updater_proxy"), nullptr);

  // Key order carries no meaning: nlohmann's objects sort their keys, so kind comes after the
  // fields it governs, and the comparison below ignores order as well.
  ASSERT_TRUE(invoke(app, "set_transport", {{"config", {{"addr", "127.0.0.1:1"}, {"cert_path", "/c"}, {"kind", "quic"}}}}));
  EXPECT_EQ(*invoke(app, "get_transport"), (nlohmann::json{{"kind", "quic"}, {"addr", "127.0.0.1:1"}, {"cert_path", "/c"}}));
  auto bad = invoke(app, "set_transport", {{"config", {{"kind", "quic"}, {"addr", "x"}}}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "invalid args `config` for command `set_transport`: missing field `cert_path`");
  // The refused config must leave the earlier one in force, so decoding has to succeed before the
  // state is written.
  EXPECT_EQ((*invoke(app, "get_transport"))["kind"], "quic");
}

}  // namespace
}  // namespace mavo::desktop
