// Account deletion and device revocation: the account key's signature, freshness,
// replays from another account, and what survives a restart.
#include <nlohmann/json.hpp>

#include "base/endian.h"
#include "mavo/crypto/credential.h"
#include "mavo/wire/account_auth.h"
#include "relay_fixture.h"

namespace mavo::relay::test {
namespace {

std::string revoke_body(const Account& a, std::string_view fpr, int64_t ts, std::string_view as_id = {}) {
  const std::string id(as_id.empty() ? std::string_view(a.id) : as_id);
  auto sig = crypto::sign_ed25519(a.key, wire::device_revoke_signed_bytes(id, fpr, static_cast<uint64_t>(ts)));
  return nlohmann::json{{"device_fpr", fpr}, {"ts", ts}, {"sig", base::base64_encode(sig)}}.dump();
}

Headers delete_headers(const Account& a, int64_t ts) {
  auto sig = crypto::sign_ed25519(a.key, wire::account_delete_signed_bytes(a.id, static_cast<uint64_t>(ts)));
  return {{"x-account-ts", std::to_string(ts)}, {"x-account-sig", base::base64_encode(sig)}};
}

TEST_F(RelayTest, RevocationsAreSignedKeptAndListed) {
  auto alice = Account::make(), mallory = Account::make();
  const std::string route = "/v1/devices/" + alice.id + "/revoke";
  const std::string fpr(64, 'f');
  EXPECT_EQ(get("/v1/revoked-devices/" + alice.id).body, R"({"entries":[],"fprs":[]})");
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
  EXPECT_EQ(get("/v1/revoked-devices/" + mallory.id).body, R"({"entries":[],"fprs":[]})");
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

// A linked device holds no account key: it signs with its own key and sends the
// account's certificate over that key beside the signature.
struct LinkedDevice {
  crypto::SigningKey key = crypto::ed25519_signing_key(base::random_array<32>());
  crypto::DeviceCertificate cert;
  explicit LinkedDevice(const Account& a) : cert(crypto::sign_device_cert(a.key, key.public_key())) {}

  wire::FrameAuth sign_dequeue(const Account& a, std::string_view mailbox, int64_t ts) const {
    auto sig = crypto::sign_ed25519(key, wire::dequeue_signed_bytes(a.id, mailbox, static_cast<uint64_t>(ts)));
    return {a.id, static_cast<uint64_t>(ts), sig, base::Bytes(key.public_key().begin(), key.public_key().end()),
            base::Bytes(cert.begin(), cert.end())};
  }
};

Headers with_device(const wire::FrameAuth& a) {
  Headers h = deq_headers(a);
  h.emplace_back("x-deq-device", base::base64_encode(a.device_key));
  h.emplace_back("x-deq-cert", base::base64_encode(a.device_cert));
  return h;
}

TEST_F(RelayTest, LinkedDeviceReadsOwnMailboxesUntilRevoked) {
  auto alice = Account::make(), mallory = Account::make();
  LinkedDevice phone(alice);
  const std::string mailbox = alice.id + "-welcome";
  ASSERT_EQ(post("/v1/queue/" + mailbox, "w1").status, 200);
  ASSERT_EQ(post("/v1/queue/" + mailbox, "w2").status, 200);

  // Refused: unsigned, a certificate from another account, a certificate over another key,
  // a device proof that does not decode.
  EXPECT_EQ(get("/v1/queue/" + mailbox).status, 401);
  LinkedDevice stranger(mallory);
  auto forged = stranger.sign_dequeue(alice, mailbox, now());
  EXPECT_EQ(get("/v1/queue/" + mailbox, with_device(forged)).status, 401);
  auto swapped = phone.sign_dequeue(alice, mailbox, now());
  swapped.device_cert = base::Bytes(stranger.cert.begin(), stranger.cert.end());
  EXPECT_EQ(get("/v1/queue/" + mailbox, with_device(swapped)).status, 401);
  Headers garbled = with_device(phone.sign_dequeue(alice, mailbox, now()));
  garbled.back().second = "%%%";
  EXPECT_EQ(get("/v1/queue/" + mailbox, garbled).status, 401);

  // Accepted over HTTP and over frames.
  auto http = get("/v1/queue/" + mailbox, with_device(phone.sign_dequeue(alice, mailbox, now())));
  EXPECT_EQ(http.status, 200);
  EXPECT_EQ(http.body, "w1");
  auto framed = frames_request(frames_port(), wire::Dequeue{mailbox, phone.sign_dequeue(alice, mailbox, now() + 1)});
  EXPECT_EQ(framed, wire::RelayReply(wire::ReplyBlob{base::to_bytes("w2")}));

  // Revoked: refused on both paths; the account key itself still reads.
  const std::string fpr = wire::device_key_fingerprint(phone.key.public_key());
  ASSERT_EQ(post("/v1/devices/" + alice.id + "/revoke", revoke_body(alice, fpr, now())).status, 200);
  ASSERT_EQ(post("/v1/queue/" + mailbox, "w3").status, 200);
  EXPECT_EQ(get("/v1/queue/" + mailbox, with_device(phone.sign_dequeue(alice, mailbox, now()))).status, 401);
  EXPECT_EQ(frames_request(frames_port(), wire::Dequeue{mailbox, phone.sign_dequeue(alice, mailbox, now())}),
            wire::RelayReply(wire::ReplyNack{}));
  EXPECT_EQ(get("/v1/queue/" + mailbox, deq_headers(alice.sign_dequeue(mailbox, now()))).body, "w3");
}

TEST(DeviceProofFrames, RoundTripAndPlainFramesUnchanged) {
  wire::FrameAuth plain{"MAVO-A", 7, base::Bytes(64, 1)};
  wire::FrameAuth device{"MAVO-A", 7, base::Bytes(64, 1), base::Bytes(32, 2), base::Bytes(64, 3)};
  for (const auto& auth : {plain, device}) {
    wire::RelayRequest req = wire::DequeueWait{"box", 5, auth};
    auto back = wire::decode_request(wire::encode_request(req));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, req);
  }
  const auto a = wire::encode_request(wire::Dequeue{"box", plain});
  const auto b = wire::encode_request(wire::Dequeue{"box", device});
  EXPECT_EQ(b.size(), a.size() + 4 + 32 + 4 + 64);
  EXPECT_TRUE(std::equal(a.begin(), a.end(), b.begin()));
  // A device key without its certificate is a truncated frame.
  auto cut = b;
  cut.resize(a.size() + 4 + 32);
  EXPECT_FALSE(wire::decode_request(cut));
  // A proof with an empty or wrong-sized key or certificate is refused, so no frame has
  // two spellings (empty fields would otherwise read back as a plain frame).
  auto with_fields = [&](size_t key, size_t cert) {
    auto f = a;
    base::Writer w;
    w.u32_be(static_cast<uint32_t>(key)).bytes(base::Bytes(key, 2));
    w.u32_be(static_cast<uint32_t>(cert)).bytes(base::Bytes(cert, 3));
    auto tail = w.take();
    f.insert(f.end(), tail.begin(), tail.end());
    return f;
  };
  EXPECT_TRUE(wire::decode_request(with_fields(32, 64)));
  for (auto [key, cert] : {std::pair<size_t, size_t>{0, 0}, {0, 64}, {32, 0}, {31, 64}, {32, 65}})
    EXPECT_FALSE(wire::decode_request(with_fields(key, cert))) << key << " " << cert;
}

}  // namespace
}  // namespace mavo::relay::test
