// The account's drafts on the relay: every read and write signed by the account (or a
// device it certified) over the body, each signature good once; one draft per chat.
#include <nlohmann/json.hpp>

#include "mavo/crypto/credential.h"
#include "mavo/wire/account_auth.h"
#include "relay_fixture.h"

namespace mavo::relay::test {
namespace {

using nlohmann::json;

// Sender and account are separate arguments, so a test can sign for one and claim the other. The
// result carries neither the account nor the body's hash: the relay has to take those from the
// request itself, which ties the signature to both.
wire::FrameAuth sign_drafts(const crypto::SigningKey& key, std::string_view sender, std::string_view account,
                            std::string_view body, int64_t ts) {
  auto bytes = wire::drafts_signed_bytes(sender, account, crypto::blake3_hash(base::as_bytes(body)),
                                         static_cast<uint64_t>(ts));
  return {std::string(sender), static_cast<uint64_t>(ts), crypto::sign_ed25519(key, bytes)};
}

// The blob is written as a JSON array of byte values. The same bytes as a base64 string are
// refused, as the malformed records below show.
std::string record(std::string_view chat, std::vector<int> blob, int64_t ts) {
  return json{{"chatId", chat}, {"blob", blob}, {"ts", ts}}.dump();
}

class Drafts : public RelayTest {
 protected:
  // An Ed25519 signature is the same for the same key and bytes, so two equal requests at one time
  // would look like a replay. Callers pass a new ts_offset to keep them apart.
  unsigned put(const Account& a, const std::string& body, int64_t ts_offset = 0) {
    auto h = deq_headers(sign_drafts(a.key, a.id, a.id, body, now() + ts_offset));
    return http_call(http_port(), http::verb::put, "/v1/drafts/" + a.id, body, h).status;
  }
  // A read has no body, so its signature covers the hash of an empty one.
  HttpResult pull(const Account& a, int64_t ts_offset = 0) {
    return get("/v1/drafts/" + a.id, deq_headers(sign_drafts(a.key, a.id, a.id, "", now() + ts_offset)));
  }
};

TEST_F(Drafts, OneDraftPerChatNewestKept) {
  auto alice = Account::make();
  EXPECT_EQ(pull(alice).body, "[]");
  EXPECT_EQ(put(alice, record("chat-a", {1, 2, 3}, 10)), 200u);
  EXPECT_EQ(put(alice, record("chat-b", {4}, 5), 1), 200u);
  EXPECT_EQ(put(alice, record("chat-a", {9}, 20), 2), 200u);
  // The ts inside the record decides, not the time of signing: this request is signed last, yet
  // its 15 is behind the kept 20.
  EXPECT_EQ(put(alice, record("chat-a", {7}, 15), 3), 409u);  // older than the one kept: refused
  auto got = pull(alice, 4);
  ASSERT_EQ(got.status, 200u);
  // Arrays compare in order, so chat-a coming first is part of what is checked, while the order of
  // keys within a record is not.
  EXPECT_EQ(json::parse(got.body), json::parse(R"([{"chatId":"chat-a","blob":[9],"ts":20},
                                                     {"chatId":"chat-b","blob":[4],"ts":5}])"));
  // The hex spelling of the account names the same drafts.
  auto hex = get("/v1/drafts/" + alice.hex, deq_headers(sign_drafts(alice.key, alice.id, alice.hex, "", now() + 5)));
  // Here the signature covers the hex spelling, as the route has it, while the sender keeps the
  // usual one. Both chats must come back.
  EXPECT_EQ(json::parse(hex.body).size(), 2u);
  // Another account's drafts are its own.
  auto bob = Account::make();
  EXPECT_EQ(pull(bob).body, "[]");
}

TEST_F(Drafts, UnsignedForgedReplayedAndStaleRequestsAreRefused) {
  auto alice = Account::make(), mallory = Account::make();
  const std::string body = record("chat-a", {1}, 1);
  const std::string route = "/v1/drafts/" + alice.id;
  // Takes headers and body apart, so a signature can be sent with a body it was not made for.
  auto put_with = [&](const Headers& h, const std::string& b) {
    return http_call(http_port(), http::verb::put, route, b, h).status;
  };
  EXPECT_EQ(put_with({}, body), 401u);
  // Mallory's own key, naming herself or naming Alice.
  EXPECT_EQ(put_with(deq_headers(sign_drafts(mallory.key, mallory.id, alice.id, body, now())), body), 401u);
  EXPECT_EQ(put_with(deq_headers(sign_drafts(mallory.key, alice.id, alice.id, body, now())), body), 401u);
  // Alice's signature over another body, or over the read.
  EXPECT_EQ(put_with(deq_headers(sign_drafts(alice.key, alice.id, alice.id, record("chat-a", {2}, 1), now())), body),
            401u);
  // Were this accepted, a signature made for reading could be turned into a write.
  EXPECT_EQ(put_with(deq_headers(sign_drafts(alice.key, alice.id, alice.id, "", now())), body), 401u);
  // A signature of another purpose with the same fields.
  auto deq = alice.sign_dequeue(alice.id, now());
  EXPECT_EQ(put_with(deq_headers(deq), body), 401u);
  // Too old or too far ahead.
  EXPECT_EQ(put_with(deq_headers(sign_drafts(alice.key, alice.id, alice.id, body, now() - 6 * 60 * 1000)), body), 401u);
  // Six minutes, 360,000 ms, lies outside the accepted window on either side.
  EXPECT_EQ(put_with(deq_headers(sign_drafts(alice.key, alice.id, alice.id, body, now() + 6 * 60 * 1000)), body), 401u);
  // Good once.
  auto good = deq_headers(sign_drafts(alice.key, alice.id, alice.id, body, now()));
  EXPECT_EQ(put_with(good, body), 200u);
  // The very same headers and body as the line before, so the earlier use is the sole reason to
  // refuse them.
  EXPECT_EQ(put_with(good, body), 401u);
  // Reads: unsigned, by another account, replayed.
  EXPECT_EQ(get(route).status, 401u);
  EXPECT_EQ(get(route, deq_headers(sign_drafts(mallory.key, mallory.id, alice.id, "", now()))).status, 401u);
  auto read = deq_headers(sign_drafts(alice.key, alice.id, alice.id, "", now() + 1));
  EXPECT_EQ(get(route, read).status, 200u);
  EXPECT_EQ(get(route, read).status, 401u);
  // What got through is what Alice wrote.
  EXPECT_EQ(json::parse(pull(alice, 2).body)[0]["blob"], json::array({1}));
}

TEST_F(Drafts, MalformedRecordsAreRefused) {
  auto alice = Account::make();
  // One byte value more than a draft may hold, in a record that is otherwise well formed.
  const std::string huge = record("c", std::vector<int>(kMaxDraftBlobBytes + 1, 7), 1);
  // Mostly one fault to a record: a missing or empty field, a wrong type, a byte outside 0 to 255,
  // a ts that is a fraction or, at 2^64 - 1, too large for int64_t, a chat id of 300 characters.
  const std::string cases[] = {
      "",
      "[]",
      "not json",
      R"({"blob":[1],"ts":1})",
      R"({"chatId":"","blob":[1],"ts":1})",
      R"({"chatId":"c","blob":[256],"ts":1})",
      R"({"chatId":"c","blob":[-1],"ts":1})",
      R"({"chatId":"c","blob":"AQ==","ts":1})",
      R"({"chatId":"c","blob":[1],"ts":1.5})",
      R"({"chatId":"c","blob":[1],"ts":18446744073709551615})",
      R"({"chatId":"c","blob":[1]})",
      R"({"chatId":7,"blob":[1],"ts":1})",
      "{\"chatId\":\"" + std::string(300, 'x') + "\",\"blob\":[1],\"ts\":1}",
      huge,
  };
  int64_t offset = 0;
  for (const auto& body : cases) {
    // Each body gets its own signing time, so a refusal is never down to a repeated signature.
    const unsigned status = put(alice, body, offset++);
    // Size may be refused with 413 and form with 400, and either will do here. The message shows
    // just the first 80 characters, as the huge record would flood the log.
    EXPECT_TRUE(status == 400u || status == 413u) << body.substr(0, 80) << " -> " << status;
  }
  // After the 14 cases offset is 14, a time no put has used. The empty list shows that no refused
  // record was kept.
  EXPECT_EQ(pull(alice, offset).body, "[]");
}

TEST_F(Drafts, AnAccountKeepsAtMostSoManyChats) {
  auto alice = Account::make();
  for (size_t i = 0; i < kMaxDraftsPerAccount; ++i) {
    ASSERT_EQ(put(alice, record("c" + std::to_string(i), {1}, 1), static_cast<int64_t>(i)), 200u) << i;
  }
  const auto n = static_cast<int64_t>(kMaxDraftsPerAccount);
  // The limit counts chats, so a new one is refused with 429 while the account is full.
  EXPECT_EQ(put(alice, record("one-more", {1}, 1), n), 429u);
  EXPECT_EQ(put(alice, record("c0", {2}, 2), n + 1), 200u);  // a kept chat may still change
}

TEST_F(Drafts, ALinkedDeviceSignsWithItsCertifiedKeyUntilRevoked) {
  auto alice = Account::make(), mallory = Account::make();
  auto device = crypto::ed25519_signing_key(base::random_array<32>());
  auto cert = crypto::sign_device_cert(alice.key, device.public_key());
  // Certifies the same device key, but by Mallory, so the certificate's signer is all that differs
  // from the good one.
  auto stranger_cert = crypto::sign_device_cert(mallory.key, device.public_key());
  // The sender is named as Alice although the device's key signs. The two extra headers give the
  // relay that key and the certificate tying it to her account.
  auto device_headers = [&](const std::string& body, int64_t ts, const crypto::DeviceCertificate& c) {
    Headers h = deq_headers(sign_drafts(device, alice.id, alice.id, body, ts));
    h.emplace_back("x-deq-device", base::base64_encode(device.public_key()));
    h.emplace_back("x-deq-cert", base::base64_encode(c));
    return h;
  };
  const std::string body = record("chat-a", {5}, 1);
  const std::string route = "/v1/drafts/" + alice.id;
  EXPECT_EQ(http_call(http_port(), http::verb::put, route, body, device_headers(body, now(), stranger_cert)).status,
            401u);
  EXPECT_EQ(http_call(http_port(), http::verb::put, route, body, device_headers(body, now(), cert)).status, 200u);
  EXPECT_EQ(get(route, device_headers("", now() + 1, cert)).status, 200u);

  const std::string fpr = wire::device_key_fingerprint(device.public_key());
  // Kept in a variable because the time in the JSON must be the one that was signed; a second call
  // to now() could differ.
  const uint64_t ts = static_cast<uint64_t>(now());
  json revoke = {{"device_fpr", fpr}, {"ts", ts},
                 {"sig", base::base64_encode(crypto::sign_ed25519(alice.key, wire::device_revoke_signed_bytes(alice.id, fpr, ts)))}};
  ASSERT_EQ(post("/v1/devices/" + alice.id + "/revoke", revoke.dump()).status, 200u);
  // The certificate accepted a moment ago no longer helps, even with a fresh signature.
  EXPECT_EQ(get(route, device_headers("", now() + 2, cert)).status, 401u);
  // Revoking the device leaves the account's own key working.
  EXPECT_EQ(pull(alice, 3).status, 200u);
}

}  // namespace
}  // namespace mavo::relay::test
