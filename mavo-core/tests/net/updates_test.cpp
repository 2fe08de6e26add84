// The receive loop's signed wake-up against the relay stand-in, and the signing times
// that keep back-to-back requests distinct now that each signature is good once.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <thread>

#include "base/encoding.h"
#include "base/secure.h"
#include "fakes.h"
#include "mavo/core/transport/http_transport.h"
#include "mavo/core/transport/relay_state.h"
#include "mavo/core/transport/updates.h"
#include "mavo/crypto/credential.h"
#include "mavo/tools/relay_process.h"
#include "mavo/wire/relay_auth.h"
#include "test_identity.h"

using namespace mavo::core;
namespace wire = mavo::wire;
using mavo::test::run;
using mavo::tools::RelayProcess;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

class UpdatesPoll : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!RelayProcess::available()) GTEST_SKIP() << "relay program not built: " << RelayProcess::program();
    std::string tmpl = (fs::temp_directory_path() / "mavo-updates-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    auto r = RelayProcess::start(dir_, {"--report-waits"});
    ASSERT_TRUE(r.has_value()) << r.error();
    relay_ = std::move(*r);
    client_ = build_http_client(ProxyState{});
  }
  void TearDown() override {
    relay_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  // Once the relay holds the poll, so that what follows happens while it waits.
  bool relay_holds_a_poll() {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (relay_->waiting_requests() != 1 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    return relay_->waiting_requests() == 1;
  }
  fs::path dir_;
  std::unique_ptr<RelayProcess> relay_;
  std::shared_ptr<HttpClient> client_;
};

TEST(UpdatesRequest, IsSignedForTheOwnIdentity) {
  auto me = mavo::test::test_signer(5);
  auto req = updates_request("http://relay.test//", me);
  EXPECT_EQ(req.url, "http://relay.test/v1/updates/" + me.identity() + "?wait=25");
  EXPECT_EQ(req.timeout, std::chrono::milliseconds(30'000));
  ASSERT_EQ(req.headers.size(), 3u);
  EXPECT_EQ(req.headers[0], (std::pair<std::string, std::string>{"x-deq-sender", me.identity()}));
  EXPECT_EQ(req.headers[1].first, "x-deq-ts");
  uint64_t ts = std::stoull(req.headers[1].second);
  auto sig = base::base64_decode(req.headers[2].second);
  ASSERT_TRUE(sig.has_value());
  EXPECT_TRUE(mavo::crypto::verify_ed25519(me.key().public_key(), wire::updates_signed_bytes(me.identity(), me.identity(), ts),
                                           *sig));
  // Under its own label: no dequeue signature of the same fields.
  EXPECT_FALSE(mavo::crypto::verify_ed25519(me.key().public_key(),
                                            wire::dequeue_signed_bytes(me.identity(), me.identity(), ts), *sig));
}

TEST(SigningTime, NeverRepeatsWithinTheProcess) {
  auto me = mavo::test::test_signer(6);
  int64_t last = 0;
  for (int i = 0; i < 1000; ++i) {
    auto a = sign_dequeue(me, "grp-1::" + me.identity());
    ASSERT_TRUE(a);
    EXPECT_GT(a->ts, last);
    last = a->ts;
    EXPECT_GT(sign_updates(me).ts, last);
    last = sign_updates(me).ts;
  }
  EXPECT_LT(last - now_ms(), 5000);  // never far ahead of the clock
}

TEST_F(UpdatesPoll, WakesOnAnEnqueueAndIsRefusedToOthers) {
  auto me = mavo::test::test_signer(7);
  auto other = mavo::test::test_signer(8);
  // Nothing pending: the wait runs out, which is still a 2xx.
  auto quiet = run(wait_for_updates(*client_, relay_->http_url(), me, 1));
  EXPECT_TRUE(quiet.has_value()) << (quiet ? "" : quiet.error().detail());
  // An enqueue while the poll waits answers it at once.
  auto waiting = std::async(std::launch::async, [&] { return run(wait_for_updates(*client_, relay_->http_url(), me, 20)); });
  ASSERT_TRUE(relay_holds_a_poll());
  auto sender = HttpTransport::create(relay_->http_url(), std::nullopt);
  ASSERT_TRUE(sender.has_value());
  ASSERT_TRUE(run((*sender)->enqueue(me.identity() + "-welcome", {1, 2, 3})).has_value());
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(waiting.get().has_value());
  // The poll of another's identity, or an unsigned one, is refused.
  auto req = updates_request(relay_->http_url(), other, 0);
  req.url = relay_->http_url() + "/v1/updates/" + me.identity() + "?wait=0";
  auto stolen = run(client_->send(req));
  ASSERT_TRUE(stolen.has_value());
  EXPECT_EQ(stolen->status, 401);
  auto unsigned_poll = run(client_->send(http_get(relay_->http_url() + "/v1/updates/" + me.identity() + "?wait=0")));
  ASSERT_TRUE(unsigned_poll.has_value());
  EXPECT_EQ(unsigned_poll->status, 401);
  // Back-to-back signed dequeues of one mailbox are each taken.
  auto reader = HttpTransport::create(relay_->http_url(), std::nullopt);
  (*reader)->set_signer(me);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(run((*sender)->enqueue(me.identity() + "-welcome", {4})).has_value());
  for (int i = 0; i < 5; ++i) {
    auto got = run((*reader)->dequeue(me.identity() + "-welcome"));
    ASSERT_TRUE(got.has_value()) << got.error().detail();
  }
}

// A linked device signs with its own key: the poll shows that key and the account's
// certificate over it, as its dequeues do, or the relay cannot tell it from a forgery.
TEST_F(UpdatesPoll, ALinkedDeviceIsAcceptedAndWoken) {
  auto account = mavo::test::test_signer(10);
  auto device_key = mavo::crypto::ed25519_signing_key(base::random_array<32>());
  auto cert = mavo::crypto::sign_device_cert(account.key(), device_key.public_key());
  mavo::crypto::Signer device(account.identity(), device_key, cert);

  auto req = updates_request(relay_->http_url(), device, 0);
  std::map<std::string, std::string> headers(req.headers.begin(), req.headers.end());
  EXPECT_EQ(headers[std::string(wire::kHeaderDeqDevice)], base::base64_encode(device_key.public_key()));
  EXPECT_EQ(headers[std::string(wire::kHeaderDeqCert)], base::base64_encode(cert));
  // Signed by the account key itself, the poll carries neither.
  EXPECT_EQ(updates_request(relay_->http_url(), account, 0).headers.size(), 3u);

  auto quiet = run(wait_for_updates(*client_, relay_->http_url(), device, 1));
  EXPECT_TRUE(quiet.has_value()) << (quiet ? "" : quiet.error().detail());
  auto waiting =
      std::async(std::launch::async, [&] { return run(wait_for_updates(*client_, relay_->http_url(), device, 20)); });
  ASSERT_TRUE(relay_holds_a_poll());
  auto sender = HttpTransport::create(relay_->http_url(), std::nullopt);
  ASSERT_TRUE(sender.has_value());
  ASSERT_TRUE(run((*sender)->enqueue(account.identity() + "-welcome", {1})).has_value());
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(waiting.get().has_value());

  // A device the account did not certify is refused.
  auto stranger = mavo::test::test_signer(11);
  mavo::crypto::Signer forged(account.identity(), device_key,
                              mavo::crypto::sign_device_cert(stranger.key(), device_key.public_key()));
  auto refused = run(wait_for_updates(*client_, relay_->http_url(), forged, 0));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().detail(), "relay returned 401 Unauthorized");
}

TEST_F(UpdatesPoll, ARefusalIsAFailureWithTheStatus) {
  auto me = mavo::test::test_signer(9);
  // A relay that does not know the poll as signed refuses; here a wrong base gives 404.
  auto r = run(wait_for_updates(*client_, relay_->http_url() + "/nothing", me, 0));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), CoreError::Transport);
  EXPECT_EQ(r.error().detail(), "relay returned 404 Not Found");
}

}  // namespace
