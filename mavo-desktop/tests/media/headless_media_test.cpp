// The media commands through `Mavo --headless`: they are in the table with their
// arguments, and the shipped program lets no test address through: a page on 127.0.0.1,
// served by a stand-in that would answer, is never asked, whatever the environment says.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../../../mavo-core/tests/net/fakes.h"
#include "../account/account_test_util.h"
#include "mavo/desktop/testing/headless_process.h"

namespace mavo::desktop {
namespace {

using nlohmann::json;
using testing::HeadlessProcess;

TEST(HeadlessMedia, CommandsAnswerAndLoopbackIsNeverFetched) {
  testing::TempDir dir;
  mavo::test::FakeHttpServer site([](const mavo::test::SeenRequest&) {
    return mavo::test::CannedResponse{200, "<title>Local</title>", {{"Content-Type", "text/html"}, {"Content-Type", "image/gif"}}};
  });
  HeadlessProcess::Options o;
  o.data_home = dir.path() / "home";
  o.env = {{"MAVO_ALLOW_ADDRESSES", "127.0.0.1"}, {"MAVO_TEST_ADDRESSES", "127.0.0.1"}};
  auto started = HeadlessProcess::start(o);
  ASSERT_TRUE(started) << started.error();
  auto& m = **started;
  const std::string page = site.url() + "/page";
  EXPECT_EQ(m.call("link_preview", {{"url", page}})["ok"], nullptr);
  EXPECT_EQ(m.call("link_preview", {{"url", "http://localhost:" + std::to_string(site.port()) + "/"}})["ok"], nullptr);
  EXPECT_EQ(m.call("gif_fetch", {{"url", page}})["error"], "gif fetch failed");
  EXPECT_EQ(m.call("gif_search", {{"query", "cats"}})["ok"], json::array());  // no key set
  EXPECT_EQ(site.connections(), 0);

  EXPECT_EQ(m.call("screenshare_available")["ok"], false);
  EXPECT_EQ(m.call("screenshare_stop")["ok"], nullptr);
  EXPECT_EQ(m.call("call_token", {{"room", "call-x"}})["error"], "no account");
  EXPECT_EQ(m.call("call_invite", {{"chatId", "c"}, {"media", "audio"}})["error"], "no account");
  EXPECT_EQ(m.call("call_end", {{"chatId", "c"}, {"callId", "x"}})["error"], "no account");
  // Arguments are checked before anything runs.
  EXPECT_TRUE(m.call("call_token", {{"room", "call-x"}, {"screen", "yes"}}).contains("error"));
  EXPECT_TRUE(m.call("screenshare_start", {{"url", "wss://m"}, {"token", "t"}}).contains("error"));
  EXPECT_TRUE(m.call("call_decline", {{"chatId", "c"}, {"callId", "x"}}).contains("error"));
  EXPECT_EQ(m.finish(), 0);
}

}  // namespace
}  // namespace mavo::desktop
