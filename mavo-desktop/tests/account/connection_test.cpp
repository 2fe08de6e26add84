// "check_connection" against loopback stand-ins: any HTTP answer counts as reachable,
// a closed port or a server that never answers does not.
#include <gtest/gtest.h>

#include "../../../mavo-core/tests/net/fakes.h"
#include "account_test_util.h"
#include "mavo/desktop/commands/account/session.h"
#include "mavo/desktop/log.h"

namespace mavo::desktop {
namespace {

namespace asio = boost::asio;

// Accepts and holds the connection without a word, until the client gives up.
class SilentServer : public mavo::test::ServerThread {
 public:
  SilentServer() { begin(); }
  ~SilentServer() override { stop(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port()); }

 private:
  asio::awaitable<void> serve(asio::ip::tcp::socket s) override {
    std::array<char, 512> sink;
    boost::system::error_code ec;
    while (!ec) co_await s.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
  }
};

// A port that was open a moment ago and is closed now.
uint16_t closed_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

class CheckConnection : public ::testing::Test {
 protected:
  void SetUp() override { install_logger(std::make_unique<Logger>(dir.path(), false)); }
  void TearDown() override { reset_logger_for_tests(); }
  bool check(const std::string& url) {
    core::RelayState relay(url);
    auto r = mavo::test::run(check_connection(relay, proxy));
    EXPECT_TRUE(r && r->is_boolean());
    return r && r->is_boolean() && r->get<bool>();
  }
  std::string last_log_line() { return log_tail(dir.path(), 1); }

  testing::TempDir dir;
  core::ProxyState proxy;
};

TEST_F(CheckConnection, AnyHttpAnswerIsReachable) {
  for (int status : {200, 404, 500}) {
    SCOPED_TRACE(status);
    mavo::test::FakeHttpServer server([status](const mavo::test::SeenRequest&) {
      return mavo::test::CannedResponse{status, "no"};
    });
    EXPECT_TRUE(check(server.url()));
    ASSERT_EQ(server.seen().size(), 1u);
    EXPECT_EQ(server.seen()[0].method, "GET");
    EXPECT_NE(last_log_line().find("connection check: reachable"), std::string::npos) << last_log_line();
  }
}

TEST_F(CheckConnection, NoAnswerIsUnreachable) {
  EXPECT_FALSE(check("http://127.0.0.1:" + std::to_string(closed_port())));
  EXPECT_NE(last_log_line().find("connection check: unreachable"), std::string::npos) << last_log_line();
  EXPECT_FALSE(check("not a url"));

  SilentServer silent;  // gives up after the probe's time-out
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(check(silent.url()));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(silent.connections(), 1);
}

}  // namespace
}  // namespace mavo::desktop
