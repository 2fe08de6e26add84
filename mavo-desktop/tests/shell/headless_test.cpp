/*
 * Runs the program without windows as a child process and talks to it in lines of JSON: a request
 * carries an id and a command, the answer comes back under the same id with either ok or error,
 * and events arrive as lines of their own. Each test works in a temporary data folder, makes its
 * calls and then calls finish, which ends the input and returns the exit code. Together they cover
 * the wire format, the shutdown, the log files kept between starts, and two instances sharing a
 * relay and a proxy.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "mavo/desktop/testing/headless_process.h"
#include "mavo/tools/relay_process.h"
#include "mavo/tools/socks5_proxy.h"
#include "test_support.h"

namespace mavo::desktop {
namespace {
using testing::HeadlessProcess;

// Records the reason of a failed start as a test failure and returns null, so callers check the
// pointer before using it. The home given here replaces whatever data_home the options hold.
std::unique_ptr<HeadlessProcess> start(const std::filesystem::path& home, HeadlessProcess::Options o = {}) {
  o.data_home = home;
  auto p = HeadlessProcess::start(o);
  EXPECT_TRUE(p) << (p ? "" : p.error());
  return p ? std::move(*p) : nullptr;
}

TEST(Headless, AnswersEventsAndErrorsAsLines) {
  test::TempDir dir;
  auto m = start(dir.path());
  ASSERT_TRUE(m);
  // Ids are counted from 1, and this is the first call.
  EXPECT_EQ(m->call("app_info"), (nlohmann::json{{"id", 1}, {"ok", {{"name", "Mavo"}, {"version", "0.0.1"}}}}));
  EXPECT_EQ(m->call("no_such_command", {{"chatId", "x"}})["error"], "Command no_such_command not found");
  EXPECT_EQ(m->call("plugin:window|maximize")["error"], "Command plugin:window|maximize not allowed by ACL");
  EXPECT_EQ(m->call("plugin:window|minimize", {}, "settings")["error"],
            "Command plugin:window|minimize not allowed by ACL");
  EXPECT_EQ(m->call("set_relay", {{"url", 1}})["error"],
            "invalid args `url` for command `set_relay`: invalid type: integer `1`, expected a string");
  // No windows here: the pop-up is missing, the badge answers null.
  EXPECT_EQ(m->call("notif_present", {{"width", 360}, {"height", 96}, {"corner", "br"}})["error"], "no notif window");
  EXPECT_EQ(m->call("set_app_badge", {{"count", 3}})["ok"], nullptr);
  EXPECT_EQ(m->call("notif_push", {{"item",
                                    {{"title", "T"},
                                     {"body", "B"},
                                     {"color", "#fff"},
                                     {"kind", "text"},
                                     {"mentioned", true},
                                     {"chatId", "c1"}}}})["ok"],
            nullptr);
  // The event follows from notif_push and is addressed to the notif window although none exists
  // here. Fields left out of the item are filled in: count with 0, avatar with null.
  auto ev = m->wait_event("mavo:notif");
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev)["window"], "notif");
  EXPECT_EQ((*ev)["payload"]["count"], 0);
  EXPECT_EQ((*ev)["payload"]["position"], "");
  EXPECT_EQ((*ev)["payload"]["avatar"], nullptr);

  // Bad lines must be answered and must not end the process. The id is echoed if it could be read,
  // as with the string "x7", and is null if the line is not JSON.
  m->send_raw("not json");
  m->send_raw(R"({"id": "x7", "cmd": 5})");
  m->send_raw(R"({"id": 99, "cmd": "app_info", "window": 3})");
  EXPECT_EQ(m->finish(), 0);
  // Read after finish, so that the answers to all three raw lines are in.
  auto lines = m->lines();
  auto has = [&](const nlohmann::json& want) { return std::find(lines.begin(), lines.end(), want) != lines.end(); };
  EXPECT_TRUE(has({{"id", nullptr}, {"error", "invalid request: not a JSON object"}}));
  EXPECT_TRUE(has({{"id", "x7"}, {"error", "invalid request: \"cmd\" must be a string"}}));
  EXPECT_TRUE(has({{"id", 99}, {"error", "invalid request: \"window\" must be a string"}}));
}

TEST(Headless, WaitsForRunningCallsAtTheEndOfInput) {
  test::TempDir dir;
  auto m = start(dir.path());
  ASSERT_TRUE(m);
  // Nothing listens on the port: the test answers false, but only after the input ended.
  int64_t id = m->send("test_proxy", {{"host", "127.0.0.1"}, {"port", 9}, {"user", ""}, {"password", ""}});
  EXPECT_EQ(m->finish(), 0);
  // The process has ended by now, so a short wait is enough.
  auto a = m->wait_answer(id, std::chrono::seconds(1));
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)["ok"], false);
}

TEST(Headless, KeepsItsLogAndSessionRecordUnderItsDataFolder) {
  test::TempDir dir;
  auto m = start(dir.path());
  ASSERT_TRUE(m);
  auto path = m->call("diag_log_path")["ok"].get<std::string>();
  EXPECT_EQ(path, (dir.path() / "app.mavo.desktop" / "logs").string());
  EXPECT_EQ(m->call("diag_logging_get")["ok"], false);
  EXPECT_EQ(m->call("diag_logging_set", {{"enabled", true}})["ok"], nullptr);
  EXPECT_EQ(m->call("diag_logging_get")["ok"], true);
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(path) / "debug.on"));
  // The autoconnect loop's first run logs between the two.
  auto tail = m->call("diag_log_tail", {{"lines", 5}})["ok"].get<std::string>();
  EXPECT_NE(tail.find("INFO  app: session start"), std::string::npos) << tail;
  EXPECT_NE(tail.find("INFO  diag: verbose logging enabled"), std::string::npos) << tail;
  // Ends the first process before its record is read and before the second start on the same
  // folder, so the two do not write there together.
  EXPECT_EQ(m->finish(), 0);
  std::ifstream rec(std::filesystem::path(path) / "log_start0");
  std::string first;
  std::getline(rec, first);
  EXPECT_TRUE(first.ends_with(" session start"));

  // The next start is verbose from the marker, and writes the other slot.
  auto again = start(dir.path());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->call("diag_logging_get")["ok"], true);
  EXPECT_EQ(again->call("is_portable")["ok"], false);
  EXPECT_EQ(again->finish(), 0);
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(path) / "log_start1"));
}

TEST(Headless, TwoInstancesBesideOneRelayAndOneProxy) {
  if (!tools::RelayProcess::available()) GTEST_SKIP() << "relay stand-in not built";
  test::TempDir dir;
  auto relay = tools::RelayProcess::start(dir.path() / "relay");
  ASSERT_TRUE(relay) << relay.error();
  tools::Socks5Proxy proxy;
  auto a = start(dir.path() / "a");
  auto b = start(dir.path() / "b");
  ASSERT_TRUE(a && b);
  // Each test greets the proxy once. It is counted before either instance takes the
  // proxy into use: from then on its own connections may greet it too, at any time.
  for (auto* m : {a.get(), b.get()}) {
    EXPECT_EQ(m->call("set_relay", {{"url", (*relay)->http_url() + "//"}})["ok"], nullptr);
    EXPECT_EQ(m->call("test_proxy", {{"host", "127.0.0.1"}, {"port", proxy.port()}, {"user", ""}, {"password", ""}})["ok"],
              true);
  }
  EXPECT_EQ(proxy.greetings(), 2);
  for (auto* m : {a.get(), b.get()}) {
    EXPECT_EQ(m->call("set_proxy", {{"enabled", true}, {"host", "127.0.0.1"}, {"port", proxy.port()}, {"user", ""},
                                    {"password", ""}})["ok"],
              nullptr);
    // With no user and password given, the address holds only host and port.
    EXPECT_EQ(m->call("updater_proxy")["ok"], "socks5h://127.0.0.1:" + std::to_string(proxy.port()));
  }
  EXPECT_EQ(a->finish(), 0);
  EXPECT_EQ(b->finish(), 0);
}

}  // namespace
}  // namespace mavo::desktop
