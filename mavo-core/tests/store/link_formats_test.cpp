#include <gtest/gtest.h>

#include "base/encoding.h"
#include "mavo/core/engine/client.h"
#include "mavo/core/link.h"
#include "mavo/crypto/blake3.h"
#include "mavo/crypto/credential.h"
#include "mavo/crypto/secretbox.h"

namespace mavo::core {
namespace {

const std::string kK(64, 'a'), kD(64, 'b');

std::string link_error(std::string_view uri) {
  auto r = parse_link_uri(uri);
  EXPECT_FALSE(r) << uri;
  return r ? "" : r.error().message();
}

TEST(LinkUri, WrittenAddressParsesBack) {
  const std::string session = base::hex_encode(base::random_bytes(16));
  const auto k = base::random_array<32>();
  const auto d = base::random_bytes(32);
  const std::string uri = format_link_uri(session, k, d);
  EXPECT_EQ(uri.size(), 183u);
  auto parsed = parse_link_uri(uri);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->session, session);
  EXPECT_EQ(parsed->recipient_key, k);
  EXPECT_EQ(parsed->device_key, d);
}

TEST(LinkUri, LenientWhereItMayBe) {
  auto p = parse_link_uri("mavo://link/v1?d=" + kD + "&x=1&s=one&k=" + std::string(64, 'A') + "&s=two");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->session, "two");
  EXPECT_EQ(p->recipient_key[0], 0xAA);
  auto empty = parse_link_uri("mavo://link/v1?s=&k=" + kK + "&d=");
  ASSERT_TRUE(empty);
  EXPECT_EQ(link_mailbox(empty->session, empty->device_key), "link:::");
  EXPECT_TRUE(empty->device_key.empty());
  EXPECT_EQ(parse_link_uri("mavo://link/v1?s=a=b&k=" + kK + "&d=" + kD)->session, "a=b");
}

TEST(LinkUri, Refusals) {
  const std::string tail = "s=x&k=" + kK + "&d=" + kD;
  struct Case {
    std::string uri, message;
  } cases[] = {
      {"mavo://link/v1", "not a mavo link URI"},
      {"MAVO://link/v1?" + tail, "not a mavo link URI"},
      {" mavo://link/v1?" + tail, "not a mavo link URI"},
      {"mavo://link/v1?" + tail + "&", "malformed query"},
      {"mavo://link/v1?s=x&&k=" + kK + "&d=" + kD, "malformed query"},
      {"mavo://link/v1?", "malformed query"},
      {"mavo://link/v1?S=x&ss=y&k=" + kK + "&d=" + kD, "missing session"},
      {"mavo://link/v1?s=x&d=" + kD, "missing recipient key"},
      {"mavo://link/v1?s=x&k=" + std::string(63, 'a') + "&d=" + kD, "bad recipient key"},
      {"mavo://link/v1?s=x&k=" + std::string(62, 'a') + "&d=" + kD, "recipient key length"},
      {"mavo://link/v1?s=x&k=" + std::string(66, 'a') + "&d=" + kD, "recipient key length"},
      {"mavo://link/v1?s=x&k=" + kK, "missing device key"},
      {"mavo://link/v1?s=x&k=" + kK + "&d=zz", "bad device key"},
  };
  for (const auto& c : cases) EXPECT_EQ(link_error(c.uri), "device linking: " + c.message) << c.uri;
}

TEST(DeviceFingerprint, HashOfLabelAndKey) {
  base::Bytes key(32, 7);
  const std::string fpr = device_fingerprint(key);
  EXPECT_EQ(fpr.size(), 64u);
  EXPECT_EQ(fpr, base::hex_encode(crypto::blake3_hash(base::concat(base::as_bytes("mavo/device-fpr/v1"), key))));
  key[31] ^= 1;
  EXPECT_NE(device_fingerprint(key), fpr);
}

MessageRow full_row() {
  MessageRow m;
  m.chat_id = "a__b";
  m.msg_id = "m1";
  m.sender = "MAVO-x";
  m.body = "привет";
  m.ts = -5;
  m.edited = true;
  m.deleted = true;
  m.reactions = R"({"👍":["x"]})";
  m.fwd = "someone";
  m.attachment = "att";
  m.reply = R"({"to":"m0"})";
  m.expires_at = 1'700'000'000'000;
  m.poll = "{}";
  m.file = "{\"name\":\"f\"}";
  m.album = "alb";
  m.mentions = "[]";
  m.view_once = true;
  return m;
}

TEST(LinkPayload, RoundTripsEveryField) {
  LinkPayload p;
  p.account_key = base::random_array<32>();
  p.certificate = base::random_bytes(64);
  p.display_name = "Анна";
  p.messages = {full_row(), MessageRow{}};
  p.settings = {{"app:bio", base::to_bytes("hi")}, {"avatar", base::Bytes{0xff, 0x00}}};
  auto d = decode_sync_payload(encode_sync_payload(p));
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->account_key, p.account_key);
  EXPECT_EQ(d->certificate, p.certificate);
  EXPECT_EQ(d->display_name, p.display_name);
  EXPECT_EQ(d->messages, p.messages);
  EXPECT_EQ(d->settings, p.settings);
  EXPECT_EQ(d->extra, std::nullopt);
}

TEST(LinkPayload, SizesAndOptionalTail) {
  LinkPayload p;
  p.certificate = base::Bytes(64);
  p.display_name = "Bob";
  const auto bytes = encode_sync_payload(p);
  EXPECT_EQ(bytes.size(), 32u + 8 + 64 + 8 + 3 + 8 + 1 + 8);
  // Ending right after the messages: no extra, no settings.
  auto cut = decode_sync_payload(base::BytesView(bytes).first(32 + 8 + 64 + 8 + 3 + 8));
  ASSERT_TRUE(cut);
  EXPECT_TRUE(cut->settings.empty());
  // A presence byte of 2 reads as present; trailing bytes are ignored.
  base::Bytes tweaked(bytes.begin(), bytes.begin() + 32 + 8 + 64 + 8 + 3 + 8);
  base::append(tweaked, base::Bytes{2, 0, 0, 0, 0, 0, 0, 0, 1, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0xEE});
  auto t = decode_sync_payload(tweaked);
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->extra, (base::Bytes{9}));
}

TEST(LinkPayload, HostileInputFailsCleanly) {
  LinkPayload p;
  p.certificate = base::Bytes(64);
  p.display_name = "x";
  p.messages = {full_row()};
  const auto good = encode_sync_payload(p);
  auto with = [&](size_t at, base::Bytes replacement) {
    base::Bytes b = good;
    std::copy(replacement.begin(), replacement.end(), b.begin() + static_cast<long>(at));
    return b;
  };
  struct Case {
    base::Bytes bytes;
    std::string message;
  } cases[] = {
      {base::Bytes(31), "payload too short"},
      {base::Bytes(32), "truncated length"},
      {with(32, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}), "field length overflow"},
      {with(32, {0, 0, 0, 0, 0, 0, 1, 0}), "truncated field"},
      {with(32 + 8 + 64 + 8, {0xC3}), "name utf8"},
      // A message count far beyond what follows.
      {with(32 + 8 + 64 + 8 + 1, {0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}), "truncated length"},
      {base::Bytes(good.begin(), good.begin() + 32 + 8 + 64 + 8 + 1 + 8 + 8 + 4 + 8 + 2 + 8 + 6 + 8 + 12 + 3),
       "i64 truncated"},
  };
  for (const auto& c : cases) {
    auto r = decode_sync_payload(c.bytes);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message(), "device linking: " + c.message);
  }
}

TEST(LinkPayload, SealedForTheAddressOpensWithItsKey) {
  crypto::X25519KeyPair recipient;
  recipient.secret = base::random_array<32>();
  recipient.public_key = crypto::x25519_public_key(recipient.secret);
  const auto device_key = base::random_bytes(32);
  const auto account = crypto::ed25519_signing_key(base::random_array<32>());
  const std::string uri = format_link_uri("sess", recipient.public_key, device_key);
  auto sealed = seal_provisioning(uri, account, "Me", {full_row()}, {{"app:x", base::to_bytes("1")}});
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->first, "link:sess::" + base::hex_encode(device_key));
  auto plain = crypto::open_provisioning(recipient, sealed->second);
  ASSERT_TRUE(plain);
  auto payload = decode_sync_payload(*plain);
  ASSERT_TRUE(payload);
  EXPECT_EQ(sealed->second.size(), plain->size() + 60);
  EXPECT_EQ(payload->account_key, account.public_key());
  EXPECT_TRUE(crypto::verify_device_cert(payload->account_key, device_key, payload->certificate));
  EXPECT_EQ(seal_provisioning("mavo://x", account, "", {}, {}).error().message(),
            "device linking: not a mavo link URI");
}

}  // namespace
}  // namespace mavo::core
