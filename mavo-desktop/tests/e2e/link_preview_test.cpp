// Link previews in a chat, through the page: the window shows a card (title, description,
// picture) under a link it sent and under one a second instance sent. The pages come from
// a web server on 127.0.0.1 that this build reaches by its reserved test name alone; the
// same server by its address gets no request and the link no card.
#include <gtest/gtest.h>

#include "../../../mavo-core/tests/net/fakes.h"
#include "mavo/core/fetch/guarded_fetch.h"
#include "mavo/tools/test_pictures.h"
#include "messenger_fixture.h"

namespace mavo::desktop::e2e {
namespace {

using mavo::test::CannedResponse;
using mavo::test::FakeHttpServer;
using mavo::test::SeenRequest;

std::string article(const std::string& title, const std::string& description, const std::string& picture) {
  return "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>" + title + " | Example News</title>"
         "<meta property=\"og:title\" content=\"" + title + "\">"
         "<meta property=\"og:description\" content=\"" + description + "\">"
         "<meta property=\"og:image\" content=\"" + picture + "\"></head><body><h1>" + title + "</h1></body></html>";
}

// The message bubble that holds `text`.
std::string bubble(const std::string& side, const std::string& text) {
  return "//div[@role='article' and contains(@class,'" + side + "')][contains(., '" + text + "')]";
}

// The pages' server is up before the window starts, which is told its port.
class LinkPreviews : public Messenger {
 protected:
  void SetUp() override {
    extra_env_.push_back(std::string(core::kTestSitePortVariable) + "=" + std::to_string(site_.port()));
    Messenger::SetUp();
  }
  const std::vector<uint8_t> lead_ = tools::pictures::png(240, 160, {40, 110, 200, 255});
  const std::vector<uint8_t> summit_ = tools::pictures::png(160, 160, {60, 150, 90, 255});
  FakeHttpServer site_{[this](const SeenRequest& r) -> CannedResponse {
    const std::string html = "text/html; charset=utf-8";
    if (r.target == "/rivers")
      return {200, article("Rivers and lakes in a dry summer", "Water levels fell by a third.", "/lead.png"),
              {{"Content-Type", html}}};
    if (r.target == "/summit")
      return {200, article("Above the clouds", "A morning on the summit.", "/summit.png"), {{"Content-Type", html}}};
    if (r.target == "/lead.png") return {200, std::string(lead_.begin(), lead_.end()), {{"Content-Type", "image/png"}}};
    if (r.target == "/summit.png") return {200, std::string(summit_.begin(), summit_.end()), {{"Content-Type", "image/png"}}};
    return {404, ""};
  }};
};

TEST_F(LinkPreviews, LinkPreviewsInAChat) {
  auto& p = page();
  auto& site = site_;
  const std::string host = std::string(core::kTestSiteName) + ":" + std::to_string(site.port());
  const std::string named = "http://" + host;

  Peer peer;
  STEP(peer.start(dir_.path() / "peer", relay_->http_url()));
  for (const char* cmd : {"chat_register", "chat_accept", "chat_send", "link_preview"}) {
    if (!peer.has(cmd)) GTEST_SKIP() << "the program has no command " << cmd << " yet";
  }
  STEP(peer.call("chat_register"));
  auto started = chat_with(peer);
  ASSERT_TRUE(started) << started.error();
  const std::string chat = started->second;

  // The same page by the server's address: refused before any request, so no card.
  const std::string by_address = "Same page by address " + site.url() + "/rivers";
  STEP(p.type(css("[aria-label='Message']"), by_address + keys::kEnter));
  STEP(p.wait_for(xpath(bubble("mine", by_address)), kNetwork));

  // What a card shows: its domain, title and description, and the width of its picture
  // once drawn from a PNG data address (0 before).
  auto shown = [&](const std::string& card) -> nlohmann::json {
    auto r = p.read("(() => { const c = document.evaluate(" + nlohmann::json(card).dump() +
                    ", document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue;"
                    " if (!c) return null;"
                    " const t = (s) => { const e = c.querySelector(s); return e ? e.textContent.trim() : null; };"
                    " const i = c.querySelector('img');"
                    " const w = i && i.complete && i.src.startsWith('data:image/png;base64,') ? i.naturalWidth : 0;"
                    " return [t('.link-card-domain'), t('strong'), t('.link-card-desc'), w]; })()");
    return r ? *r : nlohmann::json(r.error());
  };
  auto card_shows = [&](const std::string& card, const nlohmann::json& expected) -> Result<void> {
    nlohmann::json last;
    auto r = p.wait_until("the card " + expected.dump(), [&] { return (last = shown(card)) == expected; }, kNetwork);
    if (!r) return std::unexpected(r.error() + "; it showed " + last.dump());
    return {};
  };

  // A link the window sends gets its card under the message.
  const std::string mine = "Have you read this? " + named + "/rivers";
  STEP(p.type(css("[aria-label='Message']"), mine + keys::kEnter));
  const std::string my_card = bubble("mine", mine) + "//a[@data-testid='link-preview']";
  STEP(card_shows(my_card, {host, "Rivers and lakes in a dry summer", "Water levels fell by a third.", 240}));
  STEP(peer.wait_chat_event(chat, mine, kNetwork));

  // One the peer sends gets its card in the window too.
  const std::string theirs = "And this one: " + named + "/summit";
  STEP(peer.call("chat_send", {{"chatId", chat}, {"text", theirs}, {"mentions", nlohmann::json::array()}, {"silent", false}}));
  const std::string their_card = bubble("theirs", theirs) + "//a[@data-testid='link-preview']";
  STEP(card_shows(their_card, {host, "Above the clouds", "A morning on the summit.", 160}));
  STEP(shot("link-preview"));

  // The message with the address has no card, and the server was never asked by address.
  auto cards = p.find_all(xpath(bubble("mine", by_address) + "//a[@data-testid='link-preview']"));
  ASSERT_TRUE(cards) << cards.error();
  EXPECT_TRUE(cards->empty());
  for (const auto& r : site.seen()) EXPECT_EQ(r.headers.at("host"), host) << r.target;
}

}  // namespace
}  // namespace mavo::desktop::e2e
