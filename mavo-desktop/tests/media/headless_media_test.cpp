// The media commands through `Mavo --headless`: they are in the table with their
// arguments, and the shipped program lets no test address through: a page on 127.0.0.1,
// served by a stand-in that would answer, is never asked, whatever the environment says.
// A build with tests reaches its own site on 127.0.0.1 by its reserved name, and by no
// other way.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../../../mavo-core/tests/net/fakes.h"
#include "../account/account_test_util.h"
#include "base/encoding.h"
#include "mavo/core/fetch/guarded_fetch.h"
#include "mavo/desktop/testing/headless_process.h"
#include "mavo/tools/test_pictures.h"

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

TEST(HeadlessMedia, ABuildWithTestsPreviewsItsOwnSiteByNameAndNoOtherLoopbackPage) {
  testing::TempDir dir;
  const auto png = mavo::tools::pictures::png(48, 32);
  const std::string picture(png.begin(), png.end());
  std::string loopback;  // the same server by its address
  mavo::test::FakeHttpServer site([&](const mavo::test::SeenRequest& r) -> mavo::test::CannedResponse {
    const std::string html = "text/html";
    if (r.target == "/article")
      return {200, R"(<title>Rivers</title><meta property="og:image" content="/lead.png">)", {{"Content-Type", html}}};
    if (r.target == "/picture-by-address")
      return {200, "<title>Lakes</title><meta property=\"og:image\" content=\"" + loopback + "/lead.png\">",
              {{"Content-Type", html}}};
    if (r.target == "/lead.png") return {200, picture, {{"Content-Type", "image/png"}}};
    if (r.target == "/to-address") return {302, "", {{"Location", loopback + "/article"}}};
    return {404, ""};
  });
  // Another local service of the machine: by the name at its port it gets no request.
  mavo::test::FakeHttpServer other([](const mavo::test::SeenRequest&) -> mavo::test::CannedResponse {
    return {200, "<title>Secret</title>", {{"Content-Type", "text/html"}}};
  });
  const std::string port = std::to_string(site.port());
  loopback = site.url();
  const std::string named = "http://" + std::string(core::kTestSiteName) + ":" + port;
  const std::string named_other = "http://" + std::string(core::kTestSiteName) + ":" + std::to_string(other.port());
  HeadlessProcess::Options o;
  o.data_home = dir.path() / "home";
  o.env.emplace_back(core::kTestSitePortVariable, port);
  auto started = HeadlessProcess::start(o);
  ASSERT_TRUE(started) << started.error();
  auto& m = **started;
  struct Case {
    std::string url;
    json title;  // null: no card
    bool picture;
  };
  const std::vector<Case> cases = {
      {named + "/article", "Rivers", true},
      {named + "/picture-by-address", "Lakes", false},
      {named + "/to-address", nullptr, false},
      {named_other + "/article", nullptr, false},
      {loopback + "/article", nullptr, false},
      {"http://localhost:" + port + "/article", nullptr, false},
      {"http://127.0.0.2:" + port + "/article", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const json card = m.call("link_preview", {{"url", c.url}})["ok"];
    if (c.title.is_null()) {
      EXPECT_EQ(card, nullptr);
      continue;
    }
    ASSERT_TRUE(card.is_object()) << card.dump();
    EXPECT_EQ(card["title"], c.title);
    EXPECT_EQ(card["domain"], std::string(core::kTestSiteName) + ":" + port);
    EXPECT_EQ(card["image"], c.picture ? "data:image/png;base64," + base::base64_encode(png) : "");
  }
  // Every request came by the name; none by the address, however the link led there.
  const auto seen = site.seen();
  std::vector<std::string> targets;
  for (const auto& r : seen) {
    EXPECT_EQ(r.headers.at("host"), std::string(core::kTestSiteName) + ":" + port) << r.target;
    targets.push_back(r.target);
  }
  EXPECT_EQ(targets, (std::vector<std::string>{"/article", "/lead.png", "/picture-by-address", "/to-address"}));
  EXPECT_TRUE(other.seen().empty());
  EXPECT_EQ(m.finish(), 0);
}

}  // namespace
}  // namespace mavo::desktop
