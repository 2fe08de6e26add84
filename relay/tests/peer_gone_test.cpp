// A waiting request whose client has gone takes nothing for it, and stopping answers
// every open wait empty before closing its connection.
#include <chrono>
#include <future>
#include <thread>

#include "mavo/wire/framing.h"
#include "quic_test_client.h"
#include "relay_fixture.h"

namespace mavo::relay::test {
namespace {

using namespace std::chrono_literals;

// Sends `bytes` on a new connection and closes it in order (a FIN, not a reset) while
// the relay is still holding the request, then waits until the relay has let it go.
void send_and_leave(const RelayTest& relay, uint16_t port, base::BytesView bytes) {
  asio::io_context ioc;
  asio::ip::tcp::socket socket(ioc);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  asio::write(socket, asio::buffer(bytes.data(), bytes.size()));
  relay.await_waiting(1);
  socket.close();
  relay.await_waiting(0);
}

TEST_F(RelayTest, AClosedLongPollTakesNoBlob) {
  struct Case {
    const char* what;
    uint16_t port;
    base::Bytes request;
  } cases[] = {
      {"http", http_port(), base::to_bytes("GET /v1/queue/link:gone?wait=30 HTTP/1.1\r\nHost: x\r\n\r\n")},
      {"frames", frames_port(), wire::length_prefixed(wire::encode_request(wire::DequeueWait{"link:gone", 30, {}}))},
  };
  for (const auto& c : cases) {
    send_and_leave(*this, c.port, c.request);
    ASSERT_EQ(post("/v1/queue/link:gone", c.what).status, 200);
    auto r = get("/v1/queue/link:gone");
    EXPECT_EQ(r.status, 200) << c.what;
    EXPECT_EQ(r.body, c.what);
  }
}

TEST_F(RelayTest, AWakeUpForAClosedPollWaitsForTheNextOne) {
  auto bob = Account::make();
  auto auth = bob.sign_updates(bob.id, now());
  send_and_leave(*this, http_port(), base::to_bytes("GET /v1/updates/" + bob.id + "?wait=30 HTTP/1.1\r\nHost: x\r\n" +
                                             "x-deq-sender: " + auth.sender + "\r\nx-deq-ts: " +
                                             std::to_string(auth.ts) + "\r\nx-deq-sig: " +
                                             base::base64_encode(auth.sig) + "\r\n\r\n"));
  ASSERT_EQ(post("/v1/queue/grp-1::" + bob.id, "x").status, 200);
  // The next poll learns of it at once instead of waiting out its time.
  EXPECT_EQ(get("/v1/updates/" + bob.id + "?wait=1", deq_headers(bob.sign_updates(bob.id, now() + 1))).status, 200);
}

TEST_F(RelayTest, StoppingAnswersOpenWaitsEmpty) {
  auto quic = QuicTestClient::connect(quic_port(), server->cert_der());
  ASSERT_TRUE(quic.has_value()) << quic.error();
  // A connection the relay closed without a reply counts as no answer (0, or an empty frame).
  auto http_wait = std::async(std::launch::async, [&]() -> unsigned {
    try {
      return get("/v1/queue/link:s?wait=30").status;
    } catch (const std::exception&) {
      return 0;
    }
  });
  auto frames_wait = std::async(std::launch::async, [&]() -> base::Bytes {
    try {
      return frames_call(frames_port(), wire::encode_request(wire::DequeueWait{"link:s", 30, {}}));
    } catch (const std::exception&) {
      return {};
    }
  });
  auto quic_wait = std::async(std::launch::async, [&]() -> base::Bytes {
    auto r = (*quic)->exchange(wire::encode_request(wire::DequeueWait{"link:s", 30, {}}));
    return r ? *r : base::Bytes{};
  });
  await_waiting(3);
  server->stop();
  ASSERT_EQ(http_wait.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(frames_wait.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(quic_wait.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(http_wait.get(), 204u);
  EXPECT_EQ(frames_wait.get(), wire::encode_reply(wire::ReplyEmpty{}));
  EXPECT_EQ(quic_wait.get(), wire::encode_reply(wire::ReplyEmpty{}));
}

}  // namespace
}  // namespace mavo::relay::test
