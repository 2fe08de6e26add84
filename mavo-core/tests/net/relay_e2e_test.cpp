// The three transports against the relay stand-in, run as a child process on loopback.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/encoding.h"
#include "fakes.h"
#include "mavo/core/transport/http_transport.h"
#include "mavo/core/transport/quic_transport.h"
#include "mavo/core/transport/tunnel_transport.h"
#include "mavo/core/transport/url.h"
#include "mavo/crypto/blake3.h"
#include "mavo/tools/relay_process.h"
#include "mavo/tools/socks5_proxy.h"
#include "mavo/wire/relay_auth.h"
#include "test_identity.h"

using namespace mavo::core;
namespace wire = mavo::wire;
using mavo::test::run;
using mavo::tools::RelayProcess;
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// The value each RelayEndToEnd test is parameterised with. make() turns it into a transport, and
// the tests also read it where HTTP and the two frame transports are expected to differ, such as
// counting key packages or sending a forged request.
enum class Kind { Http, Quic, Tunnel };

// Supplies the suffix of each parameterised test's name. The suffixes must differ from one another
// and hold only characters that gtest accepts in a name.
std::string kind_name(const ::testing::TestParamInfo<Kind>& info) {
  switch (info.param) {
    case Kind::Http: return "Http";
    case Kind::Quic: return "Quic";
    default: return "Tunnel";
  }
}

// mkdtemp overwrites the X's in place, so it needs a writable buffer that lives in this function.
// The returned pointer refers to that buffer and is copied into a path before the buffer goes
// away.
fs::path fresh_dir() {
  std::string tmpl = (fs::temp_directory_path() / "mavo-relay-e2e-XXXXXX").string();
  return mkdtemp(tmpl.data());
}

base::Bytes read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

// Gives every test its own relay process and its own state directory, so mailbox names such as
// "grp-8::" can recur between tests without meeting. Tests hold their transports as locals, which
// are gone before TearDown stops the relay.
class RelayEndToEnd : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    // Skipping here also skips the test body, but TearDown still runs. It then finds dir_ empty
    // and relay_ null, which is why it checks dir_ before removing anything.
    if (!RelayProcess::available()) GTEST_SKIP() << "relay program not built: " << RelayProcess::program();
    dir_ = fresh_dir();
    start_relay();
  }
  void TearDown() override {
    // The relay goes first, so that no process is still using the directory when it is deleted.
    relay_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  // Returns void because ASSERT_TRUE needs that. A fatal failure during SetUp keeps the test body
  // from running.
  void start_relay() {
    auto r = RelayProcess::start(dir_);
    ASSERT_TRUE(r.has_value()) << r.error();
    relay_ = std::move(*r);
  }
  // Drops the old process before starting the next, since both work in the same dir_. Assigning
  // straight over relay_ would keep the old one alive until the new one was up. Transports have to
  // be made again afterwards, because make() reads ports and certificate from the current relay_.
  void restart_relay() {
    relay_.reset();
    start_relay();
  }

  // Builds the transport under test against the relay now in relay_. Without a signer the
  // transport is anonymous, which the tests use for requests that must work unsigned or be
  // refused. The checks are EXPECT because ASSERT cannot be used in a function that returns a
  // value.
  std::unique_ptr<RelayTransport> make(std::optional<mavo::crypto::Signer> signer = {}) {
    switch (GetParam()) {
      case Kind::Http: {
        auto t = HttpTransport::create(relay_->http_url(), std::nullopt);
        EXPECT_TRUE(t.has_value());
        (*t)->set_signer(std::move(signer));
        return std::move(*t);
      }
      case Kind::Quic: {
        asio::ip::udp::endpoint ep(asio::ip::make_address("127.0.0.1"), relay_->quic_port());
        auto t = run(QuicTransport::connect(ep, read_all(relay_->cert_der()), std::move(signer)));
        EXPECT_TRUE(t.has_value()) << t.error().message();
        return std::move(*t);
      }
      default:
        // The tunnel reaches the relay's frame port through proxy_, so this case exercises the
        // SOCKS5 path too.
        return std::make_unique<TunnelTransport>("127.0.0.1:" + std::to_string(relay_->frames_port()),
                                                 std::move(signer),
                                                 asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), proxy_.port()));
    }
  }

  fs::path dir_;
  std::unique_ptr<RelayProcess> relay_;
  // A fixture member rather than a local of make(), because the tunnel goes on using the proxy
  // after make() has returned.
  mavo::tools::Socks5Proxy proxy_;
};

TEST_P(RelayEndToEnd, KeyPackages) {
  auto t = make();
  const std::string id = mavo::test::test_signer(10).identity();
  // An empty shelf is a successful answer that holds no blob, not an error.
  EXPECT_EQ(*run(t->fetch_key_package(id)), Blob());
  ASSERT_TRUE(run(t->publish_key_package(id, base::Bytes{1, 2, 3})).has_value());
  ASSERT_TRUE(run(t->publish_key_package(id, base::Bytes{4, 5})).has_value());
  auto count = run(t->key_package_count(id));
  if (GetParam() == Kind::Http) {
    EXPECT_EQ(count, 2u);
  } else {
    EXPECT_EQ(count, std::nullopt);  // the frame transports never ask
  }
  auto first = run(t->fetch_key_package(id));
  ASSERT_TRUE(first.has_value()) << first.error().message();
  ASSERT_TRUE(first->has_value());
  // Either package may come out first; the test does not tie the transports to an order.
  EXPECT_TRUE(**first == (base::Bytes{1, 2, 3}) || **first == (base::Bytes{4, 5}));
}

// Every transport lists the shelves of an account's devices, so that each device is
// invited whichever way the relay is reached.
TEST_P(RelayEndToEnd, KeyPackageDevicesAreListed) {
  auto t = make();
  const std::string id = mavo::test::test_signer(13).identity();
  const std::string other = mavo::test::test_signer(14).identity();
  std::string fpr;
  // Thirty-two times two characters gives a device part of 64.
  for (int i = 0; i < 32; ++i) fpr += "a7";
  // Reduces the listed names to their device parts. A name without one is the account's own shelf
  // and shows up as "account". Sorting makes the comparison independent of the order in which the
  // relay lists them.
  auto listed = [&](const std::string& who) {
    auto names = run(t->key_package_devices(who));
    EXPECT_TRUE(names.has_value()) << names.error().message();
    std::vector<std::string> devices;
    if (names) {
      for (const auto& n : *names) {
        auto addr = wire::split_address(n);
        EXPECT_TRUE(addr.has_value()) << n;
        if (addr) devices.push_back(addr->device.value_or("account"));
      }
    }
    std::sort(devices.begin(), devices.end());
    return devices;
  };
  EXPECT_EQ(listed(id), std::vector<std::string>{});
  ASSERT_TRUE(run(t->publish_key_package(id, base::Bytes{1})).has_value());
  ASSERT_TRUE(run(t->publish_key_package(wire::device_address(id, fpr), base::Bytes{2})).has_value());
  // The fingerprint sorts ahead of "account" because both begin with 'a' and '7' comes before 'c'.
  EXPECT_EQ(listed(id), (std::vector<std::string>{fpr, "account"}));
  EXPECT_EQ(listed(other), std::vector<std::string>{});
  auto kp = run(t->fetch_key_package(wire::device_address(id, fpr)));
  ASSERT_TRUE(kp.has_value() && kp->has_value());
  // The account's shelf holds {1}, so getting {2} shows that the device address picks its own
  // shelf and does not fall back to the account's.
  EXPECT_EQ(**kp, base::Bytes{2});
}

// Every transport claims and gives up epochs in the one book the relay keeps: what one
// holds, the others find taken. A bad name is a failure, never "no claims kept".
TEST_P(RelayEndToEnd, EpochClaimsAreHeldAndGivenUp) {
  using Claim = RelayTransport::EpochClaim;
  auto t = make();
  // A second client that always speaks HTTP, so that claims made through the transport under test
  // can be checked from another way in.
  auto http = HttpTransport::create(relay_->http_url(), std::nullopt);
  ASSERT_TRUE(http.has_value());
  const std::string epoch(64, 'c'), mine(64, '1'), theirs(64, '2');
  // A failed call is recorded here and then returned as NotKept, a value no check below expects,
  // so the comparison at the call site fails as well.
  auto claim = [](RelayTransport& via, const std::string& name, const std::string& digest) {
    auto r = run(via.claim_epoch(name, digest));
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r.value_or(Claim::NotKept);
  };
  EXPECT_EQ(claim(*t, epoch, mine), Claim::Granted);
  // Claiming again with the same digest is granted again, so a client may repeat a claim whose
  // answer it lost.
  EXPECT_EQ(claim(*t, epoch, mine), Claim::Granted);
  EXPECT_EQ(claim(*t, epoch, theirs), Claim::Taken);
  EXPECT_EQ(claim(**http, epoch, theirs), Claim::Taken);
  // Only the holder's digest lets go.
  EXPECT_TRUE(run(t->release_epoch(epoch, theirs)).has_value());
  EXPECT_EQ(claim(**http, epoch, theirs), Claim::Taken);
  EXPECT_TRUE(run(t->release_epoch(epoch, mine)).has_value());
  EXPECT_EQ(claim(**http, epoch, theirs), Claim::Granted);
  EXPECT_EQ(claim(*t, epoch, mine), Claim::Taken);
  // Held across a restart of the relay.
  restart_relay();
  t = make();
  // The claim held since before the restart is the one made with "theirs". Had the relay forgotten
  // it, this claim would be Granted.
  EXPECT_EQ(claim(*t, epoch, mine), Claim::Taken);
  // In turn: an epoch name one character short of 64, a digest in capital letters, and an empty
  // digest. Each must fail for claiming and for releasing alike.
  for (const auto& [name, digest] : {std::pair{std::string(63, 'c'), mine}, std::pair{epoch, std::string(64, 'F')},
                                     std::pair{epoch, std::string()}}) {
    SCOPED_TRACE(name + "/" + digest);
    EXPECT_FALSE(run(t->claim_epoch(name, digest)).has_value());
    EXPECT_FALSE(run(t->release_epoch(name, digest)).has_value());
  }
}

TEST_P(RelayEndToEnd, QueueWithAndWithoutSignatures) {
  auto alice = mavo::test::test_signer(11);
  auto bob = mavo::test::test_signer(12);
  auto as_alice = make(alice);
  auto as_bob = make(bob);
  auto anonymous = make();
  const std::string direct = alice.identity() + "__" + bob.identity();
  // The part after "::" names the mailbox's owner, whose signature a dequeue needs. The part
  // before it is the conversation, here the two identities joined by "__".
  const std::string bob_box = direct + "::" + bob.identity();

  // Signed enqueue into the peer's one-to-one mailbox, signed dequeue of one's own.
  ASSERT_TRUE(run(as_alice->enqueue(bob_box, base::Bytes{1})).has_value());
  auto got = run(as_bob->dequeue(bob_box));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, Blob(base::Bytes{1}));
  // A plain dequeue removes what it returns, so the second one finds nothing.
  EXPECT_EQ(*run(as_bob->dequeue(bob_box)), Blob());

  // Unsigned where unsigned requests belong: join requests and link mailboxes.
  ASSERT_TRUE(run(anonymous->enqueue("grp-7-joinreq", base::Bytes{2})).has_value());
  EXPECT_EQ(*run(anonymous->dequeue("grp-7-joinreq")), Blob(base::Bytes{2}));

  // A group mailbox takes unsigned enqueues; its owner's dequeue is signed.
  ASSERT_TRUE(run(anonymous->enqueue("grp-7::" + bob.identity(), base::Bytes{3})).has_value());
  // Without a signature the owner's mailbox stays closed, and keeps its blob.
  EXPECT_FALSE(run(anonymous->dequeue("grp-7::" + bob.identity())).has_value());
  // Also shows that the refused dequeue above did not use up the blob.
  EXPECT_EQ(*run(as_bob->dequeue("grp-7::" + bob.identity())), Blob(base::Bytes{3}));

  // An unsigned enqueue into a one-to-one mailbox is refused and stores nothing.
  EXPECT_FALSE(run(anonymous->enqueue(bob_box, base::Bytes{4})).has_value());
  EXPECT_EQ(*run(as_bob->dequeue(bob_box)), Blob());

  // A franked enqueue arrives like a plain one.
  std::array<uint8_t, 32> key;
  key.fill(3);
  ASSERT_TRUE(run(as_alice->enqueue_franked(bob_box, base::Bytes{5}, FrankingData(bob_box, key, now_ms()))));
  EXPECT_EQ(*run(as_bob->dequeue(bob_box)), Blob(base::Bytes{5}));
}

TEST_P(RelayEndToEnd, AcknowledgedDequeueKeepsBlobsUntilNamed) {
  auto bob = mavo::test::test_signer(13);
  auto as_bob = make(bob);
  auto anonymous = make();
  const std::string box = "grp-8::" + bob.identity();
  for (uint8_t i = 0; i < 5; ++i) ASSERT_TRUE(run(anonymous->enqueue(box, base::Bytes{i})).has_value());
  // The second argument is the last id being acknowledged, with 0 acknowledging nothing, and the
  // third is the most blobs to return. Of the blobs 0 to 4 this call returns 0, 1 and 2.
  auto first = run(as_bob->dequeue_acked(box, 0, 3));
  ASSERT_TRUE(first.has_value()) << first.error().message();
  ASSERT_EQ(first->size(), 3u);
  EXPECT_EQ((*first)[2].data, base::Bytes{2});
  // Not acknowledged: handed out again, in the same order with the same ids.
  EXPECT_EQ(*run(as_bob->dequeue_acked(box, 0, 3)), *first);
  // Naming the third id acknowledges the two before it as well, so the answer starts at blob 3 and
  // holds two blobs although ten were allowed.
  auto rest = run(as_bob->dequeue_acked(box, (*first)[2].id, 10));
  ASSERT_TRUE(rest.has_value());
  ASSERT_EQ(rest->size(), 2u);
  EXPECT_EQ((*rest)[0].data, base::Bytes{3});
  EXPECT_TRUE(run(as_bob->dequeue_acked(box, rest->back().id, 10))->empty());
  // The owner's mailbox stays closed to anyone else, acknowledged or not.
  ASSERT_TRUE(run(anonymous->enqueue(box, base::Bytes{9})).has_value());
  // If this were honoured, the highest possible id would acknowledge the whole mailbox. The
  // owner's dequeue on the next line shows that the blob is still there.
  EXPECT_FALSE(run(anonymous->dequeue_acked(box, UINT64_MAX, 10)).has_value());
  EXPECT_EQ(*run(as_bob->dequeue(box)), Blob(base::Bytes{9}));
}

TEST_P(RelayEndToEnd, ForgedOrStaleSignaturesChangeNothing) {
  auto bob = mavo::test::test_signer(13);
  auto mallory = mavo::test::test_signer(14);
  auto alice = mavo::test::test_signer(15);
  auto as_bob = make(bob);
  auto anonymous = make();
  const std::string own = "grp-8::" + bob.identity();
  const std::string bob_box = alice.identity() + "__" + bob.identity() + "::" + bob.identity();
  ASSERT_TRUE(run(anonymous->enqueue(own, base::Bytes{9})).has_value());

  const int64_t now = now_ms();
  struct Forgery {
    const char* what;
    const mavo::crypto::Signer* key;  // who really signs
    int64_t ts;
  };
  // Each entry spoils one thing only: the first has a current time but the wrong key, the other
  // two have the right key but a time six minutes off.
  const Forgery forgeries[] = {
      {"another key", &mallory, now},
      {"stale", &bob, now - 6 * 60 * 1000},
      {"from the future", &bob, now + 6 * 60 * 1000},
  };
  for (const auto& f : forgeries) {
    SCOPED_TRACE(f.what);
    // Dequeue in bob's name.
    auto deq_sig = mavo::crypto::sign_ed25519(f.key->key(), wire::dequeue_signed_bytes(bob.identity(), own, f.ts));
    // Enqueue in alice's name into bob's one-to-one mailbox.
    base::Bytes payload = {7};
    // A key of bob stands for "the rightful signer" in the table. The enqueue speaks for alice, so
    // her key takes that place here, and mallory's is used otherwise.
    auto enq_sig = mavo::crypto::sign_ed25519(
        f.key == &bob ? alice.key() : mallory.key(),
        wire::enqueue_signed_bytes(alice.identity(), bob_box, mavo::crypto::blake3_hash(payload), f.ts));
    if (GetParam() == Kind::Http) {
      auto client = HttpClient::build({});
      ASSERT_TRUE(client);
      auto deq = http_get(relay_->http_url() + "/v1/queue/" + encode_path_segment(own));
      deq.headers = {{"x-deq-sender", bob.identity()}, {"x-deq-ts", std::to_string(f.ts)},
                     {"x-deq-sig", base::base64_encode(deq_sig)}};
      EXPECT_EQ(run((*client)->send(deq))->status, 401);
      auto enq = http_post(relay_->http_url() + "/v1/queue/" + encode_path_segment(bob_box), payload);
      enq.headers = {{"x-enq-sender", alice.identity()}, {"x-enq-ts", std::to_string(f.ts)},
                     {"x-enq-sig", base::base64_encode(enq_sig)}};
      EXPECT_EQ(run((*client)->send(enq))->status, 401);
    } else {
      // Going below the transport's own methods lets the test fill in the sender, time and
      // signature by hand. Both non-HTTP transports are FrameTransports; for another type the cast
      // would throw.
      auto& frames = dynamic_cast<FrameTransport&>(*anonymous);
      auto deq = run(frames.exchange(wire::Dequeue{own, {bob.identity(), static_cast<uint64_t>(f.ts), deq_sig}},
                                     std::chrono::seconds(20)));
      ASSERT_TRUE(deq.has_value()) << deq.error().message();
      // The exchange itself succeeds: a refusal is a reply from the relay, not a transport error.
      EXPECT_EQ(*deq, wire::RelayReply(wire::ReplyNack{}));
      auto enq = run(frames.exchange(wire::Enqueue{bob_box, payload, {alice.identity(), static_cast<uint64_t>(f.ts), enq_sig}},
                                     std::chrono::seconds(20)));
      ASSERT_TRUE(enq.has_value());
      EXPECT_EQ(*enq, wire::RelayReply(wire::ReplyNack{}));
    }
  }
  // Nothing was taken and nothing was put.
  EXPECT_EQ(*run(as_bob->dequeue(own)), Blob(base::Bytes{9}));
  EXPECT_EQ(*run(as_bob->dequeue(bob_box)), Blob());
}

TEST_P(RelayEndToEnd, DequeueWaitWokenOrTimedOut) {
  // Two transports, so that the enqueue does not depend on the one that is busy waiting.
  auto sender = make();
  auto waiter = make();
  asio::io_context io;
  std::optional<CoreResult<Blob>> woken;
  auto started = std::chrono::steady_clock::now();
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { std::string mb = "link:w1";
    woken = co_await waiter->dequeue_wait(mb, 20); },
                 asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    // The delay gives the waiter time to be parked at the relay before the blob arrives, so that
    // the test covers waking up and not just finding a blob already there.
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(300));
    co_await t.async_wait(asio::use_awaitable);
    std::string mb = "link:w1";
    base::Bytes blob = {42};
    auto r = co_await sender->enqueue(mb, blob);
    EXPECT_TRUE(r.has_value());
  }, asio::detached);
  // Returns once both coroutines have finished, so the locals they capture by reference outlive
  // them.
  io.run();
  ASSERT_TRUE(woken && woken->has_value()) << (woken ? woken->error().message() : "no answer");
  EXPECT_EQ(**woken, Blob(base::Bytes{42}));
  // The wait was allowed 20 seconds. An answer in under 10 shows that the enqueue woke it, not the
  // time limit.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));

  started = std::chrono::steady_clock::now();
  auto empty = run(waiter->dequeue_wait("link:w2", 1));
  ASSERT_TRUE(empty.has_value()) << empty.error().message();
  EXPECT_EQ(*empty, Blob());
  // A wait that runs out is a success without a blob. The lower bound shows that the relay really
  // waited, with 100 ms of slack under the one second asked for.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(900));
}

TEST_P(RelayEndToEnd, BlobsSurviveARestart) {
  auto bob = mavo::test::test_signer(16);
  {
    auto t = make();
    ASSERT_TRUE(run(t->enqueue("grp-2::" + bob.identity(), base::Bytes{1, 1})).has_value());
    ASSERT_TRUE(run(t->publish_key_package(bob.identity(), base::Bytes{2, 2})).has_value());
  }
  restart_relay();
  // Signed as bob this time, since taking from his mailbox needs his signature, while filling it
  // above did not.
  auto t = make(bob);
  EXPECT_EQ(*run(t->dequeue("grp-2::" + bob.identity())), Blob(base::Bytes{1, 1}));
  EXPECT_EQ(*run(t->fetch_key_package(bob.identity())), Blob(base::Bytes{2, 2}));
}

// The reply bound holds a batch of one largest blob, so no mailbox can hold a blob that
// never comes out; one byte more never gets in.
TEST_P(RelayEndToEnd, TheLargestBlobComesOutAtTheHeadOfAMailbox) {
  auto t = make();
  const base::Bytes big(wire::kMaxBlobBytes, 0x5A);
  ASSERT_TRUE(run(t->enqueue("link:big", big)).has_value());
  auto plain = run(t->dequeue("link:big"));
  ASSERT_TRUE(plain.has_value()) << plain.error().message();
  ASSERT_TRUE(plain->has_value());
  EXPECT_TRUE(**plain == big);

  // At the head of an acknowledged mailbox it goes out alone, and what follows next.
  ASSERT_TRUE(run(t->enqueue("link:head", big)).has_value());
  ASSERT_TRUE(run(t->enqueue("link:head", base::Bytes{1, 2})).has_value());
  auto first = run(t->dequeue_acked("link:head", 0, 64));
  ASSERT_TRUE(first.has_value()) << first.error().message();
  // Up to 64 blobs were asked for and two are waiting, but the size bound on the reply leaves room
  // only for the first.
  ASSERT_EQ(first->size(), 1u);
  EXPECT_TRUE((*first)[0].data == big);
  auto second = run(t->dequeue_acked("link:head", (*first)[0].id, 64));
  ASSERT_TRUE(second.has_value()) << second.error().message();
  ASSERT_EQ(second->size(), 1u);
  EXPECT_EQ((*second)[0].data, (base::Bytes{1, 2}));
  auto none = run(t->dequeue_acked("link:head", (*second)[0].id, 64));
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  EXPECT_FALSE(run(t->enqueue("link:big1", base::Bytes(wire::kMaxBlobBytes + 1, 0x5A))).has_value());
}

INSTANTIATE_TEST_SUITE_P(Transports, RelayEndToEnd, ::testing::Values(Kind::Http, Kind::Quic, Kind::Tunnel),
                         kind_name);

class RelayThroughProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!RelayProcess::available()) GTEST_SKIP() << "relay program not built";
    dir_ = fresh_dir();
    auto r = RelayProcess::start(dir_);
    ASSERT_TRUE(r.has_value()) << r.error();
    relay_ = std::move(*r);
  }
  void TearDown() override {
    relay_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  fs::path dir_;
  std::unique_ptr<RelayProcess> relay_;
};

TEST_F(RelayThroughProxy, HttpsClientWithLoginAndHostileChatId) {
  // The colon in the password checks that the login is not split at the wrong place on its way to
  // the proxy.
  mavo::tools::Socks5Proxy proxy({.credentials = std::pair<std::string, std::string>("user", "pa:ss")});
  auto via = HttpTransport::create("http://localhost:" + std::to_string(relay_->http_port()),
                                   ProxyConfig{"127.0.0.1", "user", "pa:ss", proxy.port()});
  ASSERT_TRUE(via.has_value());
  auto bob = mavo::test::test_signer(17);
  (*via)->set_signer(bob);
  // A chat id that would climb out of its route if it were not one path segment.
  const std::string hostile = "../keypackages/" + bob.identity() + "?wait=1#x/..";
  const std::string mailbox = hostile + "::" + bob.identity();
  ASSERT_TRUE(run((*via)->enqueue(mailbox, base::Bytes{6})).has_value());
  // Had the "../keypackages/" part taken effect, the blob could have landed on bob's key package
  // shelf. It must still be empty.
  EXPECT_EQ(*run((*via)->fetch_key_package(bob.identity())), Blob());
  // The name arrived whole: the tunnel, which sends it unencoded, finds the blob there.
  mavo::tools::Socks5Proxy open_proxy;
  TunnelTransport tunnel("127.0.0.1:" + std::to_string(relay_->frames_port()), bob,
                         asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), open_proxy.port()));
  EXPECT_EQ(*run(tunnel.dequeue(mailbox)), Blob(base::Bytes{6}));
  // Two requests went through this proxy but it saw one login, so the second request did not log
  // in again.
  EXPECT_EQ(proxy.logins(), 1);
  ASSERT_FALSE(proxy.connects().empty());
  EXPECT_EQ(proxy.connects()[0].host, "localhost");
}
