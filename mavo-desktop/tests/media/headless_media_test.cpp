// The media commands through `Mavo --headless`: they are in the table with their
// arguments, and the shipped program lets no test address through: a page on 127.0.0.1,
// served by a stand-in that would answer, is never asked, whatever the environment says.
// A build with tests reaches its own site on 127.0.0.1 by its reserved name, and by no
// other way.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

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
  EXPECT_EQ(m.call("gif_enabled")["ok"], false);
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

// The GIF service's key: MAVO_GIF_KEY gives one for the run, "gif_set_key" sets the
// account's (an empty one goes back to the run's), "gif_enabled" tells the page whether there
// is one. A test build asks its stand-in service on the test site; the key goes only into
// the search request.
TEST(HeadlessMedia, TheGifKeyTurnsTheSearchOnAndIsNeverWrittenDown) {
  testing::TempDir dir;
  const auto png = mavo::tools::pictures::png(8, 8);
  std::string named;
  mavo::test::FakeHttpServer service([&](const mavo::test::SeenRequest& r) -> mavo::test::CannedResponse {
    if (r.target.starts_with("/v1/gifs/search?")) {
      const json entry = {{"id", "g1"},
                          {"images",
                           {{"fixed_width_small", {{"url", named + "/small.png"}}},
                            {"original", {{"url", named + "/full.gif"}, {"width", "48"}, {"height", "32"}}}}}};
      return {200, json{{"data", json::array({entry})}}.dump(), {{"Content-Type", "application/json"}}};
    }
    if (r.target == "/small.png") return {200, std::string(png.begin(), png.end()), {{"Content-Type", "image/png"}}};
    return {404, ""};
  });
  named = "http://" + std::string(core::kTestSiteName) + ":" + std::to_string(service.port());
  const std::string env_key = "env-gif-key-5e1f";
  const std::string own_key = "own-gif-key-a93c";
  HeadlessProcess::Options o;
  o.data_home = dir.path() / "home";
  o.env = {{core::kTestSitePortVariable, std::to_string(service.port())}, {"MAVO_GIF_KEY", env_key}};
  auto started = HeadlessProcess::start(o);
  ASSERT_TRUE(started) << started.error();
  auto& m = **started;
  auto searches = [&] {
    std::vector<std::string> out;
    for (const auto& r : service.seen())
      if (r.target.starts_with("/v1/gifs/search?")) out.push_back(r.target);
    return out;
  };
  const json found = json::array({{{"id", "g1"},
                                   {"preview", "data:image/png;base64," + base::base64_encode(png)},
                                   {"fullUrl", named + "/full.gif"},
                                   {"width", 48},
                                   {"height", 32}}});

  EXPECT_EQ(m.call("gif_enabled")["ok"], true);
  EXPECT_EQ(m.call("gif_search", {{"query", "cats"}})["ok"], found);

  // The account's own key, trimmed as pasted, replaces it.
  EXPECT_EQ(m.call("gif_set_key", {{"key", "  " + own_key + "\n"}})["ok"], nullptr);
  EXPECT_EQ(m.call("gif_enabled")["ok"], true);
  EXPECT_EQ(m.call("gif_search", {{"query", "dogs"}})["ok"], found);
  // Removed (blank counts as none), the run's key is back.
  EXPECT_EQ(m.call("gif_set_key", {{"key", " "}})["ok"], nullptr);
  EXPECT_EQ(m.call("gif_enabled")["ok"], true);
  EXPECT_EQ(m.call("gif_search", {{"query", "owls"}})["ok"], found);
  const std::string rest = "&limit=24&rating=pg-13";
  EXPECT_EQ(searches(), (std::vector<std::string>{"/v1/gifs/search?q=cats&api_key=" + env_key + rest,
                                                  "/v1/gifs/search?q=dogs&api_key=" + own_key + rest,
                                                  "/v1/gifs/search?q=owls&api_key=" + env_key + rest}));
  EXPECT_TRUE(m.call("gif_set_key", json::object()).contains("error"));
  EXPECT_EQ(m.finish(), 0);

  // Neither key is in any file the run left, its log included.
  for (const auto& f : std::filesystem::recursive_directory_iterator(o.data_home)) {
    if (!f.is_regular_file()) continue;
    std::ifstream in(f.path(), std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find(env_key), std::string::npos) << f.path();
    EXPECT_EQ(text.find(own_key), std::string::npos) << f.path();
  }
}

}  // namespace
}  // namespace mavo::desktop
