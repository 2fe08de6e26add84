// A signed request is good once: its signature is remembered until it is stale anyway,
// over every transport and across a restart. The wake-up long poll is signed too.
#include "quic_test_client.h"
#include "relay_fixture.h"

namespace mavo::relay::test {
namespace {

const wire::RelayReply kAck = wire::ReplyAck{};
const wire::RelayReply kNack = wire::ReplyNack{};
const wire::RelayReply kEmpty = wire::ReplyEmpty{};
wire::RelayReply blob(std::string_view s) { return wire::ReplyBlob{base::to_bytes(s)}; }

TEST_F(RelayTest, ASignedHttpRequestIsTakenOnce) {
  auto alice = Account::make();
  auto bob = Account::make();
  std::string mailbox = alice.id + "__" + bob.id + "::" + bob.id;
  std::string route = "/v1/queue/" + mailbox;
  auto enq = enq_headers(alice.sign_enqueue(mailbox, base::as_bytes(std::string("m")), now()));
  EXPECT_EQ(post(route, "m", enq).status, 200);
  EXPECT_EQ(post(route, "m", enq).status, 401);  // the same enqueue again stores nothing
  EXPECT_EQ(post(route, "n", enq_headers(alice.sign_enqueue(mailbox, base::as_bytes(std::string("n")), now()))).status,
            200);

  auto deq = deq_headers(bob.sign_dequeue(mailbox, now()));
  EXPECT_EQ(get(route, deq).body, "m");
  EXPECT_EQ(get(route, deq).status, 401);  // replayed headers take nothing
  EXPECT_EQ(get(route + "?wait=1", deq).status, 401);
  EXPECT_EQ(get(route, deq_headers(bob.sign_dequeue(mailbox, now() + 1))).body, "n");
  EXPECT_EQ(get(route, deq_headers(bob.sign_dequeue(mailbox, now() + 2))).status, 204);
}

TEST_F(RelayTest, SignedFramesAreTakenOnceOverTcpAndQuic) {
  auto bob = Account::make();
  auto quic = QuicTestClient::connect(quic_port(), server->cert_der());
  ASSERT_TRUE(quic.has_value()) << quic.error();
  auto over_quic = [&](const wire::RelayRequest& req) {
    auto bytes = (*quic)->exchange(wire::encode_request(req));
    auto reply = wire::decode_reply(bytes ? *bytes : base::Bytes{});
    return reply ? *reply : kNack;
  };
  std::string mailbox = "grp-1::" + bob.id;
  for (auto i = 0; i < 3; ++i) post("/v1/queue/" + mailbox, "b" + std::to_string(i));
  wire::RelayRequest once = wire::Dequeue{mailbox, bob.sign_dequeue(mailbox, now())};
  EXPECT_EQ(frames_request(frames_port(), once), blob("b0"));
  EXPECT_EQ(frames_request(frames_port(), once), kNack);
  EXPECT_EQ(over_quic(once), kNack);  // spent whichever way it came first
  wire::RelayRequest quic_once = wire::DequeueWait{mailbox, 0, bob.sign_dequeue(mailbox, now() + 1)};
  EXPECT_EQ(over_quic(quic_once), blob("b1"));
  EXPECT_EQ(over_quic(quic_once), kNack);
  EXPECT_EQ(frames_request(frames_port(), quic_once), kNack);
  // What the refused replays left is still there for a fresh signature.
  EXPECT_EQ(frames_request(frames_port(), wire::Dequeue{mailbox, bob.sign_dequeue(mailbox, now() + 2)}), blob("b2"));
  EXPECT_EQ(frames_request(frames_port(), wire::Dequeue{mailbox, bob.sign_dequeue(mailbox, now() + 3)}), kEmpty);
}

TEST_F(RelayTest, ASpentSignatureStaysSpentAcrossARestart) {
  auto bob = Account::make();
  std::string route = "/v1/queue/" + bob.id + "-welcome";
  post(route, "one");
  post(route, "two");
  auto deq = deq_headers(bob.sign_dequeue(bob.id + "-welcome", now()));
  EXPECT_EQ(get(route, deq).body, "one");
  restart();
  EXPECT_EQ(get(route, deq).status, 401);
  // Once stale it is refused as stale, and the record of it may go.
  clock.advance(kClockWindowMs + 1);
  EXPECT_EQ(get(route, deq).status, 401);
  EXPECT_EQ(get(route, deq_headers(bob.sign_dequeue(bob.id + "-welcome", now()))).body, "two");
}

TEST_F(RelayTest, OnlyTheOwnerMayHoldItsWakeUp) {
  auto bob = Account::make();
  auto eve = Account::make();
  std::string route = "/v1/updates/" + bob.id + "?wait=0";
  post("/v1/queue/grp-1::" + bob.id, "x");  // a wake-up is pending for bob
  auto forged = bob.sign_updates(bob.id, now());
  forged.sig[3] ^= 1;
  auto as_dequeue = bob.sign_dequeue(bob.id, now());  // the other label
  struct Case {
    const char* what;
    Headers headers;
  } refused[] = {
      {"unsigned", {}},
      {"forged", deq_headers(forged)},
      {"other signer", deq_headers(eve.sign_updates(bob.id, now()))},
      {"other signer claiming bob", deq_headers({bob.id, static_cast<uint64_t>(now()), eve.sign_updates(bob.id, now()).sig})},
      {"signed for another identity", deq_headers(bob.sign_updates(eve.id, now()))},
      {"dequeue label", deq_headers(as_dequeue)},
      {"stale", deq_headers(bob.sign_updates(bob.id, now() - kClockWindowMs - 1))},
  };
  for (const auto& c : refused) EXPECT_EQ(get(route, c.headers).status, 401) << c.what;
  // None of them took bob's wake-up; his own signed poll does, once.
  auto good = deq_headers(bob.sign_updates(bob.id, now()));
  EXPECT_EQ(get(route, good).status, 200);
  EXPECT_EQ(get(route, good).status, 401);
  EXPECT_EQ(get(route, deq_headers(bob.sign_updates(bob.id, now() + 1))).status, 204);
  // An identity that names no key can never be signed for.
  EXPECT_EQ(get("/v1/updates/nobody?wait=0", deq_headers(bob.sign_updates("nobody", now()))).status, 401);
}

TEST(RelayStore, RemembersEachSignatureUntilItIsStale) {
  TempDir dir;
  auto store = std::move(*Store::open(dir.path / "relay.db"));
  base::Bytes sig(64, 7);
  EXPECT_TRUE(*store->remember_signature(sig, 1000, 0));
  EXPECT_FALSE(*store->remember_signature(sig, 1000, 0));
  // Records past their time are dropped now and then; a stale signature is refused
  // before it gets here, so forgetting it is safe.
  for (int i = 0; i < 300; ++i) {
    base::Bytes other(64, 0);
    other[0] = static_cast<uint8_t>(i);
    other[1] = static_cast<uint8_t>(i >> 8);
    ASSERT_TRUE(store->remember_signature(other, 5000, 2000).has_value());
  }
  EXPECT_TRUE(*store->remember_signature(sig, 9000, 2000));
}

}  // namespace
}  // namespace mavo::relay::test
