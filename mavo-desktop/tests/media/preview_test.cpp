// Link previews and GIFs against stand-ins on 127.0.0.1: a web server with real-looking
// pages (and pages that redirect, are too large, slow, or lead to private addresses) and
// a GIF service. Only 127.0.0.1 is let through, and only by the tests' own seam.
#include <condition_variable>

#include <nlohmann/json.hpp>

#include "../../../mavo-core/tests/net/fakes.h"
#include "base/encoding.h"
#include "mavo/core/fetch/guarded_fetch.h"
#include "mavo/core/fetch/link_preview.h"
#include "mavo/desktop/commands/media/media_web.h"

namespace mavo::desktop {
namespace {

using mavo::test::CannedResponse;
using mavo::test::FakeHttpServer;
using mavo::test::run;
using mavo::test::SeenRequest;
using nlohmann::json;
namespace asio = boost::asio;

const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(100, 'p');

constexpr std::string_view kArticle = R"(<!DOCTYPE html>
<html lang="en"><head>
<meta charset="utf-8">
<title>Fallback title | Example News</title>
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="twitter:title" content="Twitter title">
<meta property="og:site_name" content="Example News">
<META PROPERTY="OG:TITLE" CONTENT="  Rivers &amp; Lakes: a &quot;quiet&quot; summer  ">
<meta name="description" content="Plain description">
<meta property="og:description" content="Water levels fell by a third &amp;lt;here&amp;gt;.">
<meta property="og:image" content="/images/lead.png">
<link rel="canonical" href="https://news.example/rivers">
</head><body><h1>Rivers</h1></body></html>)";

class Previews : public ::testing::Test {
 protected:
  void SetUp() override { core::allow_addresses_for_tests({asio::ip::make_address("127.0.0.1")}); }
  void TearDown() override {
    core::allow_addresses_for_tests({});
    core::set_preview_timeout_for_tests(core::kPreviewRequestTimeout);
    {
      std::lock_guard lock(mu);
      released = true;
    }
    cv.notify_all();
  }
  CannedResponse page(const SeenRequest& r) {
    const std::string html = "text/html; charset=utf-8";
    if (r.target == "/article") return {200, std::string(kArticle), {{"Content-Type", html}}};
    if (r.target == "/images/lead.png" || r.target == "/small.png") return {200, kPng, {{"Content-Type", "IMAGE/PNG; x=1"}}};
    if (r.target == "/moved") return {301, "", {{"Location", "/deeper/article"}}};
    if (r.target == "/deeper/article") return {200, std::string(kArticle), {{"Content-Type", html}}};
    if (r.target == "/gone") return {404, "<title>Not here &#39;at all&#39;</title>", {{"Content-Type", html}}};
    if (r.target == "/json") return {200, R"({"title":"x"})", {{"Content-Type", "application/json"}}};
    if (r.target == "/untyped") return {200, "<title>No type</title>"};
    if (r.target == "/plain") return {200, "<title>Plain text</title>", {{"Content-Type", "text/plain"}}};
    if (r.target == "/private") return {302, "", {{"Location", "http://10.0.0.7/"}}};
    if (r.target == "/metadata") return {302, "", {{"Location", "http://169.254.169.254/latest/meta-data/"}}};
    if (r.target == "/loopback-other") return {302, "", {{"Location", "http://127.0.0.2:" + std::to_string(port) + "/article"}}};
    if (r.target == "/private-image")
      return {200, "<meta property=\"og:title\" content=\"T\"><meta property=\"og:image\" content=\"http://192.168.1.1/i.png\">",
              {{"Content-Type", html}}};
    if (r.target == "/huge-title-late")
      return {200, std::string(1024 * 1024, ' ') + "<title>Too far</title>", {{"Content-Type", html}}};
    if (r.target == "/huge-title-early")
      return {200, "<title>Early</title>" + std::string(2 * 1024 * 1024, ' '), {{"Content-Type", html}}};
    if (r.target == "/big-image")
      return {200, "<meta property=\"og:title\" content=\"T\"><meta property=\"og:image\" content=\"/big.png\">",
              {{"Content-Type", html}}};
    if (r.target == "/big.png") return {200, std::string(core::kPreviewImageCap + 1, 'x'), {{"Content-Type", "image/png"}}};
    if (r.target == "/exact.png") return {200, std::string(core::kPreviewImageCap, 'x'), {{"Content-Type", "image/png"}}};
    if (r.target == "/slow") {
      std::unique_lock lock(mu);
      cv.wait_for(lock, std::chrono::seconds(30), [&] { return released; });
      return {200, std::string(kArticle), {{"Content-Type", html}}};
    }
    return {404, "missing"};
  }
  std::optional<json> preview(const std::string& url) {
    core::ProxyState proxy;
    auto r = run(link_preview_cmd(proxy, url));
    EXPECT_TRUE(r) << r.error();
    if (!r || r->is_null()) return std::nullopt;
    return *r;
  }

  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  uint16_t port = 0;
  FakeHttpServer server{[this](const SeenRequest& r) { return page(r); }};
  std::string base = server.url();
};

TEST_F(Previews, CardsFromRealLookingPages) {
  port = server.port();
  auto card = preview(base + "/article");
  ASSERT_TRUE(card);
  EXPECT_EQ((*card)["url"], base + "/article");
  EXPECT_EQ((*card)["title"], "Rivers & Lakes: a \"quiet\" summer");
  EXPECT_EQ((*card)["description"], "Water levels fell by a third <here>.");
  EXPECT_EQ((*card)["image"], "data:image/png;base64," + base::base64_encode(base::to_bytes(kPng)));
  EXPECT_EQ((*card)["domain"], "127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(card->size(), 5u);
  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].headers.at("accept-language"), "en;q=0.9");
  EXPECT_EQ(seen[0].headers.at("user-agent"), "TelegramBot (like TwitterBot)");
  EXPECT_EQ(seen[1].headers.count("accept-language"), 0u);

  // Through a redirect the relative picture still resolves against the link itself.
  card = preview(base + "/moved");
  ASSERT_TRUE(card);
  EXPECT_EQ(server.seen().back().target, "/images/lead.png");
  // An error page with a title is previewed; a JSON answer is not; no type is read as a page.
  EXPECT_EQ((*preview(base + "/gone"))["title"], "Not here 'at all'");
  EXPECT_FALSE(preview(base + "/json"));
  EXPECT_EQ((*preview(base + "/untyped"))["title"], "No type");
  EXPECT_EQ((*preview(base + "/plain"))["title"], "Plain text");
  EXPECT_FALSE(preview(base + "/missing"));  // "missing", no title or description
}

TEST_F(Previews, PrivateAddressesHugeBodiesAndSlowServersAreRefused) {
  port = server.port();
  EXPECT_FALSE(preview(base + "/private"));
  EXPECT_FALSE(preview(base + "/metadata"));
  EXPECT_FALSE(preview(base + "/loopback-other"));
  EXPECT_FALSE(preview("http://[::1]:" + std::to_string(port) + "/article"));
  // The picture is fetched through the same check: the card stays, without it.
  EXPECT_EQ((*preview(base + "/private-image"))["image"], "");
  EXPECT_EQ((*preview(base + "/big-image"))["image"], "");
  ASSERT_TRUE(run(core::preview_fetch_image_base64(base + "/exact.png", std::nullopt)));
  // Only the first MiB of a page is read.
  EXPECT_FALSE(preview(base + "/huge-title-late"));
  EXPECT_EQ((*preview(base + "/huge-title-early"))["title"], "Early");
  // Links the front end should not have sent at all.
  const size_t before = server.seen().size();
  for (const std::string& bad : std::vector<std::string>{" " + base + "/article",
                                                       "HTTP://127.0.0.1:" + std::to_string(port) + "/article",
                                                       "ftp://127.0.0.1/x", "javascript:alert(1)"}) {
    EXPECT_FALSE(preview(bad)) << bad;
  }
  EXPECT_EQ(server.seen().size(), before);
  // A name that resolves to loopback is refused before anything is sent.
  core::allow_addresses_for_tests({});
  EXPECT_FALSE(preview("http://localhost:" + std::to_string(port) + "/article"));
  EXPECT_FALSE(preview(base + "/article"));
  EXPECT_EQ(server.seen().size(), before);
  // A server that does not answer in time: no card.
  core::allow_addresses_for_tests({asio::ip::make_address("127.0.0.1")});
  core::set_preview_timeout_for_tests(std::chrono::milliseconds(300));
  EXPECT_FALSE(preview(base + "/slow"));
}

TEST(PreviewScanner, MetaTagsAttributesAndEntities) {
  auto meta = [](std::string_view page) { return core::read_page_meta(page); };
  // Open Graph wins wherever it stands; property is judged alone when present.
  EXPECT_EQ(meta(R"(<meta name="twitter:title" content="tw"><meta property="og:title" content="og">)").title, "og");
  EXPECT_EQ(meta(R"(<meta property="x" name="og:title" content="no"><title>t</title>)").title, "t");
  EXPECT_EQ(meta(R"(<meta property="OG:Title" content="Caps">)").title, "Caps");
  // ">" inside a quoted value ends the tag early; the next tag is tried.
  EXPECT_EQ(meta(R"(<meta property="og:title" content="a>b"><meta property="og:title" content="second">)").title,
            "second");
  EXPECT_EQ(meta(R"(<meta property='og:title' content='single'>)").title, "single");
  EXPECT_EQ(meta(R"(<meta property=og:title content=bare><title>fallback</title>)").title, "fallback");
  EXPECT_EQ(meta(R"(<meta name="description" content="&amp;lt; &nbsp;&#x27;&apos;&gt; &copy;">)").description,
            "<  ''> &copy;");
  EXPECT_EQ(meta("<TITLE lang=en>  Spaced &amp; trimmed \n</TITLE>").title, "Spaced & trimmed");
  EXPECT_EQ(meta("<title>never closed").title, "");
  EXPECT_EQ(meta(R"(<meta property="og:image" content=" /a.png ">)").image, "/a.png");
  EXPECT_EQ(meta(R"(<meta property="og:title">)").title, "");  // no content: passed over
  // Tags never closed by ">" each run to the end of the page: 30,000 of them (1 MiB) are
  // still read in one pass per pattern, not one per tag.
  std::string hostile;
  while (hostile.size() < core::kPreviewPageCap) hostile += R"(<meta property="og:titlex" name='og:title' content=")";
  hostile += R"(<meta property="og:title" content="last">)";
  EXPECT_EQ(meta(hostile).title, "last");
  EXPECT_EQ(core::preview_domain("https://www.www.example.org/path/x"), "example.org");
  EXPECT_EQ(core::preview_domain("http://user@host:8080/p"), "user@host:8080");
  EXPECT_EQ(core::preview_domain("https://example.org"), "example.org");
}

// The GIF service stand-in: 30 results, their pictures on the same server.
class Gifs : public Previews {
 protected:
  CannedResponse gif(const SeenRequest& r) {
    if (r.target.starts_with("/v1/gifs/search")) {
      json data = json::array();
      for (int i = 0; i < 30; ++i) {
        json e = {{"id", "g" + std::to_string(i)},
                  {"images",
                   {{"fixed_width_small", {{"url", gbase + (i == 2 ? "/page" : "/small/" + std::to_string(i))}}},
                    {"original", {{"url", gbase + "/full/" + std::to_string(i)}, {"width", "480"}, {"height", "+270"}}}}}};
        if (i == 1) e["images"]["original"]["width"] = 480;
        if (i == 3) e["images"].erase("fixed_width_small");
        if (i == 4) e["id"] = 4;
        data.push_back(e);
      }
      return {200, json{{"data", data}}.dump(), {{"Content-Type", "application/json"}}};
    }
    if (r.target.starts_with("/small/") || r.target == "/full/ok.png") return {200, kPng, {{"Content-Type", "image/gif"}}};
    if (r.target == "/full/huge") return {200, std::string(core::kGifFetchCap + 1, 'g'), {{"Content-Type", "image/gif"}}};
    if (r.target == "/page") return {200, "<html></html>", {{"Content-Type", "text/html"}}};
    return {404, ""};
  }
  FakeHttpServer gif_server{[this](const SeenRequest& r) { return gif(r); }};
  std::string gbase = gif_server.url();
  GifState state;
  core::ProxyState proxy;
};

TEST_F(Gifs, SearchAndFetchAgainstTheStandIn) {
  // No key: no request at all.
  EXPECT_EQ(*run(gif_search_cmd(state, proxy, "cats")), json::array());
  state.set({gbase, "k3y"});
  EXPECT_EQ(*run(gif_search_cmd(state, proxy, "  \t")), json::array());
  EXPECT_TRUE(gif_server.seen().empty());

  auto found = run(gif_search_cmd(state, proxy, "happy cat/ü"));
  ASSERT_TRUE(found);
  const auto seen = gif_server.seen();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].target, "/v1/gifs/search?q=happy+cat%2F%C3%BC&api_key=k3y&limit=24&rating=pg-13");
  // 24 looked at; the one with a page for a picture and the one without its picture left out.
  ASSERT_EQ(found->size(), 22u);
  EXPECT_EQ((*found)[0], json({{"id", "g0"},
                               {"preview", "data:image/gif;base64," + base::base64_encode(base::to_bytes(kPng))},
                               {"fullUrl", gbase + "/full/0"},
                               {"width", 480},
                               {"height", 270}}));
  EXPECT_EQ((*found)[1]["width"], 0);  // a number, not the service's text
  EXPECT_EQ((*found)[2]["id"], "");    // entry 4: an id that is no text
  EXPECT_EQ(found->back()["id"], "g23");

  auto bytes = run(gif_fetch_cmd(proxy, gbase + "/full/ok.png"));
  ASSERT_TRUE(bytes);
  EXPECT_EQ(base::base64_decode(bytes->get<std::string>()), base::to_bytes(kPng));
  for (const std::string& bad :
       std::vector<std::string>{gbase + "/page", gbase + "/full/huge", gbase + "/missing", "http://10.1.2.3/a.gif"}) {
    auto r = run(gif_fetch_cmd(proxy, bad));
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), "gif fetch failed");
  }
}

TEST(GifDimensions, OnlyUnsignedDecimalTexts) {
  EXPECT_EQ(core::gif_dimension(json("480")), 480u);
  EXPECT_EQ(core::gif_dimension(json("+7")), 7u);
  EXPECT_EQ(core::gif_dimension(json(480)), 0u);
  for (const char* bad : {"", "+", "++1", "-1", "4294967296", "12px", " 1"}) EXPECT_EQ(core::gif_dimension(json(bad)), 0u) << bad;
  EXPECT_EQ(core::gif_dimension(json("4294967295")), 4294967295u);
}

}  // namespace
}  // namespace mavo::desktop
