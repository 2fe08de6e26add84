// The HTTP routes against raw requests: status codes, key packages, the queue with and
// without signatures, waits, limits and hostile mailbox names.
#include <chrono>
#include <future>
#include <thread>

#include "relay_fixture.h"

namespace mavo::relay::test {
namespace {

using namespace std::chrono_literals;

TEST_F(RelayTest, RoutesAnswerWithTheirStatusCodes) {
  struct Case {
    http::verb method;
    std::string target;
    unsigned status;
  } cases[] = {
      {http::verb::get, "/", 200},                        // the base-URL probe
      {http::verb::get, "/v1/queue/nobody", 204},         // empty mailbox
      {http::verb::get, "/v1/keypackages/nobody", 204},   // no key package
      {http::verb::get, "/v1/keypackages/nobody/count", 200},
      {http::verb::get, "/v1/updates/nobody?wait=0", 401},  // nobody can sign for it
      {http::verb::get, "/v1/nothing-here", 404},
      {http::verb::delete_, "/v1/queue/x", 405},
      {http::verb::get, "/v1/queue/x?wait=soon", 400},
      {http::verb::get, "/v1/queue/bad%zzname", 400},
      {http::verb::get, "/v1/queue/cut%4", 400},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(http_call(http_port(), c.method, c.target).status, c.status) << c.target;
  }
}

TEST_F(RelayTest, KeyPackagesArePublishedCountedAndHandedOutOnce) {
  auto alice = Account::make();
  std::string route = "/v1/keypackages/" + alice.id;
  EXPECT_EQ(get(route + "/count").body, "0");
  EXPECT_EQ(post(route, "kp-1").status, 200);
  EXPECT_EQ(post(route, "kp-2").status, 200);
  EXPECT_EQ(get(route + "/count").body, "2");
  EXPECT_EQ(get(route).body, "kp-1");  // oldest first
  EXPECT_EQ(get(route + "/count").body, "1");
  EXPECT_EQ(get(route).body, "kp-2");
  EXPECT_EQ(get(route).status, 204);
  // Another identity's stock is separate.
  EXPECT_EQ(get("/v1/keypackages/" + alice.hex + "/count").body, "0");
}

TEST_F(RelayTest, UnsignedMailboxesTakeUnsignedRequests) {
  auto bob = Account::make();
  for (const std::string& mailbox :
       std::vector<std::string>{"grp-1::" + bob.id, "link:s3ss10n", "grp-1-joinreq", bob.id + "-welcome"}) {
    EXPECT_EQ(post("/v1/queue/" + mailbox, "hello").status, 200) << mailbox;
  }
  // Dequeues of the link and join-request mailboxes are unsigned.
  EXPECT_EQ(get("/v1/queue/link:s3ss10n").body, "hello");
  EXPECT_EQ(get("/v1/queue/grp-1-joinreq").body, "hello");
  // The blobs leave in the order they came.
  post("/v1/queue/link:s3ss10n", "one");
  post("/v1/queue/link:s3ss10n", "two");
  EXPECT_EQ(get("/v1/queue/link:s3ss10n").body, "one");
  EXPECT_EQ(get("/v1/queue/link:s3ss10n").body, "two");
  EXPECT_EQ(get("/v1/queue/link:s3ss10n").status, 204);
}

// Every way a signature can be wrong is refused with 401 and leaves the mailbox as it was.
TEST_F(RelayTest, SignedDequeueRefusesBadSignaturesAndTakesNothing) {
  auto bob = Account::make();
  auto eve = Account::make();
  for (const std::string& mailbox : std::vector<std::string>{bob.id + "-welcome", "grp-7::" + bob.id}) {
    std::string route = "/v1/queue/" + mailbox;
    ASSERT_EQ(post(route, "secret").status, 200);
    auto forged = bob.sign_dequeue(mailbox, now());
    forged.sig[5] ^= 1;
    struct Case {
      const char* what;
      Headers headers;
    } refused[] = {
        {"unsigned", {}},
        {"forged", deq_headers(forged)},
        {"other signer", deq_headers(eve.sign_dequeue(mailbox, now()))},
        {"other signer claiming bob", deq_headers(eve.sign_dequeue(mailbox, now(), bob.id))},
        {"other mailbox", deq_headers(bob.sign_dequeue(mailbox + "x", now()))},
        {"stale", deq_headers(bob.sign_dequeue(mailbox, now() - 5 * 60 * 1000 - 1))},
        {"early", deq_headers(bob.sign_dequeue(mailbox, now() + 5 * 60 * 1000 + 1))},
    };
    for (const auto& c : refused) EXPECT_EQ(get(route, c.headers).status, 401) << mailbox << ": " << c.what;
    // Still there, and the owner gets it, also at the edge of the window and with the
    // identity spelt as hex.
    auto ok = get(route, deq_headers(bob.sign_dequeue(mailbox, now() - 5 * 60 * 1000)));
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, "secret");
    EXPECT_EQ(get(route, deq_headers(bob.sign_dequeue(mailbox, now(), bob.hex))).status, 204);
  }
}

TEST_F(RelayTest, OneToOneEnqueueMustBeSignedByTheOtherMember) {
  auto alice = Account::make();
  auto bob = Account::make();
  std::string mailbox = alice.id + "__" + bob.id + "::" + bob.id;
  std::string route = "/v1/queue/" + mailbox;
  std::string payload = "ciphertext";
  auto good = alice.sign_enqueue(mailbox, base::as_bytes(payload), now());
  auto other_payload = alice.sign_enqueue(mailbox, base::as_bytes(std::string("other")), now());
  auto stale = alice.sign_enqueue(mailbox, base::as_bytes(payload), now() - 6 * 60 * 1000);
  EXPECT_EQ(post(route, payload).status, 401);
  EXPECT_EQ(post(route, payload, enq_headers(other_payload)).status, 401);
  EXPECT_EQ(post(route, payload, enq_headers(stale)).status, 401);
  EXPECT_EQ(post(route, payload, enq_headers(bob.sign_enqueue(mailbox, base::as_bytes(payload), now()))).status,
            401);
  int64_t n = 0;  // each signature is good for one request
  auto deq = [&] { return get(route, deq_headers(bob.sign_dequeue(mailbox, now() + ++n))); };
  EXPECT_EQ(deq().status, 204);  // nothing was stored by the refused requests
  EXPECT_EQ(post(route, payload, enq_headers(good)).status, 200);
  EXPECT_EQ(deq().body, payload);
}

TEST_F(RelayTest, DequeueWaitIsWokenByAnEnqueueAndEndsWithItsWait) {
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(get("/v1/queue/link:w?wait=1").status, 204);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 900ms);

  auto waiting = std::async(std::launch::async, [&] { return get("/v1/queue/link:w?wait=30"); });
  await_waiting(1);
  ASSERT_EQ(post("/v1/queue/link:w", "arrived").status, 200);
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  auto r = waiting.get();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "arrived");
}

TEST_F(RelayTest, UpdatesWakeOnAnEnqueueForTheIdentityOnly) {
  auto bob = Account::make();
  auto waiting = std::async(std::launch::async, [&] {
    return get("/v1/updates/" + bob.hex + "?wait=30", deq_headers(bob.sign_updates(bob.hex, now())));
  });
  await_waiting(1);
  post("/v1/queue/grp-1::someone-else", "x");  // not bob's
  EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout);
  post("/v1/queue/grp-1::" + bob.id, "x");  // bob's, in the other spelling
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(waiting.get().status, 200);
  // An enqueue while nobody waits answers the next wait at once.
  post("/v1/queue/" + bob.id + "-welcome", "invite");
  EXPECT_EQ(get("/v1/updates/" + bob.id + "?wait=30", deq_headers(bob.sign_updates(bob.id, now() + 1))).status, 200);
  EXPECT_EQ(get("/v1/updates/" + bob.id + "?wait=1", deq_headers(bob.sign_updates(bob.id, now() + 2))).status, 204);
}

TEST_F(RelayTest, BlobsAboveOneMebibyteAreRefused) {
  std::string exact(kMaxBlobBytes, 'a');
  EXPECT_EQ(post("/v1/queue/link:big", exact).status, 200);
  EXPECT_EQ(post("/v1/queue/link:big", exact + "b").status, 413);
  EXPECT_EQ(post("/v1/keypackages/k", exact + "b").status, 413);
  auto r = get("/v1/queue/link:big");
  EXPECT_EQ(r.body.size(), kMaxBlobBytes);
  EXPECT_EQ(get("/v1/queue/link:big").status, 204);
}

TEST_F(RelayTest, HostileMailboxNamesAreJustNames) {
  using namespace std::string_literals;
  const std::string names[] = {
      "../../relay.db"s, "a/b"s, "x'; DROP TABLE blobs; --"s, "?wait=9"s, "#frag"s, "%"s, "nul\0byte"s,
  };
  for (const auto& name : names) {
    std::string route = "/v1/queue/" + encode_every_byte(name);
    ASSERT_EQ(post(route, "for " + name).status, 200) << route;
    auto r = get(route);
    EXPECT_EQ(r.status, 200) << route;
    EXPECT_EQ(r.body, "for " + name) << route;
  }
  // An encoded "/" stays inside its segment: this is no key-package count route.
  post("/v1/keypackages/a", "kp");
  EXPECT_EQ(get("/v1/keypackages/a%2Fcount").status, 204);
  EXPECT_EQ(get("/v1/keypackages/a/count").body, "1");
  // Nothing but the database and its journal files appeared in the data folder.
  for (auto& entry : std::filesystem::directory_iterator(dir.path)) {
    EXPECT_TRUE(entry.path().filename().string().starts_with("relay")) << entry.path();
  }
}

TEST_F(RelayTest, ConnectionsAreReusedAndEveryRequestIsLogged) {
  asio::io_context ioc;
  asio::ip::tcp::socket socket(ioc);
  socket.connect({asio::ip::make_address("127.0.0.1"), http_port()});
  boost::beast::flat_buffer buf;
  for (int i = 0; i < 3; ++i) {
    http::request<http::string_body> req{http::verb::post, "/v1/queue/link:k", 11};
    req.body() = "m" + std::to_string(i);
    req.prepare_payload();
    http::write(socket, req);
    http::response<http::string_body> res;
    http::read(socket, buf, res);
    EXPECT_EQ(res.result_int(), 200u);
  }
  server->stop();  // a line is written once its reply went out
  std::lock_guard lock(log_mutex);
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [](auto& l) { return l.find("POST /v1/queue/link:k -> 200") != std::string::npos; }),
            3);
}

}  // namespace
}  // namespace mavo::relay::test
