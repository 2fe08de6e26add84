// Rules bound to an account hold however its id is written; an acknowledgement deletes
// only what was handed out; no account can exhaust the relay through its revocations,
// waits or drafts; a deleted account leaves nothing that still answers.
#include <sys/socket.h>

#include <chrono>
#include <future>
#include <nlohmann/json.hpp>

#include "mavo/crypto/credential.h"
#include "mavo/relay/accounts.h"
#include "mavo/wire/account_auth.h"
#include "mavo/wire/relay_auth.h"
#include "relay_fixture.h"

namespace mavo::relay::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

std::string signed_revocation(const Account& a, std::string_view as, std::string_view fpr, int64_t ts) {
  auto sig = crypto::sign_ed25519(a.key, wire::device_revoke_signed_bytes(as, fpr, static_cast<uint64_t>(ts)));
  return json{{"device_fpr", fpr}, {"ts", ts}, {"sig", base::base64_encode(sig)}}.dump();
}

Headers signed_deletion(const Account& a, std::string_view as, int64_t ts) {
  auto sig = crypto::sign_ed25519(a.key, wire::account_delete_signed_bytes(as, static_cast<uint64_t>(ts)));
  return {{"x-account-ts", std::to_string(ts)}, {"x-account-sig", base::base64_encode(sig)}};
}

// The three spellings of one account id.
std::vector<std::string> spellings(const Account& a) { return {a.id, a.hex, base::hex_encode_upper(a.key.public_key())}; }

// A linked device of an account, signing as the account in a given spelling.
struct Phone {
  crypto::SigningKey key = crypto::ed25519_signing_key(base::random_array<32>());
  crypto::DeviceCertificate cert;
  explicit Phone(const Account& a) : cert(crypto::sign_device_cert(a.key, key.public_key())) {}
  std::string fpr() const { return wire::device_key_fingerprint(key.public_key()); }

  wire::FrameAuth with(std::string_view sender, base::BytesView message, int64_t ts) const {
    return {std::string(sender), static_cast<uint64_t>(ts), crypto::sign_ed25519(key, message),
            base::Bytes(key.public_key().begin(), key.public_key().end()), base::Bytes(cert.begin(), cert.end())};
  }
  wire::FrameAuth dequeue(std::string_view as, std::string_view mailbox, int64_t ts) const {
    return with(as, wire::dequeue_signed_bytes(as, mailbox, static_cast<uint64_t>(ts)), ts);
  }
  wire::FrameAuth updates(std::string_view as, int64_t ts) const {
    return with(as, wire::updates_signed_bytes(as, as, static_cast<uint64_t>(ts)), ts);
  }
  wire::FrameAuth drafts(std::string_view as, std::string_view body, int64_t ts) const {
    return with(as, wire::drafts_signed_bytes(as, as, crypto::blake3_hash(base::as_bytes(body)), static_cast<uint64_t>(ts)),
                ts);
  }
};

Headers device_headers(const wire::FrameAuth& a) {
  Headers h = deq_headers(a);
  h.emplace_back("x-deq-device", base::base64_encode(a.device_key));
  h.emplace_back("x-deq-cert", base::base64_encode(a.device_cert));
  return h;
}

std::string draft_record(std::string_view chat, size_t bytes, int64_t ts) {
  return json{{"chatId", chat}, {"blob", std::vector<int>(bytes, 7)}, {"ts", ts}}.dump();
}

class AccountBound : public RelayTest {
 protected:
  int64_t t = 0;
  int64_t ts() { return now() + ++t; }
  HttpResult write_draft(const Account& a, const std::string& body) {
    const uint64_t when = static_cast<uint64_t>(ts());
    auto bytes = wire::drafts_signed_bytes(a.id, a.id, crypto::blake3_hash(base::as_bytes(body)), when);
    return http_call(http_port(), http::verb::put, "/v1/drafts/" + a.id, body,
                     deq_headers({a.id, when, crypto::sign_ed25519(a.key, bytes)}));
  }
  unsigned put_draft(const Account& a, const std::string& body) { return write_draft(a, body).status; }
  HttpResult pull_drafts(const Account& a) {
    const uint64_t when = static_cast<uint64_t>(ts());
    auto bytes = wire::drafts_signed_bytes(a.id, a.id, crypto::blake3_hash(base::as_bytes(std::string_view())), when);
    return get("/v1/drafts/" + a.id, deq_headers({a.id, when, crypto::sign_ed25519(a.key, bytes)}));
  }
};

// Revoked under one spelling, the device is refused under every spelling, on every route
// a device may use: dequeue (HTTP and frames), drafts and the updates poll.
TEST_F(AccountBound, ARevokedDeviceIsRefusedUnderEverySpelling) {
  for (size_t revoked_as = 0; revoked_as < 3; ++revoked_as) {
    auto alice = Account::make();
    Phone phone(alice);
    const auto names = spellings(alice);
    ASSERT_EQ(post("/v1/devices/" + names[revoked_as] + "/revoke",
                   signed_revocation(alice, names[revoked_as], phone.fpr(), now()))
                  .status,
              200);
    for (const auto& as : names) {
      const std::string mailbox = as + "-welcome";
      ASSERT_EQ(post("/v1/queue/" + mailbox, "w").status, 200);
      const std::string where = "revoked as " + names[revoked_as] + ", signed as " + as;
      EXPECT_EQ(get("/v1/queue/" + mailbox, device_headers(phone.dequeue(as, mailbox, ts()))).status, 401u) << where;
      EXPECT_EQ(frames_request(frames_port(), wire::Dequeue{mailbox, phone.dequeue(as, mailbox, ts())}),
                wire::RelayReply(wire::ReplyNack{}))
          << where;
      EXPECT_EQ(get("/v1/updates/" + as + "?wait=0", device_headers(phone.updates(as, ts()))).status, 401u) << where;
      const std::string body = draft_record("c", 1, 1);
      EXPECT_EQ(http_call(http_port(), http::verb::put, "/v1/drafts/" + as, body,
                          device_headers(phone.drafts(as, body, ts())))
                    .status,
                401u)
          << where;
      EXPECT_EQ(get("/v1/drafts/" + as, device_headers(phone.drafts(as, "", ts()))).status, 401u) << where;
      // The account key itself still reads.
      EXPECT_EQ(get("/v1/queue/" + mailbox, deq_headers(alice.sign_dequeue(mailbox, ts(), as))).status, 200u) << where;
    }
    // One list, whichever spelling asks.
    for (const auto& as : names) {
      EXPECT_EQ(json::parse(get("/v1/revoked-devices/" + as).body)["fprs"], json::array({phone.fpr()})) << as;
    }
  }
}

TEST_F(AccountBound, AnAcknowledgementBeyondWhatWasHandedOutIsRefused) {
  auto bob = Account::make();
  const std::string mailbox = "grp-1::" + bob.id;
  auto take = [&](uint64_t ack, uint64_t max) {
    return get("/v1/queue/" + mailbox + "?ack=" + std::to_string(ack) + "&max=" + std::to_string(max),
               deq_headers(bob.sign_dequeue_acked(mailbox, ack, max, 0, ts())));
  };
  auto frame = [&](uint64_t ack, uint64_t max) {
    return frames_request(frames_port(),
                          wire::DequeueAcked{mailbox, ack, max, 0, bob.sign_dequeue_acked(mailbox, ack, max, 0, ts())});
  };
  for (int i = 0; i < 3; ++i) ASSERT_EQ(post("/v1/queue/" + mailbox, "b" + std::to_string(i)).status, 200);
  auto first = frame(0, 1);
  ASSERT_TRUE(std::holds_alternative<wire::ReplyBatch>(first));
  const auto& batch = std::get<wire::ReplyBatch>(first);
  ASSERT_EQ(batch.blobs.size(), 1u);
  const uint64_t id = batch.blobs[0].id, epoch = batch.epoch;
  EXPECT_NE(epoch, 0u);
  // Queued but never handed out, or far beyond: refused, naming the last id handed out.
  for (uint64_t ack : {id + 2, uint64_t{INT64_MAX}, UINT64_MAX}) {
    auto r = take(ack, 10);
    EXPECT_EQ(r.status, 409u) << ack;
    EXPECT_EQ(r.body, std::to_string(id) + "\n") << ack;
    EXPECT_EQ(frame(ack, 10), wire::RelayReply(wire::ReplyAckRefused{epoch, id})) << ack;
  }
  // Nothing was deleted: all three are still there.
  EXPECT_EQ(std::get<wire::ReplyBatch>(frame(0, 10)).blobs.size(), 3u);
  const uint64_t last = std::get<wire::ReplyBatch>(frame(0, 10)).blobs.back().id;
  EXPECT_EQ(take(last, 10).status, 204u);  // acknowledges all three
  // A restart keeps the store and its epoch; a store made anew starts ids and its epoch
  // again, and the old position acknowledges nothing there.
  restart();
  EXPECT_EQ(frame(last, 10), wire::RelayReply(wire::ReplyEmpty{}));
  ASSERT_EQ(post("/v1/queue/" + mailbox, "after").status, 200);
  auto after = frame(last, 10);
  ASSERT_TRUE(std::holds_alternative<wire::ReplyBatch>(after));
  EXPECT_EQ(std::get<wire::ReplyBatch>(after).epoch, epoch);
  const uint64_t kept = std::get<wire::ReplyBatch>(after).blobs.at(0).id;
  EXPECT_GT(kept, last);
  EXPECT_EQ(take(kept, 10).status, 204u);
  server.reset();
  for (const char* f : {"relay.db", "relay.db-wal", "relay.db-shm"}) std::filesystem::remove(dir.path / f);
  start();
  ASSERT_EQ(post("/v1/queue/" + mailbox, "new").status, 200);
  auto refused = frame(kept, 10);
  ASSERT_TRUE(std::holds_alternative<wire::ReplyAckRefused>(refused));
  const uint64_t fresh = std::get<wire::ReplyAckRefused>(refused).epoch;
  EXPECT_NE(fresh, epoch);
  EXPECT_EQ(take(kept, 10).status, 409u);
  auto again = frame(0, 10);
  ASSERT_TRUE(std::holds_alternative<wire::ReplyBatch>(again));
  EXPECT_EQ(std::get<wire::ReplyBatch>(again).epoch, fresh);
  ASSERT_EQ(std::get<wire::ReplyBatch>(again).blobs.size(), 1u);
  EXPECT_EQ(base::to_string(std::get<wire::ReplyBatch>(again).blobs[0].data), "new");
}

TEST_F(AccountBound, ARevocationListIsCheckedCappedAndServedSigned) {
  auto alice = Account::make();
  const std::string route = "/v1/devices/" + alice.id + "/revoke";
  for (const std::string& bad : {std::string(64, 'A'), std::string(63, 'a'), std::string(65, 'a'),
                                 std::string(512 * 1024, 'a'), std::string(63, 'a') + "g"}) {
    EXPECT_EQ(post(route, signed_revocation(alice, alice.id, bad, now())).status, 400) << bad.substr(0, 70);
  }
  auto fpr = [](size_t i) {
    std::string hex = base::hex_encode(crypto::blake3_hash(base::as_bytes(std::to_string(i))));
    return hex;
  };
  for (size_t i = 0; i < kMaxRevocationsPerAccount; ++i) {
    const std::string& as = i % 2 ? alice.hex : alice.id;
    ASSERT_EQ(post("/v1/devices/" + as + "/revoke", signed_revocation(alice, as, fpr(i), now())).status, 200) << i;
  }
  EXPECT_EQ(post(route, signed_revocation(alice, alice.id, fpr(kMaxRevocationsPerAccount), now())).status, 429);
  EXPECT_EQ(post(route, signed_revocation(alice, alice.id, fpr(0), now())).status, 200);  // known already
  auto listed = get("/v1/revoked-devices/" + alice.id);
  ASSERT_EQ(listed.status, 200);
  EXPECT_LT(listed.body.size(), 128u * 1024);  // where 40 entries of 512 KiB once made 20 MB
  // Every entry carries the account's own signature, which a reader checks.
  auto doc = json::parse(listed.body);
  ASSERT_EQ(doc["entries"].size(), kMaxRevocationsPerAccount);
  for (const auto& e : doc["entries"]) {
    const std::string as = e["account"], f = e["device_fpr"];
    EXPECT_TRUE(as == alice.id || as == alice.hex);
    auto sig = base::base64_decode(e["sig"].get<std::string>());
    ASSERT_TRUE(sig.has_value());
    EXPECT_TRUE(crypto::verify_ed25519(alice.key.public_key(),
                                       wire::device_revoke_signed_bytes(as, f, e["ts"].get<uint64_t>()), *sig));
  }
}

// One peer's waiting polls leave room for everyone else: past its share they are
// answered at once, and a connection between requests gives way to a new one.
TEST_F(AccountBound, WaitingPollsOfOnePeerLeaveRoomForOthers) {
  constexpr int kPolls = 1100;
  asio::io_context ioc;
  std::vector<std::unique_ptr<asio::ip::tcp::socket>> polls;
  for (int i = 0; i < kPolls; ++i) {
    auto s = std::make_unique<asio::ip::tcp::socket>(ioc);
    s->open(asio::ip::tcp::v4());
    s->bind({asio::ip::make_address("127.0.0.2"), 0});
    s->connect({asio::ip::make_address("127.0.0.1"), http_port()});
    std::string req = "GET /v1/queue/link:poll-" + std::to_string(i) +
                      "?wait=60 HTTP/1.1\r\nHost: x\r\n\r\n";
    asio::write(*s, asio::buffer(req));
    polls.push_back(std::move(s));
  }
  // Wait until the relay has seen every poll: those past the peer's share are answered.
  auto answered = [&] {
    std::lock_guard lock(log_mutex);
    return std::count_if(log.begin(), log.end(),
                         [](const std::string& l) { return l.find("/v1/queue/link:poll-") != std::string::npos; });
  };
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (answered() < static_cast<long>(kPolls - kMaxWaitsPerPeer) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_GE(answered(), static_cast<long>(kPolls - kMaxWaitsPerPeer));
  auto bob = Account::make();
  const std::string mailbox = bob.id + "-welcome";
  auto started = std::chrono::steady_clock::now();
  auto reply = std::async(std::launch::async, [&] {
    return get("/v1/queue/" + mailbox, deq_headers(bob.sign_dequeue(mailbox, now()))).status;
  });
  ASSERT_EQ(reply.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(reply.get(), 204u);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
}

TEST_F(AccountBound, DraftsAreBoundedPerAccountAndAStaleWriteIsRefused) {
  auto alice = Account::make();
  // A stale write is refused with the time kept; a time far ahead is refused outright.
  EXPECT_EQ(put_draft(alice, draft_record("a", 3, 20)), 200u);
  auto r = write_draft(alice, draft_record("a", 3, 15));
  EXPECT_EQ(r.status, 409u);
  EXPECT_EQ(json::parse(r.body), json({{"ts", 20}}));
  EXPECT_EQ(put_draft(alice, draft_record("b", 3, INT64_MAX)), 400u);
  EXPECT_EQ(put_draft(alice, draft_record("b", 3, now() + 60 * 60 * 1000)), 400u);
  EXPECT_EQ(put_draft(alice, draft_record("b", 3, now())), 200u);
  // Full-sized drafts fill the account's share long before its count of chats.
  size_t stored = 2;
  unsigned last = 200;
  for (size_t i = 0; i < 100 && last == 200; ++i) {
    last = put_draft(alice, draft_record("big-" + std::to_string(i), kMaxDraftBlobBytes, 1));
    if (last == 200) ++stored;
  }
  EXPECT_EQ(last, 429u);
  EXPECT_LE(stored * kMaxDraftBlobBytes, kMaxDraftBytesPerAccount + kMaxDraftBlobBytes);
  // A kept chat may still change within the share, and one reply stays bounded.
  EXPECT_EQ(put_draft(alice, draft_record("big-0", 10, 2)), 200u);
  auto pulled = pull_drafts(alice);
  ASSERT_EQ(pulled.status, 200u);
  EXPECT_LT(pulled.body.size(), 5 * kMaxDraftBytesPerAccount);
  EXPECT_EQ(json::parse(pulled.body).size(), stored);
}

// After a signed deletion nothing bound to the account answers, in any spelling, and
// what the relay kept for it is gone.
TEST_F(AccountBound, ADeletedAccountIsRefusedEverywhere) {
  auto alice = Account::make(), bob = Account::make();
  Phone phone(alice);
  const std::string inbox = "grp-1::" + alice.id, welcome = alice.hex + "-welcome";
  ASSERT_EQ(post("/v1/keypackages/" + alice.hex, "kp").status, 200);
  ASSERT_EQ(post("/v1/queue/" + inbox, "unread").status, 200);
  ASSERT_EQ(post("/v1/queue/" + welcome, "invite").status, 200);
  ASSERT_EQ(put_draft(alice, draft_record("c", 3, 1)), 200u);
  const int64_t deleted_at = now();
  const Headers deletion = signed_deletion(alice, alice.id, deleted_at);
  ASSERT_EQ(http_call(http_port(), http::verb::delete_, "/v1/accounts/" + alice.id, {}, deletion).status, 200u);

  const std::string direct = alice.hex + "__" + bob.hex + "::" + bob.hex;
  const base::Bytes payload = base::to_bytes("hi");
  struct Case {
    const char* what;
    std::function<unsigned()> call;
  };
  const std::vector<Case> cases = {
      {"deletion replayed",
       [&] { return http_call(http_port(), http::verb::delete_, "/v1/accounts/" + alice.id, {}, deletion).status; }},
      {"deletion in the hex spelling",
       [&] {
         return http_call(http_port(), http::verb::delete_, "/v1/accounts/" + alice.hex, {},
                          signed_deletion(alice, alice.hex, ts()))
             .status;
       }},
      {"acknowledged dequeue",
       [&] {
         return get("/v1/queue/" + inbox + "?ack=0&max=8", deq_headers(alice.sign_dequeue_acked(inbox, 0, 8, 0, ts())))
             .status;
       }},
      {"device dequeue", [&] { return get("/v1/queue/" + welcome, device_headers(phone.dequeue(alice.hex, welcome, ts()))).status; }},
      {"enqueue into its mailbox", [&] { return post("/v1/queue/" + inbox, "more").status; }},
      {"enqueue signed by it",
       [&] { return post("/v1/queue/" + direct, "hi", enq_headers(alice.sign_enqueue(direct, payload, ts()))).status; }},
      {"key package fetch", [&] { return get("/v1/keypackages/" + alice.id).status; }},
      {"key package count", [&] { return get("/v1/keypackages/" + alice.hex + "/count").status; }},
      {"device list", [&] { return get("/v1/keypackages/" + alice.id + "/devices").status; }},
      {"key package publish", [&] { return post("/v1/keypackages/" + alice.hex, "kp2").status; }},
      {"drafts read", [&] { return pull_drafts(alice).status; }},
      {"drafts write", [&] { return put_draft(alice, draft_record("d", 3, 2)); }},
      {"revocation",
       [&] { return static_cast<unsigned>(post("/v1/devices/" + alice.id + "/revoke", signed_revocation(alice, alice.id, phone.fpr(), now())).status); }},
      {"revocation list", [&] { return get("/v1/revoked-devices/" + alice.hex).status; }},
      {"updates", [&] { return get("/v1/updates/" + alice.id + "?wait=0", deq_headers(alice.sign_updates(alice.id, ts()))).status; }},
  };
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) EXPECT_EQ(c.call(), 410u) << c.what << (round ? " after a restart" : "");
    EXPECT_EQ(frames_request(frames_port(), wire::FetchKeyPackage{alice.hex}), wire::RelayReply(wire::ReplyNack{}));
    EXPECT_EQ(frames_request(frames_port(), wire::KeyPackageDevices{alice.hex}), wire::RelayReply(wire::ReplyNack{}));
    EXPECT_EQ(frames_request(frames_port(), wire::Dequeue{welcome, alice.sign_dequeue(welcome, ts(), alice.hex)}),
              wire::RelayReply(wire::ReplyNack{}));
    restart();
  }
  // What was kept for it is gone from the files, not only hidden.
  server.reset();
  auto store = Store::open(dir.path / "relay.db");
  ASSERT_TRUE(store.has_value());
  EXPECT_EQ(*(*store)->key_package_count(alice.hex), 0u);
  for (const auto& box : {inbox, welcome}) EXPECT_TRUE((*store)->peek_blobs(box, 0, 10, 1 << 20)->empty()) << box;
  EXPECT_TRUE((*store)->drafts(alice.hex)->empty());
  store->reset();
  start();
  // Another account is untouched.
  EXPECT_EQ(post("/v1/keypackages/" + bob.hex, "kp").status, 200);
  EXPECT_EQ(get("/v1/keypackages/" + bob.id).body, "kp");
}

// A device's mailboxes are read by that device alone; its key packages are filed on a
// shelf of its own, listed with the account's, and a revoked device's are neither
// listed, published nor handed out.
TEST_F(AccountBound, ADevicesMailboxesAreItsOwn) {
  auto alice = Account::make();
  auto bob = Account::make();
  auto eve = Account::make();
  Phone phone(alice), tablet(alice), evil(eve);
  const std::string mine = wire::device_address(alice.id, phone.fpr());
  for (const std::string& box : {"grp-1::" + mine, mine + "-welcome"}) {
    ASSERT_EQ(post("/v1/queue/" + box, "x").status, 200);
    const std::string route = "/v1/queue/" + box;
    struct Case {
      const char* who;
      Headers headers;
    } refused[] = {
        {"the account key", deq_headers(alice.sign_dequeue(box, ts()))},
        {"another device of the account", device_headers(tablet.dequeue(alice.id, box, ts()))},
        {"another account's device as the account", device_headers(evil.dequeue(alice.id, box, ts()))},
        {"another account's device as itself", device_headers(evil.dequeue(eve.id, box, ts()))},
        {"nobody", {}},
    };
    for (const auto& c : refused) EXPECT_EQ(get(route, c.headers).status, 401u) << box << ": " << c.who;
    auto own = device_headers(phone.dequeue(alice.hex, box, ts()));
    EXPECT_EQ(get(route, own).body, "x") << box;
    EXPECT_EQ(get(route, own).status, 401u) << box << ": a replayed dequeue";
  }

  // In a one-to-one chat the other member and the account's own devices write into a
  // device's mailbox; nobody else does.
  const std::string direct = alice.id + "__" + bob.id + "::" + mine;
  auto put = [&](const Account& who) {
    return post("/v1/queue/" + direct, "m", enq_headers(who.sign_enqueue(direct, base::as_bytes(std::string("m")), ts())))
        .status;
  };
  EXPECT_EQ(put(bob), 200u);
  EXPECT_EQ(put(alice), 200u);
  EXPECT_EQ(put(eve), 401u);
  EXPECT_EQ(post("/v1/queue/" + direct, "m").status, 401u);

  // Shelves: the account's and each device's, listed under the account's canonical id.
  ASSERT_EQ(post("/v1/keypackages/" + alice.id, "kp0").status, 200);
  ASSERT_EQ(post("/v1/keypackages/" + mine, "kp1").status, 200);
  ASSERT_EQ(post("/v1/keypackages/" + wire::device_address(alice.hex, tablet.fpr()), "kp2").status, 200);
  auto listed = [&] { return get("/v1/keypackages/" + alice.id + "/devices").body; };
  std::vector<std::string> want = {alice.hex, wire::device_address(alice.hex, phone.fpr()),
                                   wire::device_address(alice.hex, tablet.fpr())};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(listed(), want[0] + "\n" + want[1] + "\n" + want[2] + "\n");
  // The frame transports get the same list.
  auto framed = [&](const std::string& who) { return frames_request(frames_port(), wire::KeyPackageDevices{who}); };
  EXPECT_EQ(framed(alice.id), wire::RelayReply(wire::ReplyNames{want}));
  EXPECT_EQ(get("/v1/keypackages/" + wire::device_address(alice.hex, phone.fpr()) + "/count").body, "1");
  ASSERT_EQ(post("/v1/devices/" + alice.id + "/revoke", signed_revocation(alice, alice.id, tablet.fpr(), now())).status,
            200);
  EXPECT_EQ(listed().find(tablet.fpr()), std::string::npos);
  std::erase(want, wire::device_address(alice.hex, tablet.fpr()));
  EXPECT_EQ(framed(alice.id), wire::RelayReply(wire::ReplyNames{want}));
  EXPECT_EQ(get("/v1/keypackages/" + wire::device_address(alice.id, tablet.fpr())).status, 204u);
  EXPECT_EQ(post("/v1/keypackages/" + wire::device_address(alice.id, tablet.fpr()), "kp3").status, 401u);
  // Another account's list holds none of these.
  EXPECT_EQ(get("/v1/keypackages/" + eve.id + "/devices").body, "");
  EXPECT_EQ(framed(eve.id), wire::RelayReply(wire::ReplyNames{}));
  EXPECT_EQ(get("/v1/keypackages/" + mine).body, "kp1");
}

// What arrives while an account's devices are busy wakes each of them once: one device
// taking the news leaves it for the other.
TEST_F(AccountBound, EachDeviceHearsOfWhatCameWhileItWasBusy) {
  auto alice = Account::make();
  Phone phone(alice), tablet(alice);
  auto poll = [&](const Phone& p) {
    return get("/v1/updates/" + alice.id + "?wait=0", device_headers(p.updates(alice.id, ts()))).status;
  };
  EXPECT_EQ(poll(phone), 204u);
  EXPECT_EQ(poll(tablet), 204u);
  ASSERT_EQ(post("/v1/queue/grp-1::" + wire::device_address(alice.id, tablet.fpr()), "x").status, 200);
  EXPECT_EQ(poll(phone), 200u);
  EXPECT_EQ(poll(phone), 204u);
  EXPECT_EQ(poll(tablet), 200u);
  EXPECT_EQ(poll(tablet), 204u);
  // The account key is a reader of its own.
  EXPECT_EQ(get("/v1/updates/" + alice.id + "?wait=0", deq_headers(alice.sign_updates(alice.id, ts()))).status, 204u);
}

}  // namespace
}  // namespace mavo::relay::test
