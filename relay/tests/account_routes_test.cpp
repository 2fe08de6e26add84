// Account deletion and device revocation: the account key's signature, freshness,
// replays from another account, and what survives a restart.
#include <nlohmann/json.hpp>

#include "mavo/core/net/account_auth.h"
#include "relay_fixture.h"

namespace mavo::relay::test {
namespace {

std::string revoke_body(const Account& a, std::string_view fpr, int64_t ts, std::string_view as_id = {}) {
  const std::string id(as_id.empty() ? std::string_view(a.id) : as_id);
  auto sig = crypto::sign_ed25519(a.key, core::device_revoke_signed_bytes(id, fpr, static_cast<uint64_t>(ts)));
  return nlohmann::json{{"device_fpr", fpr}, {"ts", ts}, {"sig", base::base64_encode(sig)}}.dump();
}

Headers delete_headers(const Account& a, int64_t ts) {
  auto sig = crypto::sign_ed25519(a.key, core::account_delete_signed_bytes(a.id, static_cast<uint64_t>(ts)));
  return {{"x-account-ts", std::to_string(ts)}, {"x-account-sig", base::base64_encode(sig)}};
}

TEST_F(RelayTest, RevocationsAreSignedKeptAndListed) {
  auto alice = Account::make(), mallory = Account::make();
  const std::string route = "/v1/devices/" + alice.id + "/revoke";
  const std::string fpr(64, 'f');
  EXPECT_EQ(get("/v1/revoked-devices/" + alice.id).body, R"({"fprs":[]})");
  // Unsigned, signed by someone else, stale, or malformed: refused.
  EXPECT_EQ(post(route, "{}").status, 400);
  EXPECT_EQ(post(route, "not json").status, 400);
  EXPECT_EQ(post(route, revoke_body(mallory, fpr, now(), alice.id)).status, 401);
  EXPECT_EQ(post(route, revoke_body(alice, fpr, now() - 10 * 60 * 1000)).status, 401);
  // Alice's revocation of her own device, replayed against Mallory's account, is refused.
  EXPECT_EQ(post("/v1/devices/" + mallory.id + "/revoke", revoke_body(alice, fpr, now())).status, 401);
  EXPECT_EQ(post(route, revoke_body(alice, fpr, now())).status, 200);
  EXPECT_EQ(post(route, revoke_body(alice, fpr, now())).status, 200);  // twice: one entry
  EXPECT_EQ(post(route, revoke_body(alice, std::string(64, 'e'), now())).status, 200);
  auto list = nlohmann::json::parse(get("/v1/revoked-devices/" + alice.id).body);
  EXPECT_EQ(list["fprs"].size(), 2u);
  EXPECT_EQ(get("/v1/revoked-devices/" + mallory.id).body, R"({"fprs":[]})");
  restart();
  EXPECT_EQ(nlohmann::json::parse(get("/v1/revoked-devices/" + alice.id).body)["fprs"].size(), 2u);
}

TEST_F(RelayTest, AccountDeletionNeedsTheAccountKey) {
  auto alice = Account::make(), mallory = Account::make();
  const std::string route = "/v1/accounts/" + alice.id;
  auto del = [&](const Headers& h) { return http_call(http_port(), http::verb::delete_, route, {}, h).status; };
  EXPECT_EQ(del({}), 401u);
  EXPECT_EQ(del(delete_headers(mallory, now())), 401u);
  EXPECT_EQ(del(delete_headers(alice, now() + 6 * 60 * 1000)), 401u);
  Headers bad = delete_headers(alice, now());
  bad[0].second = std::to_string(now() + 1);  // the time no longer matches the signature
  EXPECT_EQ(del(bad), 401u);
  EXPECT_EQ(del(delete_headers(alice, now())), 200u);
}

}  // namespace
}  // namespace mavo::relay::test
