#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "connect_fixture.h"
#include "mavo/core/connect/connect_commands.h"
#include "mavo/core/connect/proxy_link.h"
#include "mavo/core/connect/tunnel.h"

using namespace mavo::core;
using mavo::test::CannedResponse;
using mavo::test::FakeHttpServer;
using mavo::test::free_port;
using mavo::test::RecordedLog;
using mavo::test::run;
using mavo::test::stand_in_config;
using mavo::test::StandInSidecar;
namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

// Gone and reaped: neither a live child nor a zombie.
bool reaped(pid_t pid) {
  int status;
  // For a live child waitpid returns 0, and for a zombie its process id, so -1 with ECHILD means
  // that it was already collected. Signal 0 delivers nothing and only asks whether the process
  // exists. errno is read straight after each call, before the next can change it.
  return waitpid(pid, &status, WNOHANG) == -1 && errno == ECHILD && kill(pid, 0) == -1 && errno == ESRCH;
}

// The mask drops the file type bits and keeps the permissions with setuid, setgid and sticky, so
// 0600 can be compared exactly. If stat fails, the zeroed structure gives 0, which matches no
// expected mode.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

}  // namespace

TEST(Tunnel, StartThenStop) {
  StandInSidecar sidecar;
  RecordedLog log;
  TunnelState tunnel;
  ProxyState proxy;
  uint16_t port = free_port();
  std::string config = compact_json(stand_in_config(port));
  EXPECT_EQ(tunnel_running(tunnel), nlohmann::json(false));
  auto started = run(tunnel_start(tunnel, proxy, config, port, "ignored.exe"));
  ASSERT_TRUE(started.has_value()) << started.error();
  EXPECT_EQ(*started, nlohmann::json(nullptr));
  EXPECT_EQ(tunnel_running(tunnel), nlohmann::json(true));
  EXPECT_EQ(proxy.get(), (ProxyConfig{"127.0.0.1", "", "", port}));
  EXPECT_TRUE(log.has("INFO tunnel: up (socks :" + std::to_string(port) + ")"));

  // Taken before the stop, because the process id and file path are needed afterwards to show that
  // both are gone.
  auto running = tunnel.current();
  ASSERT_TRUE(running);
  const fs::path file = running->config_path;
  EXPECT_EQ(file.filename(), "mavo-transport-" + std::to_string(getpid()) + ".json");
  EXPECT_EQ(mavo::test::read_text(file), config);
  EXPECT_EQ(mode_of(file), 0600u);
  // The file sits in a folder of its own that only its owner can enter, not directly in the shared
  // temporary directory.
  EXPECT_EQ(mode_of(file.parent_path()), 0700u);
  EXPECT_NE(file.parent_path(), fs::temp_directory_path());

  // Requests built now leave through the sidecar.
  FakeHttpServer target([](const auto&) { return CannedResponse{200, "through"}; });
  // The client is built after the start, so it takes the proxy set by it.
  auto resp = build_http_client(proxy)->perform(http_get("http://localhost:" + std::to_string(target.port()) + "/"));
  ASSERT_TRUE(resp.has_value()) << resp.error();
  EXPECT_EQ(base::to_string(resp->body), "through");

  EXPECT_EQ(tunnel_stop(tunnel, proxy), nlohmann::json(nullptr));
  EXPECT_EQ(tunnel_running(tunnel), nlohmann::json(false));
  EXPECT_EQ(proxy.get(), std::nullopt);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(reaped(running->pid));
  EXPECT_TRUE(log.has("INFO tunnel: stopped"));
}

TEST(Tunnel, SecondStartReplacesTheFirst) {
  StandInSidecar sidecar;
  TunnelState tunnel;
  ProxyState proxy;
  uint16_t a = free_port();
  ASSERT_TRUE(run(start_tunnel(tunnel, proxy, compact_json(stand_in_config(a)), a)).has_value());
  auto first = *tunnel.current();
  uint16_t b = free_port();
  std::string second_config = compact_json(stand_in_config(b));
  ASSERT_TRUE(run(start_tunnel(tunnel, proxy, second_config, b)).has_value());
  auto second = *tunnel.current();
  EXPECT_TRUE(reaped(first.pid));
  EXPECT_NE(first.pid, second.pid);
  // The path stays the same across starts, so the second start must write its file after the first
  // one's cleanup, or that cleanup would remove it. Reading it back checks this.
  EXPECT_EQ(first.config_path, second.config_path);
  EXPECT_EQ(mavo::test::read_text(second.config_path), second_config);
  EXPECT_EQ(proxy.get()->port, b);
  stop_tunnel(tunnel, proxy);
  EXPECT_TRUE(reaped(second.pid));
}

// Both starts run on one io_context and can interleave wherever they suspend. Which one ends up in
// place is not fixed, so the test asks only that both report success, that one sidecar is current
// and alive, and that a stop collects it.
TEST(Tunnel, OverlappingStartsLeaveOneSidecar) {
  StandInSidecar sidecar;
  TunnelState tunnel;
  ProxyState proxy;
  uint16_t a = free_port(), b = free_port();
  asio::io_context io;
  int done = 0;
  for (uint16_t port : {a, b}) {
    asio::co_spawn(io, start_tunnel(tunnel, proxy, compact_json(stand_in_config(port)), port),
                   [&](std::exception_ptr, std::expected<void, std::string> r) {
                     EXPECT_TRUE(r.has_value());
                     ++done;
                   });
  }
  io.run();
  EXPECT_EQ(done, 2);
  auto left = tunnel.current();
  ASSERT_TRUE(left);
  EXPECT_EQ(kill(left->pid, 0), 0);
  ASSERT_TRUE(proxy.get());
  stop_tunnel(tunnel, proxy);
  EXPECT_TRUE(reaped(left->pid));
}

TEST(Tunnel, SidecarsThatNeverOpenThePort) {
  StandInSidecar sidecar;
  struct Case {
    const char* what;
    nlohmann::json stand_in;
  };
  const Case cases[] = {
      {"fails at start", "fail"},
      {"hangs", "hang"},
      {"opens another port", {{"listen_port", free_port()}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RecordedLog log;
    // A short wait replaces the default one, which the next test measures at nearly eight seconds,
    // so that three timeouts stay quick.
    TunnelState tunnel(SocksWait{5, std::chrono::milliseconds(50)});
    ProxyState proxy;
    // Set beforehand so that the check for an empty proxy means something: a failed start clears
    // the earlier proxy and does not bring it back.
    proxy.set(ProxyConfig{"127.0.0.1", "", "", 9});
    uint16_t port = free_port();
    auto r = run(tunnel_start(tunnel, proxy, compact_json(stand_in_config(port, c.stand_in)), port, ""));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "транспорт не поднял SOCKS вовремя");
    EXPECT_FALSE(tunnel.running());
    EXPECT_EQ(proxy.get(), std::nullopt);
    EXPECT_TRUE(log.has("WARN tunnel: sidecar did not open SOCKS in time"));
    EXPECT_TRUE(log.has("INFO tunnel: stopped"));
  }
}

TEST(Tunnel, WrongPortGivesUpAfterAboutEightSeconds) {
  StandInSidecar sidecar;
  TunnelState tunnel;
  ProxyState proxy;
  uint16_t port = free_port();
  auto begin = std::chrono::steady_clock::now();
  auto r = run(start_tunnel(tunnel, proxy, compact_json(stand_in_config(port, {{"listen_port", free_port()}})), port));
  auto took = std::chrono::steady_clock::now() - begin;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "транспорт не поднял SOCKS вовремя");
  // Only a lower bound, placed a little under eight seconds. A loaded machine may take longer
  // without failing the test.
  EXPECT_GE(took, std::chrono::milliseconds(7800));
  // The configuration file went with the sidecar.
  fs::path folder;
  // After a failed start the tunnel no longer tells where its file was, so the temporary directory
  // is searched. The file name contains this process id, which keeps folders of other processes
  // from matching.
  for (const auto& e : fs::directory_iterator(fs::temp_directory_path())) {
    if (e.path().filename().string().starts_with("mavo-transport-") && fs::is_directory(e.path()) &&
        fs::exists(e.path() / ("mavo-transport-" + std::to_string(getpid()) + ".json"))) {
      folder = e.path();
    }
  }
  EXPECT_TRUE(folder.empty()) << folder;
}

TEST(Tunnel, ProgramThatCannotStart) {
  setenv("MAVO_SINGBOX", "/nonexistent/mavo-transport", 1);
  TunnelState tunnel;
  ProxyState proxy;
  auto r = run(tunnel_start(tunnel, proxy, "{}", 1080, "x"));
  // Cleared before the assertions, because a failed ASSERT leaves the test at once and the
  // variable would then affect later ones.
  unsetenv("MAVO_SINGBOX");
  ASSERT_FALSE(r.has_value());
  // The message names the path from the environment, not the "x" passed to the call, and ends with
  // the system's text for error 2, a missing file.
  EXPECT_EQ(r.error(), "не запустить транспорт (/nonexistent/mavo-transport): No such file or directory (os error 2)");
  EXPECT_FALSE(tunnel.running());
}

// An empty variable counts as unset and gives the default name, while any other value is returned
// as it stands, without a check that the file exists.
TEST(Tunnel, ProgramLookup) {
  setenv("MAVO_SINGBOX", "", 1);
  EXPECT_EQ(find_sidecar_program(), "sing-box");  // nothing named mavo-transport beside the tests
  setenv("MAVO_SINGBOX", "/opt/x/sidecar", 1);
  EXPECT_EQ(find_sidecar_program(), "/opt/x/sidecar");
  unsetenv("MAVO_SINGBOX");
  EXPECT_EQ(find_sidecar_program(), "sing-box");
}

// The proxy here was set by hand and no sidecar ever ran, yet a stop clears it all the same.
TEST(Tunnel, StopWithoutSidecarStillEmptiesTheProxy) {
  TunnelState tunnel;
  ProxyState proxy;
  ManualProxyState manual;
  set_proxy(proxy, manual, true, "127.0.0.1", 1080, "", "");
  ASSERT_TRUE(proxy.get());
  tunnel_stop(tunnel, proxy);
  EXPECT_EQ(proxy.get(), std::nullopt);
}

TEST(Tunnel, GoesAwayWithItsState) {
  StandInSidecar sidecar;
  ProxyState proxy;
  RunningSidecar seen;
  {
    TunnelState tunnel;
    uint16_t port = free_port();
    ASSERT_TRUE(run(start_tunnel(tunnel, proxy, compact_json(stand_in_config(port)), port)).has_value());
    // Copied out before the block ends, since the tunnel's destructor is what stops the process
    // and removes the folder checked below.
    seen = *tunnel.current();
  }
  EXPECT_TRUE(reaped(seen.pid));
  EXPECT_FALSE(fs::exists(seen.config_path.parent_path()));
}
