/*
 * Runs the headless program as a separate process against a local relay and drives its connection
 * commands from outside. The single test keeps one process throughout: it sets the relay,
 * connects, starts and stops a tunnel, then sends calls that must be refused. The order matters,
 * since auto_connect uses the relay set before it and the proxy answer depends on whether the
 * tunnel runs at that moment.
 */
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "mavo/desktop/testing/headless_process.h"
#include "mavo/tools/relay_process.h"
#include "mavo/wire/asio.h"

namespace mavo::desktop {
namespace {

using testing::HeadlessProcess;
namespace fs = std::filesystem;

// Declared first in the test, so it is destroyed last, after the program and the relay that keep
// their files in it. Removal takes an error code because a destructor must not throw.
struct Folder {
  fs::path path = fs::temp_directory_path() / ("mavo-connect-e2e-" + std::to_string(std::random_device()()));
  Folder() { fs::create_directories(path); }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

uint16_t free_port() {
  boost::asio::io_context io;
  // Port 0 lets the system choose. The acceptor closes on return, so the port is free but not
  // reserved.
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

TEST(HeadlessConnect, CommandsThroughTheProgram) {
  if (!tools::RelayProcess::available()) GTEST_SKIP() << "relay stand-in not built";
  Folder dir;
  auto relay = tools::RelayProcess::start(dir.path / "relay");
  ASSERT_TRUE(relay) << relay.error();
  HeadlessProcess::Options o;
  o.data_home = dir.path / "home";
  o.env = {{"MAVO_SINGBOX", MAVO_TRANSPORT_STAND_IN}, {"MAVO_BOOTSTRAP_HOSTS", ""}};
  auto started = HeadlessProcess::start(o);
  ASSERT_TRUE(started) << started.error();
  auto& m = **started;

  EXPECT_EQ(m.call("set_relay", {{"url", (*relay)->http_url()}})["ok"], nullptr);
  auto connected = m.call("auto_connect");
  EXPECT_EQ(connected["ok"], (nlohmann::json{{"connected", true}, {"label", "direct"}, {"kind", "http"},
                                             {"tried", {"direct"}}}));
  auto event = m.wait_event("autoconnect:progress");
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["payload"], "direct");
  EXPECT_EQ((*event)["window"], nullptr);

  // The stand-in relay publishes no list.
  EXPECT_EQ(m.call("transport_channels")["error"], "channel discovery failed on all hosts: status 404 Not Found");

  EXPECT_EQ(m.call("tunnel_running")["ok"], false);
  uint16_t port = free_port();
  nlohmann::json config = {{"inbounds", {{{"type", "socks"}, {"listen", "127.0.0.1"}, {"listen_port", port}}}}};
  // The same port goes into the config and into socksPort, and updater_proxy answers with it while
  // the tunnel runs.
  EXPECT_EQ(m.call("tunnel_start", {{"configJson", config.dump()}, {"socksPort", port}, {"binary", "x"}})["ok"],
            nullptr);
  EXPECT_EQ(m.call("tunnel_running")["ok"], true);
  EXPECT_EQ(m.call("updater_proxy")["ok"], "socks5h://127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(m.call("tunnel_stop")["ok"], nullptr);
  EXPECT_EQ(m.call("tunnel_running")["ok"], false);
  // Once the tunnel has stopped, the proxy answer goes back to null.
  EXPECT_EQ(m.call("updater_proxy")["ok"], nullptr);

  EXPECT_EQ(m.call("tunnel_start", {{"configJson", "{}"}, {"binary", "x"}})["error"],
            "invalid args `socksPort` for command `tunnel_start`: command tunnel_start missing required key socksPort");
  EXPECT_EQ(m.call("set_user_proxy_link", {{"link", "nonsense"}, {"mux", false}, {"pin", true}})["error"],
            "это не ссылка на прокси");
  // The program itself never fetches from this machine, even where a server answers.
  EXPECT_EQ(m.call("import_subscription", {{"url", (*relay)->http_url() + "/"}})["error"],
            "не удалось загрузить подписку");
  EXPECT_EQ(m.finish(), 0);
}

}  // namespace
}  // namespace mavo::desktop
