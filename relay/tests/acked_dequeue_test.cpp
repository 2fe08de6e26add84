// The acknowledged dequeue: blobs stay stored until the reader names them as applied,
// so a reader that dies between taking and saving loses nothing.
#include <chrono>
#include <future>
#include <thread>

#include "quic_test_client.h"
#include "relay_fixture.h"

namespace mavo::relay::test {
namespace {

using namespace std::chrono_literals;

// Keeps the payloads in order and drops the ids, so a test can compare a batch with literals
// without knowing which ids the relay gave out.
std::vector<std::string> texts(const std::vector<wire::QueuedBlob>& blobs) {
  std::vector<std::string> out;
  for (const auto& b : blobs) out.push_back(base::to_string(b.data));
  return out;
}

// Anything but a ReplyBatch comes back as an empty list, so a Nack and an Empty look alike here. A
// test that must tell them apart compares the whole reply instead.
std::vector<wire::QueuedBlob> batch_of(const wire::RelayReply& r) {
  if (const auto* b = std::get_if<wire::ReplyBatch>(&r)) return b->blobs;
  return {};
}

class AckedDequeue : public RelayTest {
 protected:
  Account bob = Account::make();
  // The name ends in Bob's id, which makes him the owner: takes from it need his signature, unlike
  // those from grp-1-joinreq further down.
  std::string mailbox = "grp-1::" + bob.id;
  int64_t t = 0;  // each signature is good once, so each request signs a new time

  // Posts n blobs named by prefix and index: fill(3) leaves b0, b1 and b2. A failed ASSERT leaves
  // just this helper, and the calling test runs on.
  void fill(int n, std::string_view prefix = "b") {
    for (int i = 0; i < n; ++i) ASSERT_EQ(post("/v1/queue/" + mailbox, std::string(prefix) + std::to_string(i)).status, 200);
  }
  // The query carries no wait, so the signature is made over a wait of 0. Signed and sent values
  // have to agree, or the relay refuses the take.
  HttpResult http_take(uint64_t ack, uint64_t max) {
    auto auth = bob.sign_dequeue_acked(mailbox, ack, max, 0, now() + ++t);
    return get("/v1/queue/" + mailbox + "?ack=" + std::to_string(ack) + "&max=" + std::to_string(max),
               deq_headers(auth));
  }
  // A 204 is an empty mailbox, not a failure. Another status or an unreadable body is recorded as
  // a failure, and the test goes on.
  std::vector<wire::QueuedBlob> http_batch(uint64_t ack, uint64_t max) {
    auto r = http_take(ack, max);
    if (r.status == 204) return {};
    EXPECT_EQ(r.status, 200u) << r.body;
    auto b = wire::decode_batch(base::as_bytes(r.body));
    EXPECT_TRUE(b.has_value());
    return b ? *b : std::vector<wire::QueuedBlob>{};
  }
  // Builds and signs the request but does not send it. The signature is spent by the first good
  // use, so call this again for each take rather than sending one result twice.
  wire::RelayRequest frame_take(uint64_t ack, uint64_t max, uint64_t wait = 0) {
    return wire::DequeueAcked{mailbox, ack, max, wait, bob.sign_dequeue_acked(mailbox, ack, max, wait, now() + ++t)};
  }
};

TEST_F(AckedDequeue, OverHttpBlobsStayUntilAcknowledged) {
  fill(5);
  auto first = http_batch(0, 3);
  ASSERT_EQ(texts(first), (std::vector<std::string>{"b0", "b1", "b2"}));
  EXPECT_LT(first[0].id, first[1].id);
  // A reader that died after taking them asks again with what it had saved: the same blobs.
  EXPECT_EQ(http_batch(0, 3), first);
  // Naming the second as applied deletes it and the one before.
  auto next = http_batch(first[1].id, 2);
  // Acknowledging b1 leaves b2, b3 and b4, and max=2 cuts that to the first two.
  EXPECT_EQ(texts(next), (std::vector<std::string>{"b2", "b3"}));
  EXPECT_EQ(texts(http_batch(next[1].id, 10)), (std::vector<std::string>{"b4"}));
  // The plain dequeue sees only what was not acknowledged, and deletes as it always did.
  auto plain = get("/v1/queue/" + mailbox, deq_headers(bob.sign_dequeue(mailbox, now() + ++t)));
  EXPECT_EQ(plain.body, "b4");
  // The plain dequeue took b4, so nothing is left, and naming an id that was acknowledged before
  // does no harm.
  EXPECT_EQ(http_take(next[1].id, 10).status, 204u);
}

TEST_F(AckedDequeue, AnAcknowledgementAloneAndBadQueriesAreAnswered) {
  fill(2);
  auto all = http_batch(0, 10);
  ASSERT_EQ(all.size(), 2u);
  // max=0 only acknowledges.
  EXPECT_EQ(http_take(all[0].id, 0).status, 204u);
  EXPECT_EQ(texts(http_batch(0, 10)), (std::vector<std::string>{"b1"}));
  // A number that is not one, or is left blank, in each of the three fields. The headers are
  // freshly signed for ack 1, max 1 and wait 0, and the answer is 400, not a refusal of the
  // signature.
  for (const char* q : {"?ack=x&max=1", "?ack=1&max=", "?ack=&max=1", "?ack=1&max=1&wait=z"}) {
    EXPECT_EQ(get("/v1/queue/" + mailbox + q, deq_headers(bob.sign_dequeue_acked(mailbox, 1, 1, 0, now() + ++t))).status,
              400u)
        << q;
  }
}

TEST_F(AckedDequeue, TheSignatureCoversEveryFieldAndIsGoodOnce) {
  fill(3);
  auto eve = Account::make();
  // Made once and shared by three altered requests below and then by the true one. A refused
  // request must therefore not use the signature up, or the honest take after the loop would fail.
  auto good = bob.sign_dequeue_acked(mailbox, 0, 2, 0, now());
  struct Case {
    const char* what;
    wire::RelayRequest req;
  } refused[] = {
      {"unsigned", wire::DequeueAcked{mailbox, 0, 2, 0, {}}},
      {"another signer", wire::DequeueAcked{mailbox, 0, 2, 0, eve.sign_dequeue_acked(mailbox, 0, 2, 0, now())}},
      {"ack changed", wire::DequeueAcked{mailbox, 99, 2, 0, good}},
      {"max changed", wire::DequeueAcked{mailbox, 0, 3, 0, good}},
      {"wait changed", wire::DequeueAcked{mailbox, 0, 2, 1, good}},
      {"plain dequeue label", wire::DequeueAcked{mailbox, 0, 2, 0, bob.sign_dequeue(mailbox, now())}},
      {"stale", wire::DequeueAcked{mailbox, 0, 2, 0, bob.sign_dequeue_acked(mailbox, 0, 2, 0, now() - kClockWindowMs - 1)}},
  };
  // Compares whole replies, because batch_of would turn an empty mailbox and a refusal into the
  // same empty list.
  for (const auto& c : refused) EXPECT_EQ(frames_request(frames_port(), c.req), wire::RelayReply{wire::ReplyNack{}}) << c.what;
  wire::RelayRequest once = wire::DequeueAcked{mailbox, 0, 2, 0, good};
  EXPECT_EQ(texts(batch_of(frames_request(frames_port(), once))), (std::vector<std::string>{"b0", "b1"}));
  EXPECT_EQ(frames_request(frames_port(), once), wire::RelayReply{wire::ReplyNack{}});  // a replay
  // None of the refused requests deleted anything.
  EXPECT_EQ(batch_of(frames_request(frames_port(), frame_take(0, 10))).size(), 3u);
  // A mailbox nobody owns (the join requests of a chat) needs no signature, as ever.
  post("/v1/queue/grp-1-joinreq", "j");
  auto open = frames_request(frames_port(), wire::DequeueAcked{"grp-1-joinreq", 0, 5, 0, {}});
  EXPECT_EQ(texts(batch_of(open)), (std::vector<std::string>{"j"}));
}

TEST_F(AckedDequeue, OverQuicAndFramesTheBatchIsTheSame) {
  fill(4);
  auto quic = QuicTestClient::connect(quic_port(), server->cert_der());
  ASSERT_TRUE(quic.has_value()) << quic.error();
  auto bytes = (*quic)->exchange(wire::encode_request(frame_take(0, 2)));
  ASSERT_TRUE(bytes.has_value()) << bytes.error();
  auto reply = wire::decode_reply(*bytes);
  ASSERT_TRUE(reply.has_value());
  auto over_quic = batch_of(*reply);
  ASSERT_EQ(texts(over_quic), (std::vector<std::string>{"b0", "b1"}));
  // The id learned over QUIC is acknowledged over the frames, which works because both reach one
  // store: b0 and b1 go, b2 and b3 come back.
  auto over_frames = batch_of(frames_request(frames_port(), frame_take(over_quic[1].id, 5)));
  EXPECT_EQ(texts(over_frames), (std::vector<std::string>{"b2", "b3"}));
  EXPECT_EQ(frames_request(frames_port(), frame_take(over_frames[1].id, 5)), wire::RelayReply{wire::ReplyEmpty{}});
}

TEST_F(AckedDequeue, UnacknowledgedBlobsOutliveARestart) {
  fill(2);
  auto first = http_batch(0, 1);
  ASSERT_EQ(first.size(), 1u);
  restart();
  EXPECT_EQ(texts(http_batch(0, 5)), (std::vector<std::string>{"b0", "b1"}));
  // An id handed out before the restart must still name the same blob after it, or a reader's
  // saved position would delete the wrong ones.
  EXPECT_EQ(texts(http_batch(first[0].id, 5)), (std::vector<std::string>{"b1"}));
}

TEST_F(AckedDequeue, ABatchStaysWithinOneReplyFrame) {
  // Five blobs of 300 KiB: a frame holds three of them, never a fourth.
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(http_call(http_port(), http::verb::post, "/v1/queue/" + mailbox, std::string(300 * 1024, 'a' + i)).status,
              200u);
  }
  // Takes the raw reply so that its encoded size can be measured. With 100 blobs asked for and
  // five stored, the size is what limits the batch: three payloads make 921,600 bytes, a fourth
  // would make 1,228,800.
  auto reply = frames_call(frames_port(), wire::encode_request(frame_take(0, 100)));
  EXPECT_LE(reply.size(), wire::kMaxReplyFrame);
  auto decoded = wire::decode_reply(reply);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(batch_of(*decoded).size(), 3u);
}

TEST_F(AckedDequeue, AWaitingTakeIsWokenAndAGoneReaderLosesNothing) {
  auto p = frames_port();
  // The request is built in the capture, on this thread, so the counter t is not touched from the
  // other one.
  auto waiting = std::async(std::launch::async, [&, req = frame_take(0, 5, 30)] { return frames_request(p, req); });
  // Without this the blob could arrive before the take does, and the test would pass with nobody
  // ever having waited.
  await_waiting(1);
  fill(1, "woke");
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  auto got = batch_of(waiting.get());
  ASSERT_EQ(texts(got), (std::vector<std::string>{"woke0"}));

  // A reader that hangs up while it waits: what comes afterwards is still there.
  {
    asio::io_context ioc;
    asio::ip::tcp::socket socket(ioc);
    socket.connect({asio::ip::make_address("127.0.0.1"), p});
    // Acknowledges woke0 first. With ack 0 that blob would still be there, and the take would be
    // answered at once instead of waiting.
    auto frame = wire::encode_request(frame_take(got[0].id, 5, 30));
    uint32_t n = static_cast<uint32_t>(frame.size());
    // The frame's length goes ahead of it in four bytes, highest first: 300 is sent as 0, 0, 1,
    // 44.
    uint8_t len[4] = {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
                      static_cast<uint8_t>(n)};
    asio::write(socket, asio::buffer(len));
    asio::write(socket, asio::buffer(frame));
    // The take must be waiting before the block ends, since leaving the block closes the socket.
    await_waiting(1);
  }
  // Waits until the relay has let the gone reader go, so that the next blob is posted with no take
  // pending.
  await_waiting(0);
  fill(1, "later");
  EXPECT_EQ(texts(batch_of(frames_request(p, frame_take(got[0].id, 5)))), (std::vector<std::string>{"later0"}));
}

TEST(RelayStoreAcked, AcknowledgingKeepsTheMailboxCountRight) {
  TempDir dir;
  auto store = std::move(*Store::open(dir.path / "relay.db"));
  for (size_t i = 0; i < kMaxMailboxBlobs; ++i) ASSERT_EQ(*store->enqueue("m", base::to_bytes("x")), Put::Stored);
  EXPECT_EQ(*store->enqueue("m", base::to_bytes("x")), Put::Full);
  auto some = store->peek_blobs("m", 0, 10, kMaxBatchBytes);
  ASSERT_TRUE(some.has_value());
  ASSERT_EQ(some->size(), 10u);
  // Peeking frees nothing; acknowledging frees what it deleted.
  EXPECT_EQ(*store->enqueue("m", base::to_bytes("x")), Put::Full);
  ASSERT_TRUE(store->acknowledge("m", some->back().id).has_value());
  // Exactly ten places were freed, so ten blobs fit and the one after them is refused. A count
  // that drifted either way would show here.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(*store->enqueue("m", base::to_bytes("y")), Put::Stored);
  EXPECT_EQ(*store->enqueue("m", base::to_bytes("x")), Put::Full);
  // Another mailbox's blobs are never acknowledged by this one's ids.
  ASSERT_EQ(*store->enqueue("other", base::to_bytes("o")), Put::Stored);
  // The highest possible id empties "m" whatever ids its blobs had, while the blob in "other" must
  // stay.
  ASSERT_TRUE(store->acknowledge("m", INT64_MAX).has_value());
  auto other = store->peek_blobs("other", 0, 10, kMaxBatchBytes);
  ASSERT_EQ(other->size(), 1u);
  // The emptied "m" is no longer counted, which leaves "other".
  EXPECT_EQ(store->counted_mailboxes(), 1u);
}

}  // namespace
}  // namespace mavo::relay::test
