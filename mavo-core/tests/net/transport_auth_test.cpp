#include <gtest/gtest.h>

#include "base/secure.h"
#include "mavo/core/transport/relay_transport.h"
#include "mavo/crypto/blake3.h"
#include "mavo/wire/account_auth.h"
#include "mavo/wire/relay_auth.h"
#include "test_identity.h"

using namespace mavo::core;
namespace wire = mavo::wire;
using mavo::test::test_signer;

TEST(QueueAuthorisation, WhichMailboxesAreSigned) {
  auto me = test_signer(1);
  const std::string A = me.identity();
  const std::string B = test_signer(2).identity();
  struct Case {
    std::string mailbox;
    bool dequeue_signed;
    bool enqueue_signed;
  };
  const Case cases[] = {
      {A + "-welcome", true, false},
      {"grp-1::" + A, true, false},
      {A + "__" + B + "::" + B, false, true},
      {A + "__" + B + "::" + A, true, false},
      {"grp-1::" + B, false, false},
      {"grp-1-joinreq", false, false},
      {"link:abc", false, false},
      {"-welcome", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mailbox);
    EXPECT_EQ(sign_dequeue(me, c.mailbox).has_value(), c.dequeue_signed);
    EXPECT_EQ(sign_enqueue(me, c.mailbox, base::Bytes{1}, 5).has_value(), c.enqueue_signed);
  }
}

TEST(QueueAuthorisation, SignaturesVerifyOverTheirLayouts) {
  auto me = test_signer(3);
  auto pub = me.key().public_key();
  std::string mb = me.identity() + "__x::x";
  base::Bytes payload = {9, 8, 7};
  auto enq = sign_enqueue(me, mb, payload, 1234);
  ASSERT_TRUE(enq);
  EXPECT_EQ(enq->sender, me.identity());
  EXPECT_EQ(enq->ts, 1234);
  auto signed_bytes = wire::enqueue_signed_bytes(me.identity(), mb, mavo::crypto::blake3_hash(payload), 1234);
  EXPECT_TRUE(mavo::crypto::verify_ed25519(pub, signed_bytes, enq->sig));
  // The hash stands in for the payload: another payload does not verify.
  auto other = wire::enqueue_signed_bytes(me.identity(), mb, mavo::crypto::blake3_hash(base::Bytes{1}), 1234);
  EXPECT_FALSE(mavo::crypto::verify_ed25519(pub, other, enq->sig));

  int64_t before = now_ms();
  auto deq = sign_dequeue(me, "grp-1::" + me.identity());
  ASSERT_TRUE(deq);
  EXPECT_GE(deq->ts, before);
  EXPECT_TRUE(mavo::crypto::verify_ed25519(
      pub, wire::dequeue_signed_bytes(me.identity(), "grp-1::" + me.identity(), static_cast<uint64_t>(deq->ts)), deq->sig));
  EXPECT_TRUE(wire::identity_public_key(me.identity()) == pub);
}

TEST(QueueAuthorisation, FrankingCommitIsKeyedOverTheLayout) {
  std::array<uint8_t, 32> key;
  key.fill(0x11);
  auto c = franking_commit(key, "s", "r", "c", base::Bytes{1, 2}, 77);
  EXPECT_EQ(c, mavo::crypto::blake3_keyed_hash(key, wire::franking_input("s", "r", "c", base::Bytes{1, 2}, 77)));
  std::array<uint8_t, 32> other = key;
  other[0] ^= 1;
  EXPECT_NE(c, franking_commit(other, "s", "r", "c", base::Bytes{1, 2}, 77));
}

TEST(ReplyMapping, ExpectBlobAndAck) {
  EXPECT_EQ(*expect_blob(wire::ReplyBlob{{1}}), Blob(base::Bytes{1}));
  EXPECT_EQ(*expect_blob(wire::ReplyBlob{{}}), Blob(base::Bytes{}));
  EXPECT_EQ(*expect_blob(wire::ReplyEmpty{}), Blob());
  EXPECT_EQ(expect_blob(wire::ReplyAck{}).error().message(), "relay transport: expected blob, got ack");
  EXPECT_EQ(expect_blob(wire::ReplyNack{}).error().message(), "relay transport: expected blob, got nack");
  EXPECT_TRUE(expect_ack(wire::ReplyAck{}).has_value());
  EXPECT_EQ(expect_ack(wire::ReplyNack{}).error().message(), "relay transport: relay rejected: queue full, retry later");
  EXPECT_EQ(expect_ack(wire::ReplyBlob{{1, 2}}).error().message(), "relay transport: expected ack, got Blob([1, 2])");
  EXPECT_EQ(expect_ack(wire::ReplyEmpty{}).error().message(), "relay transport: expected ack, got Empty");
  EXPECT_EQ(expect_ack(wire::ReplyEmpty{}).error().kind(), mavo::core::CoreError::Transport);
}

TEST(FrankingData, KeyIsWipedWhenMovedFromOrWiped) {
  const std::array<uint8_t, 32> zero{};
  std::array<uint8_t, 32> key;
  key.fill(0xAB);
  FrankingData f("mb", key, 1);
  FrankingData moved(std::move(f));
  EXPECT_EQ(f.key, zero);
  EXPECT_EQ(moved.key, key);
  FrankingData assigned;
  assigned = std::move(moved);
  EXPECT_EQ(moved.key, zero);
  assigned.wipe();
  EXPECT_EQ(assigned.key, zero);
}

TEST(ExchangeDeadline, WaitPlusFifteenElseTwenty) {
  using std::chrono::seconds;
  EXPECT_EQ(exchange_deadline(wire::DequeueWait{"m", 25, {}}), seconds(40));
  EXPECT_EQ(exchange_deadline(wire::Dequeue{"m", {}}), seconds(20));
  EXPECT_EQ(exchange_deadline(wire::Enqueue{"m", {}, {}}), seconds(20));
}

// A device's mailboxes: read with the device's own certified key, never with the account
// key or another device's; written in a one-to-one chat by the peer and by the account.
TEST(QueueAuthorisation, DeviceMailboxesAreSignedByThatDevice) {
  auto account = test_signer(4);
  const std::string A = account.identity(), B = test_signer(5).identity();
  std::array<uint8_t, 32> seed{};
  seed.fill(6);
  auto device_key = mavo::crypto::ed25519_signing_key(seed);
  std::array<uint8_t, 64> cert{};
  mavo::crypto::Signer device(A, device_key, cert);
  const std::string fpr = wire::device_key_fingerprint(device_key.public_key());
  const std::string mine = wire::device_address(A, fpr), other = wire::device_address(A, std::string(64, 'a'));
  mavo::crypto::Signer primary = account;
  primary.set_device(device_key, cert);

  EXPECT_EQ(wire::split_address(mine)->account, A);
  EXPECT_EQ(wire::split_address(mine)->device, fpr);
  EXPECT_EQ(wire::split_address(A)->device, std::nullopt);
  for (const char* bad : {"A~", "A~abc", "A~0000000000000000000000000000000000000000000000000000000000000000X"})
    EXPECT_FALSE(wire::split_address(bad).has_value()) << bad;
  EXPECT_EQ(wire::mailbox_peer(A + "__" + B + "::" + mine), B);
  EXPECT_EQ(wire::mailbox_peer(B + "__" + A + "::" + mine), B);
  EXPECT_EQ(wire::device_mailbox_account(A + "__" + B + "::" + mine), A);
  EXPECT_EQ(wire::device_mailbox_account("grp-1::" + mine), std::nullopt);
  EXPECT_EQ(wire::device_mailbox_account(A + "__" + B + "::" + A), std::nullopt);

  struct Case {
    const mavo::crypto::Signer* who;
    std::string mailbox;
    bool dequeue_signed;
    bool by_device;
  };
  const Case cases[] = {
      {&device, mine + "-welcome", true, true},
      {&device, "grp-1::" + mine, true, true},
      {&device, "grp-1::" + other, false, false},
      {&device, "grp-1::" + A, true, true},
      {&account, "grp-1::" + mine, false, false},  // the account key alone proves no device
      {&primary, "grp-1::" + mine, true, true},    // the first device signs with its own key
      {&primary, "grp-1::" + A, true, false},
      {&primary, "grp-1::" + other, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mailbox);
    auto deq = sign_dequeue(*c.who, c.mailbox);
    ASSERT_EQ(deq.has_value(), c.dequeue_signed);
    if (deq) {
      EXPECT_EQ(deq->device.has_value(), c.by_device);
    }
  }
  // The account's own devices write into its device mailbox of a one-to-one chat.
  EXPECT_TRUE(sign_enqueue(account, A + "__" + B + "::" + mine, base::Bytes{1}, 5).has_value());
  EXPECT_TRUE(sign_enqueue(test_signer(5), A + "__" + B + "::" + mine, base::Bytes{1}, 5).has_value());
  EXPECT_FALSE(sign_enqueue(test_signer(7), A + "__" + B + "::" + mine, base::Bytes{1}, 5).has_value());
}
