// The service commands through the real program: their names and arguments in the
// dispatcher's table, and no request of theirs leaving through a proxy from the environment.
#include <gtest/gtest.h>

#include <atomic>

#include "../../../mavo-core/tests/net/fakes.h"
#include "../account/account_test_util.h"
#include "mavo/desktop/testing/headless_process.h"
#include "mavo/tools/relay_process.h"

namespace mavo::desktop {
namespace {

using nlohmann::json;
using testing::HeadlessProcess;

TEST(HeadlessServices, CommandsAnswerThroughTheProgramAndNoneTakesTheEnvironmentsProxy) {
  if (!tools::RelayProcess::available()) GTEST_SKIP() << "relay stand-in not built";
  testing::TempDir dir;
  auto relay = tools::RelayProcess::start(dir.path() / "relay");
  ASSERT_TRUE(relay) << relay.error();
  std::atomic<int> proxied{0};
  ::mavo::test::FakeHttpServer proxy([&](const ::mavo::test::SeenRequest&) {
    ++proxied;
    return ::mavo::test::CannedResponse{200, R"({"mavo_id":"from the proxy"})"};
  });
  HeadlessProcess::Options o;
  o.data_home = dir.path() / "home";
  o.env = {{"http_proxy", proxy.url()}, {"HTTPS_PROXY", proxy.url()}, {"all_proxy", proxy.url()},
           {"no_proxy", ""}, {"NO_PROXY", ""}};
  auto started = HeadlessProcess::start(o);
  ASSERT_TRUE(started) << started.error();
  auto& m = **started;
  ASSERT_EQ(m.call("set_relay", {{"url", (*relay)->http_url()}})["ok"], nullptr);

  EXPECT_EQ(m.call("username_resolve", {{"name", "Nobody_Here"}})["ok"], nullptr);
  EXPECT_EQ(m.call("user_search", {{"q", "someone"}})["ok"], json::array());
  EXPECT_EQ(m.call("user_search", {{"q", "  "}, {"kind", nullptr}})["ok"], json::array());
  EXPECT_EQ(m.call("bot_settings", {{"botId", "a/b"}})["ok"], "");
  EXPECT_EQ(m.call("block_list")["error"], "no account");
  EXPECT_EQ(m.call("contact_list")["error"], "no account");
  EXPECT_EQ(m.call("presence_get", {{"peer", "x"}})["error"], "no account");
  // The market commands: nothing held, links parsed, an unknown market refused before the account.
  EXPECT_EQ(m.call("market_login_take")["ok"], nullptr);
  EXPECT_EQ(m.call("market_transfer_take")["ok"], nullptr);
  EXPECT_EQ(m.call("market_login_parse", {{"uri", "mavo://market-login/v1?s=a&n=b&o=http://localhost:1"}})["ok"],
            (json{{"session_id", "a"}, {"nonce", "b"}, {"origin", "http://localhost:1"}}));
  EXPECT_EQ(m.call("market_login_approve", {{"sessionId", "a"}, {"nonce", "b"}, {"origin", "https://evil.example"}})["error"],
            "неизвестный адрес маркета");
  EXPECT_EQ(m.call("market_login_approve", {{"sessionId", "a"}, {"nonce", "b"}, {"origin", "http://localhost:1"}})["error"],
            "нет аккаунта на этом устройстве");
  // The argument reader refuses before anything is sent.
  EXPECT_TRUE(m.call("set_privacy", {{"lastSeen", 256}, {"photo", 0}}).contains("error"));
  EXPECT_TRUE(m.call("set_privacy", {{"lastSeen", -1}, {"photo", 0}}).contains("error"));
  EXPECT_TRUE(m.call("set_contacts", {{"ids", {1, 2}}}).contains("error"));
  EXPECT_EQ(proxied.load(), 0);
  EXPECT_EQ(proxy.connections(), 0);
}

}  // namespace
}  // namespace mavo::desktop
