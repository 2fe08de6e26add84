#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "connect_fixture.h"
#include "mavo/core/connect/autoconnect.h"
#include "mavo/core/connect/connect_commands.h"
#include "mavo/core/connect/proxy_link.h"
#include "mavo/tools/relay_process.h"

using namespace mavo::core;
using mavo::test::CannedResponse;
using mavo::test::ConnectEnv;
using mavo::test::FakeHttpServer;
using mavo::test::free_port;
using mavo::test::RecordedLog;
using mavo::test::run;
using mavo::test::stand_in_config;
using mavo::test::StandInSidecar;
using mavo::tools::RelayProcess;
namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

std::vector<std::string> progress(const RecordingEventSink& events) {
  std::vector<std::string> out;
  for (const auto& e : events.named(kAutoconnectProgress)) {
    EXPECT_EQ(e.window, std::nullopt);  // to every window
    out.push_back(e.payload.get<std::string>());
  }
  return out;
}

using V = std::vector<std::string>;

// Holds each connection open, unanswered, until the test lets it go, then hangs up: a
// probe of the watch loop waits there while the test looks at what the loop has done.
class HoldingServer : public mavo::test::ServerThread {
 public:
  HoldingServer() { begin(); }
  ~HoldingServer() override { stop(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port()); }
  // Hangs up on the first `n` connections accepted.
  void let_go(int n) { let_go_ = n; }

 private:
  asio::awaitable<void> serve(asio::ip::tcp::socket) override {
    const int mine = ++served_;  // connections start in the order they were accepted
    asio::steady_timer tick(io_);
    while (let_go_.load() < mine) {
      tick.expires_after(std::chrono::milliseconds(2));
      boost::system::error_code ec;
      co_await tick.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }
  int served_ = 0;  // on the server's thread only
  std::atomic<int> let_go_{0};
};

}  // namespace

class BringUp : public ::testing::Test {
 protected:
  void TearDown() override {
    unsetenv("MAVO_BOOTSTRAP_HOSTS");
    stop_tunnel(tunnel, proxy);
  }
  // The relay stand-in serving `list`, signed with the test's key.
  void start_relay(const nlohmann::json& list) {
    if (!RelayProcess::available()) GTEST_SKIP() << "relay program not built";
    mavo::test::write_text(env.dir / "list.json", list.dump());
    mavo::test::write_text(env.dir / "list.key", env.channel_key.seed_hex());
    auto r = RelayProcess::start(env.dir / "relay", {"--channels", (env.dir / "list.json").string(), "--channels-key",
                                                     (env.dir / "list.key").string()});
    ASSERT_TRUE(r.has_value()) << r.error();
    relay_process = std::move(*r);
  }

  ConnectEnv env;
  StandInSidecar sidecar;
  RecordedLog log;
  RelayState relay;
  ProxyState proxy;
  TunnelState tunnel{SocksWait{10, std::chrono::milliseconds(50)}};
  std::unique_ptr<RelayProcess> relay_process;
};

TEST_F(BringUp, DirectRouteNeedsNoList) {
  FakeHttpServer server([](const auto&) { return CannedResponse{404, "whatever status"}; });
  relay.set(server.url() + "/");
  ManualProxyState manual;
  set_proxy(proxy, manual, true, "127.0.0.1", 1, "", "");
  auto app = env.handle();
  auto answer = run(auto_connect(relay, proxy, tunnel, app));
  ASSERT_TRUE(answer.has_value());
  auto result = run(run_autoconnect(relay, proxy, tunnel, app));
  EXPECT_EQ(result.to_json().dump(), R"({"connected":true,"label":"direct","kind":"http","tried":["direct"]})");
  EXPECT_EQ((*answer)["label"], "direct");
  EXPECT_EQ(progress(env.events), (V{"direct", "direct"}));
  // Only the probes: the list was never asked for, and the stored proxy was dropped.
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/");
  EXPECT_EQ(proxy.get(), std::nullopt);
  EXPECT_TRUE(manual.on);
  EXPECT_TRUE(log.has("INFO autoconnect: connected via http"));
}

TEST_F(BringUp, OnlyThroughTheSidecar) {
  uint16_t p_broken = free_port(), p_dead = free_port(), p_good = free_port();
  nlohmann::json list = {
      {"rev", 1},
      {"channels",
       {
           {{"id", "no-port"}, {"kind", "socks"}, {"priority", 30}, {"singbox", stand_in_config(p_good)}},
           {{"id", "no-config"}, {"kind", "socks"}, {"priority", 30}, {"socksPort", p_good}},
           {{"id", "other-kind"}, {"kind", "vless"}, {"priority", 20}, {"socksPort", p_good},
            {"singbox", stand_in_config(p_good)}},
           {{"id", "broken"}, {"kind", "socks"}, {"label", "Broken"}, {"priority", 10}, {"socksPort", p_broken},
            {"singbox", stand_in_config(p_broken, "fail")}},
           {{"id", "dead-end"}, {"kind", "socks"}, {"priority", 5}, {"socksPort", p_dead},
            {"singbox", stand_in_config(p_dead)}},
           {{"id", "good"}, {"kind", "socks"}, {"priority", 1}, {"socksPort", p_good},
            {"singbox", stand_in_config(p_good, {{"hosts", {{"127.0.0.2", "127.0.0.1"}}}})}},
       }},
  };
  start_relay(list);
  if (!relay_process) return;
  // The direct address is refused; the list comes from a bootstrap host, and only the
  // good channel's sidecar knows the way to the relay.
  relay.set("http://127.0.0.2:" + std::to_string(relay_process->http_port()));
  setenv("MAVO_BOOTSTRAP_HOSTS", relay_process->http_url().c_str(), 1);
  auto app = env.handle();
  auto result = run(run_autoconnect(relay, proxy, tunnel, app));
  EXPECT_EQ(result.to_json().dump(),
            R"({"connected":true,"label":"good","kind":"socks","tried":["direct","broken","dead-end","good"]})");
  EXPECT_EQ(progress(env.events), (V{"direct", "Broken", "dead-end", "good"}));
  EXPECT_TRUE(log.has("INFO autoconnect: connected via socks"));
  EXPECT_EQ(mavo::test::read_text(env.dir / "data" / "last-channel"), "good");
  EXPECT_EQ(mavo::test::read_text(env.dir / "data" / "channel-rev"), "1");
  // The route stays up: the sidecar runs and the proxy points at it.
  EXPECT_TRUE(tunnel.running());
  EXPECT_EQ(proxy.get(), (ProxyConfig{"127.0.0.1", "", "", p_good}));
  EXPECT_TRUE(run(probe_relay(relay, proxy)));

  // Next time the channel that worked is tried first.
  env.events.clear();
  auto again = run(run_autoconnect(relay, proxy, tunnel, app));
  EXPECT_EQ(again.tried, (V{"direct", "good"}));
  EXPECT_EQ(progress(env.events), (V{"direct", "good"}));
}

TEST_F(BringUp, Unreachable) {
  nlohmann::json list = {{"rev", 3},
                         {"channels",
                          {{{"id", "c"}, {"kind", "socks"}, {"socksPort", 9}, {"singbox", stand_in_config(9)}}}}};
  start_relay(list);
  if (!relay_process) return;
  relay.set("http://127.0.0.2:" + std::to_string(relay_process->http_port()));
  auto app = env.handle();
  // No list at all.
  auto result = run(run_autoconnect(relay, proxy, tunnel, app));
  EXPECT_EQ(result.to_json().dump(), R"({"connected":false,"label":null,"kind":null,"tried":["direct"]})");
  EXPECT_TRUE(log.has("WARN autoconnect: no channel reachable (1 tried)"));
  // A list older than the one accepted before is refused.
  mavo::test::write_text(env.dir / "data" / "channel-rev", "4");
  setenv("MAVO_BOOTSTRAP_HOSTS", relay_process->http_url().c_str(), 1);
  auto stale = run(run_autoconnect(relay, proxy, tunnel, app));
  EXPECT_EQ(stale.tried, V{"direct"});
  EXPECT_TRUE(log.has("WARN autoconnect: stale channel bundle rejected (rollback)"));
  // The same list signed with another key is never used.
  mavo::test::write_text(env.dir / "data" / "channel-rev", "0");
  auto other = app;
  other.channels_key = default_channels_key();
  auto unsigned_run = run(run_autoconnect(relay, proxy, tunnel, other));
  EXPECT_EQ(unsigned_run.tried, V{"direct"});
  EXPECT_EQ(progress(env.events), (V{"direct", "direct", "direct"}));
  EXPECT_FALSE(tunnel.running());
  EXPECT_EQ(proxy.get(), std::nullopt);
}

TEST(KeyPackages, TopUpOutcomesAreLogged) {
  RecordedLog log;
  ConnectHandle app;
  mavo::test::run_void(ensure_key_packages(app));  // no hook
  int calls = 0;
  std::optional<std::expected<void, std::string>> next;
  app.top_up_key_packages = [&]() -> asio::awaitable<std::optional<std::expected<void, std::string>>> {
    ++calls;
    co_return next;
  };
  mavo::test::run_void(ensure_key_packages(app));  // no account
  EXPECT_TRUE(log.lines().empty());
  next = std::expected<void, std::string>{};
  mavo::test::run_void(ensure_key_packages(app));
  next = std::unexpected("transport: relay returned 503 Service Unavailable");
  mavo::test::run_void(ensure_key_packages(app));
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(log.lines(), (V{"DEBUG autoconnect: key packages ensured",
                            "WARN autoconnect: key-package publish failed: transport: relay returned 503 Service "
                            "Unavailable"}));
}

// The watch loop with short pauses: heartbeats, a re-pick after three failures, recovery.
class WatchLoop : public ::testing::Test {
 protected:
  void start(bool manual_on) {
    manual.on = manual_on;
    ConnectHandle app = env.handle();
    app.timings = {std::chrono::milliseconds(20), std::chrono::milliseconds(20), std::chrono::milliseconds(5),
                   [this](std::chrono::milliseconds d) -> asio::awaitable<void> {
                     ++pauses;
                     co_await timer_pause(d);
                   }};
    app.top_up_key_packages = [this]() -> asio::awaitable<std::optional<std::expected<void, std::string>>> {
      ++top_ups;
      co_return std::expected<void, std::string>{};
    };
    asio::co_spawn(io, autoconnect_loop(ConnectStates{relay, proxy, tunnel, manual}, app), asio::detached);
    thread = std::thread([this] { io.run(); });
  }
  void TearDown() override {
    io.stop();
    if (thread.joinable()) thread.join();
  }
  bool wait_for(const std::function<bool()>& cond) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      if (cond()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  size_t count(const std::string& line) {
    auto l = log.lines();
    return static_cast<size_t>(std::count(l.begin(), l.end(), line));
  }

  ConnectEnv env;
  RecordedLog log;
  FakeHttpServer server{[](const auto&) { return CannedResponse{200, ""}; }};
  RelayState relay{server.url()};
  ProxyState proxy;
  TunnelState tunnel;
  ManualProxyState manual;
  std::atomic<int> top_ups{0};
  std::atomic<int> pauses{0};  // waits of the loop begun so far
  asio::io_context io;
  std::thread thread;
};

TEST_F(WatchLoop, HeartbeatsRepickAndRecovery) {
  start(false);
  ASSERT_TRUE(wait_for([&] { return top_ups >= 2; }));  // at start, then after six heartbeats
  EXPECT_GE(count("DEBUG autoconnect: relay heartbeat ok"), 6u);
  EXPECT_EQ(progress(env.events), V{"direct"});
  EXPECT_EQ(count("WARN autoconnect: active channel blocked — re-picking"), 0u);

  // Every request to the dead relay waits until the test lets it fail, so the loop cannot
  // run ahead of what the test saw: the recovery must come before a second re-pick.
  HoldingServer dead;
  relay.set(dead.url());
  int failed = 0;
  auto next_probe = [&] { return wait_for([&] { return dead.connections() > failed; }); };
  while (count("WARN autoconnect: no channel reachable (1 tried)") == 0) {
    ASSERT_TRUE(next_probe());
    dead.let_go(failed = dead.connections());
  }
  EXPECT_EQ(count("WARN autoconnect: active channel blocked — re-picking"), 1u);
  for (const auto& p : progress(env.events)) EXPECT_EQ(p, "direct");  // no list, no channels
  EXPECT_GE(progress(env.events).size(), 2u);
  // At most the second failed check since the re-pick is waiting; the next one finds the
  // relay again.
  ASSERT_TRUE(next_probe());
  relay.set(server.url());
  dead.let_go(dead.connections());
  ASSERT_TRUE(wait_for([&] { return count("INFO autoconnect: relay reachable again") >= 1; }));
  EXPECT_GE(top_ups, 4);  // start, heartbeats, re-pick, recovery
}

TEST_F(WatchLoop, StandsStillWhileTheUserPinnedAProxy) {
  start(true);
  // The sixth wait begins once five have ended, each followed by a look at the setting.
  ASSERT_TRUE(wait_for([&] { return pauses >= 6; }));
  EXPECT_TRUE(server.seen().empty());
  EXPECT_TRUE(progress(env.events).empty());
  EXPECT_EQ(top_ups, 1);
}
