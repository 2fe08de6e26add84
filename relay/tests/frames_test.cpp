// The length-prefixed frames over TCP, as the SOCKS tunnel reaches them.
#include <chrono>
#include <future>
#include <thread>

#include "relay_fixture.h"

namespace mavo::relay::test {
namespace {

using namespace std::chrono_literals;
using wire::RelayReply;

const RelayReply kAck = wire::ReplyAck{};
const RelayReply kEmpty = wire::ReplyEmpty{};
RelayReply blob(std::string_view s) { return wire::ReplyBlob{base::to_bytes(s)}; }

// The calls run against one relay and build on each other, so their order matters: the same fetch
// answers Empty before the publish and "kp" after it.
TEST_F(RelayTest, FramesCarryEveryOperation) {
  auto p = frames_port();
  EXPECT_EQ(frames_request(p, wire::FetchKeyPackage{"k"}), kEmpty);
  EXPECT_EQ(frames_request(p, wire::PublishKeyPackage{"k", base::to_bytes("kp")}), kAck);
  EXPECT_EQ(frames_request(p, wire::FetchKeyPackage{"k"}), blob("kp"));
  EXPECT_EQ(frames_request(p, wire::Dequeue{"link:f", {}}), kEmpty);
  EXPECT_EQ(frames_request(p, wire::Enqueue{"link:f", base::to_bytes("one"), {}}), kAck);
  // A zero-length blob takes a place in the queue like any other. After "one" is taken, the next
  // dequeue hands out this blob and only the one after that finds the mailbox empty.
  EXPECT_EQ(frames_request(p, wire::Enqueue{"link:f", {}, {}}), kAck);
  EXPECT_EQ(frames_request(p, wire::Dequeue{"link:f", {}}), blob("one"));
  EXPECT_EQ(frames_request(p, wire::DequeueWait{"link:f", 0, {}}), blob(""));  // empty blob, not Empty
  EXPECT_EQ(frames_request(p, wire::DequeueWait{"link:f", 0, {}}), kEmpty);
  // What HTTP stored, frames hand out, and the other way round.
  post("/v1/queue/link:x", "via http");
  EXPECT_EQ(frames_request(p, wire::Dequeue{"link:x", {}}), blob("via http"));
}

TEST_F(RelayTest, FramesRefuseBadSignaturesWithNack) {
  auto alice = Account::make();
  auto bob = Account::make();
  auto p = frames_port();
  // The mailbox is the pair of account ids followed by "::" and the id of its reader, so here
  // alice writes and bob reads.
  std::string chat = alice.id + "__" + bob.id + "::" + bob.id;
  auto payload = base::to_bytes("hi");
  auto forged = alice.sign_enqueue(chat, payload, now());
  // One flipped bit leaves the payload, signer and time right, so only the signature check can
  // refuse it.
  forged.sig[0] ^= 0x80;
  EXPECT_EQ(frames_request(p, wire::Enqueue{chat, payload, {}}), kNack);
  EXPECT_EQ(frames_request(p, wire::Enqueue{chat, payload, forged}), kNack);
  // 301,000 ms is five minutes and one second, an otherwise good signature that has become too
  // old.
  EXPECT_EQ(frames_request(p, wire::Enqueue{chat, payload, alice.sign_enqueue(chat, payload, now() - 301'000)}),
            kNack);
  EXPECT_EQ(frames_request(p, wire::Enqueue{chat, payload, alice.sign_enqueue(chat, payload, now())}), kAck);
  // Reading bob's mailbox needs bob's signature, also while waiting.
  EXPECT_EQ(frames_request(p, wire::Dequeue{chat, {}}), kNack);
  // Alice's signature is genuine but she is not the reader. "hi" is already queued here, and the
  // last line shows that the refusals did not take it.
  EXPECT_EQ(frames_request(p, wire::DequeueWait{chat, 1, alice.sign_dequeue(chat, now())}), kNack);
  EXPECT_EQ(frames_request(p, wire::Dequeue{chat, bob.sign_dequeue(chat, now())}), blob("hi"));
}

TEST_F(RelayTest, FramesDequeueWaitIsWokenByAnEnqueue) {
  auto p = frames_port();
  auto waiting = std::async(std::launch::async, [&] { return frames_request(p, wire::DequeueWait{"link:z", 30, {}}); });
  // Without this the enqueue could come first, and the reader would find the blob at once instead
  // of being woken.
  await_waiting(1);
  EXPECT_EQ(frames_request(p, wire::Enqueue{"link:z", base::to_bytes("woke"), {}}), kAck);
  // Ten seconds is well short of the 30 second wait, so a ready future means the enqueue ended it.
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(waiting.get(), blob("woke"));
}

// A waiting reader that vanished never receives its blob, so the blob stays queued.
TEST_F(RelayTest, ABlobWhoseReplyCannotBeWrittenStaysQueued) {
  {
    // A bare socket is used because the connection has to break between the request and its reply.
    asio::io_context ioc;
    asio::ip::tcp::socket socket(ioc);
    socket.connect({asio::ip::make_address("127.0.0.1"), frames_port()});
    auto frame = wire::encode_request(wire::DequeueWait{"link:gone", 30, {}});
    uint32_t n = static_cast<uint32_t>(frame.size());
    // The length goes out high byte first. The top two bytes are fixed at 0, which holds for
    // frames below 65,536 bytes: 300 would be sent as 0, 0, 1, 44.
    uint8_t len[4] = {0, 0, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    asio::write(socket, asio::buffer(len));
    asio::write(socket, asio::buffer(frame));
    await_waiting(1);
    // Lingering for zero seconds turns the close into an abort, so it must be set before closing.
    socket.set_option(asio::socket_base::linger(true, 0));
    socket.close();  // a reset, not an orderly end
  }
  // The enqueue has to wait until the relay has dropped the reader, so that the blob arrives with
  // nobody registered for it.
  await_waiting(0);
  EXPECT_EQ(frames_request(frames_port(), wire::Enqueue{"link:gone", base::to_bytes("kept"), {}}), kAck);
  EXPECT_EQ(frames_request(frames_port(), wire::Dequeue{"link:gone", {}}), blob("kept"));
}

TEST_F(RelayTest, FramesThatCannotBeReadGetNack) {
  auto p = frames_port();
  auto enqueue = wire::encode_request(wire::Enqueue{"link:q", base::to_bytes("x"), {}});
  auto trailing = enqueue;
  trailing.push_back(0);
  struct Case {
    const char* what;
    base::Bytes frame;
  } cases[] = {
      {"empty", {}},
      {"unknown tag", {9}},
      {"cut short", base::Bytes(enqueue.begin(), enqueue.end() - 3)},
      {"trailing byte", trailing},
  };
  for (const auto& c : cases) {
    // The raw call is needed since a typed request could not be encoded into these broken frames.
    EXPECT_EQ(wire::decode_reply(frames_call(p, c.frame)), kNack) << c.what;
  }
  // Two of the cases derive from a valid enqueue to this mailbox, so a lenient decoder would have
  // left a blob here.
  EXPECT_EQ(frames_request(p, wire::Dequeue{"link:q", {}}), kEmpty);  // nothing was stored
  // A blob one byte over the limit is refused; exactly the limit is kept.
  EXPECT_EQ(frames_request(p, wire::Enqueue{"link:q", base::Bytes(kMaxBlobBytes + 1, 1), {}}), kNack);
  // The limit counts the blob alone; the frame around it is longer and must still be accepted.
  EXPECT_EQ(frames_request(p, wire::Enqueue{"link:q", base::Bytes(kMaxBlobBytes, 1), {}}), kAck);
}

TEST_F(RelayTest, AnOversizedFrameIsRefusedUnread) {
  asio::io_context ioc;
  asio::ip::tcp::socket socket(ioc);
  socket.connect({asio::ip::make_address("127.0.0.1"), frames_port()});
  // This announces 2,147,483,647 bytes and none follow. A relay that waited for the body would
  // never answer, and the read below would hang.
  uint8_t len[4] = {0x7f, 0xff, 0xff, 0xff};
  asio::write(socket, asio::buffer(len));
  // The buffer is reused for the length of the reply, which is 1 because a Nack is just its tag
  // byte.
  asio::read(socket, asio::buffer(len));
  EXPECT_EQ(len[3], 1);
  uint8_t tag = 0;
  asio::read(socket, asio::buffer(&tag, 1));
  EXPECT_EQ(tag, 4);  // Nack
}

}  // namespace
}  // namespace mavo::relay::test
