// Headless instances against the relay stand-in: the loops of the setup step run, the
// program reaches only the relay it is pointed at, and two instances share one relay.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>
#include <thread>

#include "mavo/desktop/testing/headless_process.h"
#include "mavo/desktop/testing/instance_pair.h"
#include "test_support.h"

namespace mavo::desktop {
namespace {
using testing::HeadlessProcess;
using testing::InstancePair;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<std::string> read_lines(const fs::path& p) {
  std::vector<std::string> out;
  std::ifstream in(p);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

size_t count_containing(const std::vector<std::string>& lines, std::string_view what) {
  return static_cast<size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(what) != std::string::npos; }));
}

template <typename F>
bool eventually(F pred, std::chrono::seconds limit = 60s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return pred();
}

const nlohmann::json kDirect = {{"connected", true}, {"label", "direct"}, {"kind", "http"}, {"tried", {"direct"}}};

// The preloaded watcher notes each connect() and name lookup of the program; the
// sanitizer runtime is told not to mind that it is not loaded first.
std::vector<std::pair<std::string, std::string>> watched_env(const fs::path& log) {
  std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
  return {{"LD_PRELOAD", MAVO_NET_WATCH_LIB},
          {"MAVO_NET_WATCH", log.string()},
          {"ASAN_OPTIONS", asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0"}};
}

TEST(HeadlessNetwork, BringUpAtStartReachesOnlyTheRelayItIsPointedAt) {
  if (!tools::RelayProcess::available()) GTEST_SKIP() << "relay stand-in not built";
  test::TempDir dir;
  fs::path relay_log = dir.path() / "relay.log";
  auto relay = tools::RelayProcess::start(dir.path() / "relay", {"--log", relay_log.string()});
  ASSERT_TRUE(relay) << relay.error();
  fs::path watch = dir.path() / "net.log";
  HeadlessProcess::Options o;
  o.data_home = dir.path() / "home";
  o.env = watched_env(watch);
  o.env.emplace_back("MAVO_RELAY_URL", (*relay)->http_url() + "/");
  auto m = HeadlessProcess::start(o);
  ASSERT_TRUE(m) << m.error();

  EXPECT_EQ((*m)->call("app_info")["ok"]["name"], "Mavo");
  // No command asked for it: the autoconnect loop of the setup step runs bring-up.
  auto progress = (*m)->wait_event("autoconnect:progress");
  ASSERT_TRUE(progress);
  EXPECT_EQ((*progress)["payload"], "direct");
  ASSERT_TRUE(eventually([&] { return count_containing(read_lines(relay_log), "GET / ") >= 1; }))
      << "the loop's probe never reached the relay";
  EXPECT_EQ((*m)->call("auto_connect")["ok"], kDirect);
  EXPECT_EQ((*m)->finish(), 0);

  auto net = read_lines(watch);
  ASSERT_FALSE(net.empty()) << "the watcher saw nothing";
  std::string relay_at = "connect inet 127.0.0.1:" + std::to_string((*relay)->http_port());
  size_t to_relay = 0;
  for (const auto& line : net) {
    if (line.starts_with("connect unix")) continue;  // local sockets only
    if (line.starts_with("resolve ")) {
      std::string name = line.substr(8);
      EXPECT_TRUE(name == "127.0.0.1" || name == "localhost" || name == "::1") << line;
      continue;
    }
    EXPECT_EQ(line, relay_at);
    to_relay += line == relay_at;
  }
  // The loop's probe and the command's: one connection each, every one to the relay.
  EXPECT_GE(to_relay, 2u);
  EXPECT_GE(count_containing(read_lines(relay_log), "GET / "), 2u);
}

// Headless runs never load the window layer's libraries (they cost most of a second).
TEST(HeadlessStart, MapsNoWindowLibraries) {
  test::TempDir dir;
  HeadlessProcess::Options o;
  o.data_home = dir.path() / "home";
  auto m = HeadlessProcess::start(o);
  ASSERT_TRUE(m) << m.error();
  ASSERT_EQ((*m)->call("app_info")["ok"]["name"], "Mavo");
  auto maps = read_lines("/proc/" + std::to_string((*m)->pid()) + "/maps");
  ASSERT_FALSE(maps.empty());
  for (const char* lib : {"libgtk-3", "libwebkit2gtk", "libjavascriptcoregtk", "libayatana", "libkeybinder",
                          "mavo-window.so"}) {
    EXPECT_EQ(count_containing(maps, lib), 0u) << lib;
  }
  EXPECT_EQ((*m)->finish(), 0);
}

TEST(HeadlessNetwork, WithoutARelayAddressTheLoopTriesNothingOutside) {
  if (!fs::exists(MAVO_NET_WATCH_LIB)) GTEST_SKIP() << "no watcher";
  test::TempDir dir;
  fs::path watch = dir.path() / "net.log";
  HeadlessProcess::Options o;
  o.data_home = dir.path() / "home";
  o.env = watched_env(watch);  // the helper's own relay address: a refused loopback port
  auto m = HeadlessProcess::start(o);
  ASSERT_TRUE(m) << m.error();
  ASSERT_TRUE((*m)->wait_event("autoconnect:progress"));
  EXPECT_EQ((*m)->call("auto_connect")["ok"],
            (nlohmann::json{{"connected", false}, {"label", nullptr}, {"kind", nullptr}, {"tried", {"direct"}}}));
  EXPECT_EQ((*m)->finish(), 0);
  for (const auto& line : read_lines(watch)) {
    if (line.starts_with("connect unix") || line.starts_with("resolve 127.0.0.1")) continue;
    EXPECT_EQ(line, "connect inet 127.0.0.1:1");
  }
}

TEST(InstancePair, TwoInstancesShareOneRelayAndKeepTheirOwnSettings) {
  test::TempDir dir;
  auto pair = InstancePair::start(dir.path());
  if (!pair && !tools::RelayProcess::available()) GTEST_SKIP() << pair.error();
  ASSERT_TRUE(pair) << pair.error();
  auto [a, b] = (*pair)->instances();

  for (auto* m : {&a, &b}) {
    EXPECT_EQ(m->call("app_info")["ok"], (nlohmann::json{{"name", "Mavo"}, {"version", "0.0.1"}}));
    auto progress = m->wait_event("autoconnect:progress");
    ASSERT_TRUE(progress);
    EXPECT_EQ((*progress)["payload"], "direct");
    EXPECT_EQ(m->call("auto_connect")["ok"], kDirect);
    EXPECT_EQ(m->call("get_transport")["ok"], (nlohmann::json{{"kind", "http"}}));
    EXPECT_EQ(m->call("tunnel_running")["ok"], false);
  }

  // Settings are each instance's own.
  nlohmann::json quic = {{"kind", "quic"},
                         {"addr", "127.0.0.1:" + std::to_string((*pair)->relay().quic_port())},
                         {"cert_path", (*pair)->relay().cert_der().string()}};
  EXPECT_EQ(a.call("set_transport", {{"config", quic}})["ok"], nullptr);
  EXPECT_EQ(a.call("get_transport")["ok"], quic);
  EXPECT_EQ(b.call("get_transport")["ok"], (nlohmann::json{{"kind", "http"}}));
  EXPECT_EQ(b.call("set_transport", {{"config", {{"kind", "pigeon"}}}})["error"],
            "invalid args `config` for command `set_transport`: unknown variant `pigeon`, expected one of `http`, "
            "`quic`, `socks`");

  // B moves to a relay that is not there; A still reaches the shared one.
  EXPECT_EQ(b.call("set_relay", {{"url", HeadlessProcess::kNowhereRelay}})["ok"], nullptr);
  EXPECT_EQ(b.call("auto_connect")["ok"]["connected"], false);
  EXPECT_EQ(a.call("auto_connect")["ok"], kDirect);

  EXPECT_EQ((*pair)->finish(), std::pair(0, 0));
  // Both loops at start, both commands, A's last one: five probes reached the relay.
  EXPECT_GE(count_containing((*pair)->relay_log(), "GET / "), 5u);
}

TEST(InstancePair, AnAccountStartsTheEnginesLoopsAgainstTheRelay) {
  if (!HeadlessProcess::keyring_available()) GTEST_SKIP() << "no dbus-run-session or gnome-keyring-daemon";
  test::TempDir dir;
  InstancePair::Options with_keyring;
  with_keyring.keyring = true;
  auto pair = InstancePair::start(dir.path(), with_keyring);
  if (!pair && !tools::RelayProcess::available()) GTEST_SKIP() << pair.error();
  ASSERT_TRUE(pair) << pair.error();
  auto [a, b] = (*pair)->instances();

  std::set<std::string> ids;
  for (auto* m : {&a, &b}) {
    EXPECT_EQ(m->call("has_account")["ok"], false);
    auto words = m->call("generate_mnemonic", {{"words", 12}});
    ASSERT_TRUE(words["ok"].is_array()) << words;
    auto made = m->call("create_account",
                        {{"mnemonic", words["ok"]}, {"firstName", "Ann"}, {"lastName", ""}, {"fresh", true}});
    ASSERT_TRUE(made["ok"].is_object()) << made;
    ids.insert(made["ok"]["mavoId"].get<std::string>());
    EXPECT_EQ(m->call("current_account")["ok"]["mavoId"], made["ok"]["mavoId"]);
  }
  ASSERT_EQ(ids.size(), 2u);
  // Once an account is loaded, each receive loop long-polls the relay for its own updates.
  // The relay writes a line when it answers, after its long wait, and cuts long targets.
  for (const auto& id : ids) {
    std::string poll = "GET /v1/updates/" + id.substr(0, 16);
    EXPECT_TRUE(eventually([&] { return count_containing((*pair)->relay_log(), poll) >= 1; }, 90s))
        << "no updates poll for " << id << "\n" << ::testing::PrintToString((*pair)->relay_log());
  }
  // Ending the runs with long-polls in flight is clean.
  EXPECT_EQ((*pair)->finish(), std::pair(0, 0));
}

}  // namespace
}  // namespace mavo::desktop
