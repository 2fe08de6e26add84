// QUIC: one request frame and one reply frame per stream, over TLS 1.3 with the relay's
// own certificate and no ALPN.
#include <future>
#include <thread>

#include "quic_test_client.h"
#include "relay_fixture.h"

namespace mavo::relay::test {
namespace {

using namespace std::chrono_literals;

class QuicRelayTest : public RelayTest {
 protected:
  std::unique_ptr<QuicTestClient> connect() {
    auto c = QuicTestClient::connect(quic_port(), server->cert_der());
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error());
    return c ? std::move(*c) : nullptr;
  }
  static wire::RelayReply ask(QuicTestClient& c, const wire::RelayRequest& req) {
    auto bytes = c.exchange(wire::encode_request(req));
    EXPECT_TRUE(bytes.has_value()) << (bytes ? "" : bytes.error());
    auto reply = wire::decode_reply(bytes ? *bytes : base::Bytes{});
    EXPECT_TRUE(reply.has_value());
    return reply ? *reply : wire::RelayReply{wire::ReplyNack{}};
  }
};

TEST_F(QuicRelayTest, StreamsCarryRequestsAndSignaturesAreChecked) {
  auto c = connect();
  ASSERT_TRUE(c);
  auto bob = Account::make();
  std::string mailbox = "grp-2::" + bob.id;
  EXPECT_EQ(ask(*c, wire::PublishKeyPackage{bob.id, base::to_bytes("kp")}), wire::RelayReply{wire::ReplyAck{}});
  EXPECT_EQ(ask(*c, wire::FetchKeyPackage{bob.id}), wire::RelayReply{wire::ReplyBlob{base::to_bytes("kp")}});
  EXPECT_EQ(ask(*c, wire::Enqueue{mailbox, base::to_bytes("m"), {}}), wire::RelayReply{wire::ReplyAck{}});
  EXPECT_EQ(ask(*c, wire::Dequeue{mailbox, {}}), wire::RelayReply{wire::ReplyNack{}});
  EXPECT_EQ(ask(*c, wire::Dequeue{mailbox, bob.sign_dequeue(mailbox, now())}),
            wire::RelayReply{wire::ReplyBlob{base::to_bytes("m")}});
  EXPECT_EQ(ask(*c, wire::Dequeue{mailbox, bob.sign_dequeue(mailbox, now() + 1)}), wire::RelayReply{wire::ReplyEmpty{}});
  // A blob of the largest size travels back whole.
  base::Bytes big(kMaxBlobBytes - 5, 7);
  EXPECT_EQ(ask(*c, wire::Enqueue{"link:big", big, {}}), wire::RelayReply{wire::ReplyAck{}});
  EXPECT_EQ(ask(*c, wire::Dequeue{"link:big", {}}), wire::RelayReply{wire::ReplyBlob{big}});
  // An unreadable frame gets Nack on its stream; the connection stays usable.
  auto nack = c->exchange(base::Bytes{9, 9});
  ASSERT_TRUE(nack.has_value());
  EXPECT_EQ(*nack, wire::encode_reply(wire::ReplyNack{}));
  EXPECT_EQ(ask(*c, wire::FetchKeyPackage{bob.id}), wire::RelayReply{wire::ReplyEmpty{}});
}

TEST_F(QuicRelayTest, DequeueWaitOnAStreamIsWokenByAnEnqueue) {
  auto waiter = connect();
  ASSERT_TRUE(waiter);
  auto waiting = std::async(std::launch::async, [&] { return ask(*waiter, wire::DequeueWait{"link:q", 30, {}}); });
  await_waiting(1);
  EXPECT_EQ(post("/v1/queue/link:q", "woke").status, 200);
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(waiting.get(), wire::RelayReply{wire::ReplyBlob{base::to_bytes("woke")}});
}

}  // namespace
}  // namespace mavo::relay::test
