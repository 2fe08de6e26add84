// The market: which origins its links may name, the links held and parsed, and the two
// signatures against a market stand-in on loopback that checks them as the market does.
#include <nlohmann/json.hpp>

#include "../../../mavo-core/tests/net/fakes.h"
#include "../account/account_test_util.h"
#include "../shell/test_support.h"
#include "base/encoding.h"
#include "mavo/core/event_sink.h"
#include "mavo/core/transport/relay_request.h"
#include "mavo/crypto/ed25519.h"
#include "mavo/desktop/commands/account/session.h"
#include "mavo/desktop/commands/services/market.h"
#include "mavo/desktop/window_events.h"
#include "mavo/wire/relay_auth.h"
#include "mavo/wire/services_auth.h"

namespace mavo::desktop {
namespace {

using nlohmann::json;
using ::mavo::test::CannedResponse;
using ::mavo::test::FakeHttpServer;
using ::mavo::test::run;
using ::mavo::test::SeenRequest;
using testing::TempDir;

std::string percent_decoded(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

constexpr std::string_view kOwn = "https://market.mavo.chat";

TEST(MarketOrigins, ParsedNotPrefixMatched) {
  struct Case {
    const char* origin;
    bool known;
  };
  const Case cases[] = {
      {"https://market.mavo.chat", true},
      {"http://localhost:8080", true},
      {"http://localhost:1", true},
      {"http://localhost:65535", true},
      // User-info, paths, queries and fragments, in every place they could hide.
      {"http://user@localhost:8080", false},
      {"http://user:pw@localhost:8080", false},
      {"http://localhost:8080@evil.example", false},
      {"https://market.mavo.chat@evil.example", false},
      {"http://localhost:8080/", false},
      {"http://localhost:8080/path", false},
      {"http://localhost:8080?x=1", false},
      {"http://localhost:8080#x", false},
      {"http://localhost:8080\\evil", false},
      {"https://market.mavo.chat/", false},
      {"https://market.mavo.chat/api", false},
      // Ports that are no number, or none.
      {"http://localhost:", false},
      {"http://localhost", false},
      {"http://localhost:80x", false},
      {"http://localhost:+80", false},
      {"http://localhost:0", false},
      {"http://localhost:65536", false},
      {"http://localhost:0000080", false},
      {"https://market.mavo.chat:443", false},
      // Other schemes, hosts and spellings.
      {"https://localhost:8080", false},
      {"ftp://localhost:8080", false},
      {"HTTP://localhost:8080", false},
      {"http://LOCALHOST:8080", false},
      {"http://localhost.evil.example:8080", false},
      {"http://127.0.0.1:8080", false},
      {"http://market.mavo.chat", false},
      {"HTTPS://market.mavo.chat", false},
      {"https://MARKET.mavo.chat", false},
      {"market.mavo.chat", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_known_market_origin(c.origin, kOwn, true), c.known) << c.origin;
  }
  // Outside development builds, no localhost market at all.
  EXPECT_FALSE(is_known_market_origin("http://localhost:8080", kOwn, false));
  EXPECT_TRUE(is_known_market_origin(kOwn, kOwn, false));
  // An own origin that is no https origin is never trusted.
  EXPECT_FALSE(is_known_market_origin("http://market.mavo.chat", "http://market.mavo.chat", false));
}

TEST(MarketLinks, LoginAndTransferLinksParse) {
  auto login = market_login_parse("  mavo://market-login/v1?s=S1&n=N%2B1&o=http://localhost:9&s=S2 \n");
  ASSERT_TRUE(login) << login.error();
  EXPECT_EQ(*login, json({{"session_id", "S2"}, {"nonce", "N%2B1"}, {"origin", "http://localhost:9"}}));

  const std::string from(64, 'A'), to(64, 'b');
  auto transfer = market_transfer_parse("mavo://market-transfer/v1?role=claim&lot=7+x&name=@@MaVo&from=" + from +
                                        "&to=" + to + "&o=http://localhost:9");
  ASSERT_TRUE(transfer) << transfer.error();
  EXPECT_EQ(*transfer, json({{"role", "claim"}, {"lot", "7+x"}, {"name", "mavo"}, {"from", std::string(64, 'a')},
                             {"to", to}, {"origin", "http://localhost:9"}}));

  const std::string login_text = "это не ссылка входа в Mavo Market", transfer_text = "это не ссылка передачи имени";
  const std::pair<std::string, std::string> refused[] = {
      {"mavo://market-login/?s=1&n=2&o=http://localhost:9", login_text},
      {"mavo://market-login/v1?s=1&n=2&o=http://localhost:9&", login_text},
      {"mavo://market-login/v1?s=1&o=http://localhost:9", login_text},
      {"mavo://market-login/v1?s=1&n=2&o=http://localhost:9/", "неизвестный адрес маркета"},
      {"mavo://market-login/v1?s=1&n=2&o=http://u@localhost:9", "неизвестный адрес маркета"},
      {"mavo://market-transfer/v1?role=Claim&lot=1&name=a&from=" + to + "&to=" + to + "&o=http://localhost:9",
       transfer_text},
      {"mavo://market-transfer/v1?role=claim&lot=1&name=@@&from=" + to + "&to=" + to + "&o=http://localhost:9",
       transfer_text},
      {"mavo://market-transfer/v1?role=claim&lot=1&name=a&from=" + to + "&to=" + to.substr(1) + "&o=http://localhost:9",
       transfer_text},
      {"mavo://market-transfer/v1?role=claim&lot=1&name=a&from=" + to + "&to=" + to + "&o=https://localhost:9",
       "неизвестный адрес маркета"},
  };
  for (const auto& [uri, text] : refused) {
    auto r = uri.starts_with("mavo://market-login") ? market_login_parse(uri) : market_transfer_parse(uri);
    ASSERT_FALSE(r) << uri;
    EXPECT_EQ(r.error(), text) << uri;
  }
}

TEST(MarketLinks, TheLatestLinkIsHeldAnnouncedAndTakenByItsKind) {
  auto shell = std::make_shared<test::FakeShell>();
  shell->windows["main"] = {};
  shell->windows["main"].minimized = true;
  auto sink = std::make_shared<core::RecordingEventSink>();
  App app(shell, sink, 1);
  PendingLogin pending;
  handle_market_deep_link(app, pending, "mavo://other/v1?x=1");
  EXPECT_TRUE(sink->events().empty());
  EXPECT_FALSE(pending.url);
  handle_market_deep_link(app, pending, "mavo://market-login/v1?s=1");
  handle_market_deep_link(app, pending, "mavo://market-login/v1?s=2");
  ASSERT_EQ(sink->named("mavo:market-login").size(), 2u);
  EXPECT_EQ(sink->named("mavo:market-login")[1].payload, "mavo://market-login/v1?s=2");
  EXPECT_TRUE(shell->windows["main"].visible);
  EXPECT_FALSE(shell->windows["main"].minimized);
  EXPECT_TRUE(shell->windows["main"].focused);
  EXPECT_TRUE(sink->named("mavo:winvis").empty());
  EXPECT_EQ(*market_take(pending, "mavo://market-login/"), "mavo://market-login/v1?s=2");
  EXPECT_EQ(*market_take(pending, "mavo://market-login/"), nullptr);

  handle_market_deep_link(app, pending, "mavo://market-transfer/v1?role=claim");
  EXPECT_EQ(sink->named("mavo:market-transfer").size(), 1u);
  EXPECT_EQ(*market_take(pending, "mavo://market-login/"), nullptr);
  EXPECT_EQ(*market_take(pending, "mavo://market-transfer/"), "mavo://market-transfer/v1?role=claim");
}

TEST(MarketLinks, ADeepLinkPayloadIsHandledWholeOrNotAtAll) {
  App app(std::make_shared<test::FakeShell>(), std::make_shared<core::NullEventSink>(), 1);
  std::vector<std::string> handled;
  set_deep_link_handler([&](App&, const std::string& link) { handled.push_back(link); });
  on_deep_link_urls(app, json::array({"mavo://market-login/v1?s=1", 7}));
  on_deep_link_urls(app, json::array({"mavo://market-login/v1?s=1", "no scheme here"}));
  on_deep_link_urls(app, json::array({"mavo://market-login/v1?s=1", "1mavo://x"}));
  on_deep_link_urls(app, json("mavo://market-login/v1?s=1"));
  EXPECT_TRUE(handled.empty());
  on_deep_link_urls(app, json::array({"mavo://market-login/v1?s=1", "mavo://market-transfer/v1?role=claim"}));
  EXPECT_EQ(handled, (std::vector<std::string>{"mavo://market-login/v1?s=1", "mavo://market-transfer/v1?role=claim"}));
  set_deep_link_handler(nullptr);
}

// The market as the site checks it: a login approval must be signed for this origin, the
// session and its nonce; an escrow signature for this origin, the lot and its parties.
class MarketStandIn {
 public:
  struct Lot {
    std::string name, seller, buyer;
  };
  MarketStandIn()
      : server_([this](const SeenRequest& r) { return answer(r); }) {}
  std::string origin() const { return "http://localhost:" + server_.url().substr(server_.url().rfind(':') + 1); }
  void open_session(const std::string& id, const std::string& nonce) {
    std::lock_guard lock(mu_);
    sessions_[id] = nonce;
  }
  void open_lot(const std::string& lot, Lot l) {
    std::lock_guard lock(mu_);
    lots_[lot] = std::move(l);
  }
  void answer_with(int status) { forced_ = status; }
  std::vector<SeenRequest> seen() const { return server_.seen(); }
  std::vector<std::string> approved() const {
    std::lock_guard lock(mu_);
    return approved_;
  }

 private:
  static bool verifies(std::string_view id_hex, std::string_view label, std::initializer_list<std::string_view> fields,
                       const json& body) {
    auto key = base::hex_decode(id_hex);
    if (!key || key->size() != 32 || !body.contains("sig") || !body["sig"].is_string() || !body.contains("ts") ||
        !body["ts"].is_number_unsigned()) {
      return false;
    }
    auto sig = base::base64_decode(body["sig"].get<std::string>());
    if (!sig) return false;
    return crypto::verify_ed25519(*key, wire::signed_message(label, fields, body["ts"].get<uint64_t>()), *sig)
        .has_value();
  }

  CannedResponse answer(const SeenRequest& r) {
    if (forced_) return {forced_, ""};
    auto body = json::parse(r.body, nullptr, false);
    if (r.method != "POST" || !body.is_object()) return {400, ""};
    std::lock_guard lock(mu_);
    const std::string own = origin();
    if (r.target == "/api/market/v1/auth/verify") {
      if (!body.contains("mavo_id") || !body["mavo_id"].is_string() || !body.contains("session_id") ||
          !body["session_id"].is_string() || body.contains("nonce")) {
        return {400, ""};
      }
      auto s = sessions_.find(body["session_id"].get<std::string>());
      if (s == sessions_.end()) return {404, ""};
      const std::string id = body["mavo_id"];
      if (!verifies(id, wire::kMarketWebauthLabel, {own, s->first, s->second}, body)) return {401, ""};
      approved_.push_back(id);
      sessions_.erase(s);
      return {204, ""};
    }
    constexpr std::string_view escrow = "/api/market/v1/escrow/";
    if (r.target.starts_with(escrow)) {
      std::string_view rest = std::string_view(r.target).substr(escrow.size());
      auto slash = rest.rfind('/');
      if (slash == std::string_view::npos) return {404, ""};
      auto lot_name = percent_decoded(rest.substr(0, slash));
      auto leaf = rest.substr(slash + 1);
      auto l = lots_.find(lot_name);
      if (l == lots_.end() || (leaf != "claim-sig" && leaf != "release-sig")) return {404, ""};
      const bool claim = leaf == "claim-sig";
      const auto& lot = l->second;
      if (!verifies(claim ? lot.buyer : lot.seller, claim ? wire::kTransferClaimLabel : wire::kTransferReleaseLabel,
                    {lot.name, lot.seller, lot.buyer, own, lot_name}, body)) {
        return {401, ""};
      }
      approved_.push_back(std::string(leaf) + ":" + lot_name);
      return {201, ""};
    }
    return {404, ""};
  }

  mutable std::mutex mu_;
  std::map<std::string, std::string> sessions_;
  std::map<std::string, Lot> lots_;
  std::vector<std::string> approved_;
  int forced_ = 0;
  FakeHttpServer server_;  // last: it stops before the rest goes
};

class Market : public ::testing::Test {
 protected:
  void SetUp() override {
    services.keyring = std::make_unique<MemoryKeyring>();
    services.device_keys = file_device_key_store(dir.path() / "keys");
    services.folders = DataFolders::fixed(dir.path() / "app");
    services.slot.set("");
    std::vector<std::string> words;
    std::istringstream in{std::string(testing::kPhrase)};
    for (std::string w; in >> w;) words.push_back(w);
    relay.set("http://127.0.0.1:9");
    auto r = run(create_account(services, core, {relay, proxy, transport}, words, "me", "", std::nullopt, true));
    ASSERT_TRUE(r) << r.error();
    id = base::hex_encode(*wire::identity_public_key(core.try_lock().value()->identity));
  }
  TempDir dir;
  AccountServices services;
  core::CoreState core;
  core::RelayState relay;
  core::ProxyState proxy;
  core::TransportState transport;
  std::string id;
  MarketStandIn market;
};

TEST_F(Market, ALoginIsApprovedOnlyForItsOwnOriginAndSession) {
  market.open_session("sess-1", "nonce-1");
  auto ok = run(market_login_approve(core, proxy, "sess-1", "nonce-1", market.origin()));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, nullptr);
  EXPECT_EQ(market.approved(), std::vector<std::string>{id});
  // The nonce travels only inside the signature: a wrong one is a bad signature.
  market.open_session("sess-2", "nonce-2");
  auto wrong = run(market_login_approve(core, proxy, "sess-2", "nonce-x", market.origin()));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "маркет отклонил вход (401 Unauthorized)");
  for (int status : {400, 500}) {
    market.answer_with(status);
    auto r = run(market_login_approve(core, proxy, "sess-2", "nonce-2", market.origin()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "маркет отклонил вход (" + core::status_line(status) + ")");
  }
  market.answer_with(0);
  const size_t asked = market.seen().size();
  // Refused before any account check, and nothing is sent.
  core::CoreState none;
  for (const std::string& o : {market.origin() + "/", "http://me@" + market.origin().substr(7), std::string(kOwn) + "/"}) {
    auto r = run(market_login_approve(none, proxy, "sess-2", "nonce-2", o));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "неизвестный адрес маркета") << o;
  }
  auto no_account = run(market_login_approve(none, proxy, "sess-2", "nonce-2", market.origin()));
  ASSERT_FALSE(no_account);
  EXPECT_EQ(no_account.error(), "нет аккаунта на этом устройстве");
  EXPECT_EQ(market.seen().size(), asked);
}

TEST_F(Market, AnEscrowSignatureHoldsOnlyForItsMarketLotAndSide) {
  const std::string seller(64, 'c');
  market.open_lot("lot/1", {"mavo", seller, id});
  market.open_lot("lot-2", {"mavo", seller, id});
  std::string upper = id;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto ok = run(market_transfer_sign(core, proxy, "claim", "lot/1", "@MaVo", seller, upper, market.origin()));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(market.approved(), std::vector<std::string>{"claim-sig:lot/1"});
  EXPECT_EQ(market.seen().back().target, "/api/market/v1/escrow/lot%2F1/claim-sig");

  // The same body carried to another lot is refused by the market.
  auto client = core::build_http_client(proxy);
  auto carried = core::http_post(market.origin() + "/api/market/v1/escrow/lot-2/claim-sig",
                                 base::to_bytes(market.seen().back().body));
  carried.headers.emplace_back("content-type", "application/json");
  EXPECT_EQ(run(client->send(std::move(carried)))->status, 401);

  struct Case {
    std::string role, name, from, to, text;
  };
  const std::vector<Case> refused = {
      {"release", "mavo", seller, id, "этот аккаунт не сторона сделки"},
      {"claim", "mavo", id, seller, "этот аккаунт не сторона сделки"},
      {"Claim", "mavo", seller, id, "неизвестная роль"},
      {"bogus", "@", seller, id, "некорректные данные передачи"},
      {"claim", "mavo", seller, id.substr(2), "некорректные данные передачи"},
  };
  const size_t asked = market.seen().size();
  for (const auto& c : refused) {
    auto r = run(market_transfer_sign(core, proxy, c.role, "lot-2", c.name, c.from, c.to, market.origin()));
    ASSERT_FALSE(r) << c.role;
    EXPECT_EQ(r.error(), c.text) << c.role;
  }
  auto other = run(market_transfer_sign(core, proxy, "claim", "lot-2", "mavo", seller, id, "https://localhost:1"));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "неизвестный адрес маркета");
  EXPECT_EQ(market.seen().size(), asked);
  market.answer_with(400);
  auto r = run(market_transfer_sign(core, proxy, "claim", "lot-2", "mavo", seller, id, market.origin()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "маркет отклонил передачу (400 Bad Request)");
}

}  // namespace
}  // namespace mavo::desktop
