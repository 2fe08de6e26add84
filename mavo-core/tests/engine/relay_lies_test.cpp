// A relay that lies about ids, forgets its store or is replaced, and contacts that revoke
// devices which are not theirs: no message is lost and no stranger's revocation counts.
#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "engine_fixture.h"
#include "mavo/core/devices/revocations.h"
#include "mavo/core/engine/drain.h"
#include "mavo/wire/account_auth.h"
#include "mavo/wire/relay_auth.h"
#include "mavo/crypto/ed25519.h"
#include "mavo/wire/account_auth.h"
#include "mavo/wire/relay_auth.h"

using namespace mavo::test;
namespace crypto = mavo::crypto;

namespace {

constexpr uint64_t kFarAhead = uint64_t{1} << 62;

// Adds a junk blob with a far id after the first batch of `box` that carries blobs.
class JunkAhead final : public Forwarding {
 public:
  JunkAhead(std::unique_ptr<RelayTransport> inner, std::string box) : Forwarding(std::move(inner)), box_(std::move(box)) {}
  Task<CoreResult<std::vector<wire::QueuedBlob>>> dequeue_acked(std::string mailbox, uint64_t ack,
                                                          uint64_t max) const override {
    const bool mine = mailbox == box_;
    auto r = co_await inner_->dequeue_acked(std::move(mailbox), ack, max);
    if (r && mine && !r->empty() && !lied_) {
      lied_ = true;
      r->push_back({kFarAhead, base::Bytes(64, 0xEE)});
    }
    co_return r;
  }

 private:
  std::string box_;
  mutable bool lied_ = false;
};

// Numbers the ids of `box` far ahead until `replaced`, as one relay; afterwards passes the
// real ids, lower than anything before, as a relay set up anew that deletes nothing it
// never had.
class Replaced final : public Forwarding {
 public:
  static constexpr uint64_t kOffset = 1'000'000;
  Replaced(std::unique_ptr<RelayTransport> inner, std::string box) : Forwarding(std::move(inner)), box_(std::move(box)) {}
  bool replaced = false;
  Task<CoreResult<std::vector<wire::QueuedBlob>>> dequeue_acked(std::string mailbox, uint64_t ack,
                                                          uint64_t max) const override {
    if (mailbox != box_) co_return co_await inner_->dequeue_acked(std::move(mailbox), ack, max);
    uint64_t real = ack;
    if (!replaced && ack > kOffset) real = ack - kOffset;
    if (replaced && ack > kOffset) real = 0;
    auto r = co_await inner_->dequeue_acked(std::move(mailbox), real, max);
    if (r && !replaced)
      for (auto& b : *r) b.id += kOffset;
    co_return r;
  }

 private:
  std::string box_;
};

// Answers acknowledged dequeues from a script, and records what each request acknowledged.
class Scripted final : public RelayTransport {
 public:
  std::vector<MarkedBatch> script;
  std::vector<uint64_t> acks;
  std::string where = "relay-a";

  Task<CoreResult<void>> publish_key_package(std::string, base::Bytes) const override { co_return fail(); }
  Task<CoreResult<Blob>> fetch_key_package(std::string) const override { co_return fail(); }
  Task<CoreResult<void>> enqueue(std::string, base::Bytes) const override { co_return fail(); }
  Task<CoreResult<Blob>> dequeue(std::string) const override { co_return fail(); }
  Task<CoreResult<Blob>> dequeue_wait(std::string, uint64_t) const override { co_return fail(); }
  Task<CoreResult<MarkedBatch>> dequeue_marked(std::string, uint64_t ack, uint64_t) const override {
    auto* self = const_cast<Scripted*>(this);
    self->acks.push_back(ack);
    if (self->script.empty()) co_return MarkedBatch{};
    auto next = std::move(self->script.front());
    self->script.erase(self->script.begin());
    co_return next;
  }
  std::string address() const override { return where; }

 private:
  static std::unexpected<CoreError> fail() { return transport_fail("not scripted"); }
};

// Puts a transport of type T, made with `box`, in front of the account's own.
template <typename T>
T& in_front(Account& a, std::string box) {
  auto t = std::make_unique<T>(std::move(a.c().transport), std::move(box));
  auto* raw = t.get();
  a.c().transport = std::move(t);
  return *raw;
}

wire::QueuedBlob queued(uint64_t id) { return {id, base::to_bytes("b" + std::to_string(id))}; }

}  // namespace

class RelayLies : public RelayTest {
 protected:
  // A group of `owner` with `others`, each of whom has joined.
  std::string group(Account& owner, std::vector<Account*> others) {
    std::string chat_id = new_group_chat_id();
    auto& chat = start_group(owner.c(), chat_id, "Friends");
    for (auto* o : others) {
      auto r = run(owner.c().add_member(chat, o->id()));
      EXPECT_TRUE(r.has_value()) << r.error().message();
      for (auto* earlier : others) earlier->pass();
    }
    return chat_id;
  }
  void say(Account& a, const std::string& chat, const std::string& text) {
    auto r = run(a.c().send_text(*a.c().find_open(chat), text, {}, false));
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }
  std::vector<std::string> bodies(Account& a, const std::string& chat) {
    std::vector<std::string> out;
    for (auto& m : a.texts(chat)) out.push_back(m.body);
    return out;
  }
  // Drains `box` of `c` through the scripted relay, giving the ids taken.
  std::vector<uint64_t> drain(Client& c, const std::string& box) {
    std::vector<uint64_t> taken;
    auto r = run(drain_acked(
        c, box, 16,
        [&](wire::QueuedBlob& b) -> Task<Taken> {
          taken.push_back(b.id);
          co_return Taken::Next;
        },
        [] { return CoreResult<void>{}; }));
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return taken;
  }
};

TEST_F(RelayLies, AJunkBlobWithAFarIdAcknowledgesNothing) {
  auto& owner = account(80);
  auto& bob = account(81);
  std::string g = group(owner, {&bob});
  in_front<JunkAhead>(bob, mailbox_name(g, bob.id()));
  say(owner, g, "one");
  ASSERT_TRUE(bob.pass());
  say(owner, g, "two");
  for (int i = 0; i < 3; ++i) bob.pass();
  EXPECT_EQ(bodies(bob, g), (std::vector<std::string>{"one", "two"}));
}

TEST_F(RelayLies, IdsThatGoBackStartThePositionAgain) {
  auto& owner = account(82);
  auto& bob = account(83);
  std::string g = group(owner, {&bob});
  auto& relay = in_front<Replaced>(bob, mailbox_name(g, bob.id()));
  say(owner, g, "one");
  ASSERT_TRUE(bob.pass());
  relay.replaced = true;
  say(owner, g, "two");
  ASSERT_TRUE(bob.pass());
  say(owner, g, "three");
  ASSERT_TRUE(bob.pass());
  EXPECT_EQ(bodies(bob, g), (std::vector<std::string>{"one", "two", "three"}));
}

// The position counts in one store epoch of one relay address: a refusal, another epoch
// or another address starts it from 0, and nothing is skipped.
TEST_F(RelayLies, ThePositionFollowsTheStoreEpochAndTheRelayAddress) {
  auto& bob = account(84);
  auto scripted = std::make_unique<Scripted>();
  auto* relay = scripted.get();
  auto real = std::exchange(bob.c().transport, std::move(scripted));
  const std::string box = "grp-x::" + bob.id();
  relay->script = {MarkedBatch{{queued(5), queued(6)}, 7}, MarkedBatch{{}, 7}};
  EXPECT_EQ(drain(bob.c(), box), (std::vector<uint64_t>{5, 6}));
  // The store was set up anew: the relay refuses the old position.
  relay->script = {MarkedBatch{{}, 9, 0}, MarkedBatch{{queued(1), queued(2)}, 9}, MarkedBatch{{}, 9}};
  EXPECT_EQ(drain(bob.c(), box), (std::vector<uint64_t>{1, 2}));
  // Another epoch without a refusal: the batch counts from 0 as well.
  relay->script = {MarkedBatch{{queued(1)}, 11}, MarkedBatch{{}, 11}};
  EXPECT_EQ(drain(bob.c(), box), (std::vector<uint64_t>{1}));
  EXPECT_EQ(relay->acks, (std::vector<uint64_t>{0, 6, 6, 0, 2, 2, 1}));
  // Another relay address has no position yet.
  relay->where = "relay-b";
  relay->acks.clear();
  relay->script = {MarkedBatch{{}, 3}};
  EXPECT_TRUE(drain(bob.c(), box).empty());
  EXPECT_EQ(relay->acks, (std::vector<uint64_t>{0}));
  relay->where = "relay-a";
  relay->acks.clear();
  EXPECT_TRUE(drain(bob.c(), box).empty());
  EXPECT_EQ(relay->acks, (std::vector<uint64_t>{1}));
  bob.c().transport = std::move(real);
}

TEST_F(RelayLies, ARevocationCountsOnlyForTheRevokingAccountsOwnDevices) {
  auto& owner = account(85);
  auto& bob = account(86);
  auto& mallory = account(87);
  std::string g = group(owner, {&bob});
  const std::string fpr = device_fingerprint(owner.c().member.signature_key);
  // Mallory names the owner's device in her own list: it is not hers to revoke.
  ASSERT_EQ(*bob.c().revoke_devices_of(mallory.id(), {fpr}), 1u);
  say(owner, g, "still heard");
  ASSERT_TRUE(bob.pass());
  EXPECT_EQ(bodies(bob, g), (std::vector<std::string>{"still heard"}));
  // The owner's own revocation, in either spelling of the owner's id, counts.
  const std::string hex = base::hex_encode(*wire::identity_public_key(owner.id()));
  ASSERT_EQ(*bob.c().revoke_devices_of(hex, {fpr}), 1u);
  EXPECT_TRUE(*bob.c().is_revoked_device(owner.id(), fpr));
  EXPECT_FALSE(*bob.c().is_revoked_device(mallory.id(), std::string(64, 'a')));
  say(owner, g, "from a revoked device");
  ASSERT_TRUE(bob.pass());
  EXPECT_EQ(bodies(bob, g), (std::vector<std::string>{"still heard"}));
}

TEST(RevocationLists, OnlyAListTheAccountSignedCounts) {
  auto alice = account_key(90), mallory = account_key(91);
  const std::string id = crypto::account_id(alice.public_key());
  const std::string hex = base::hex_encode(alice.public_key());
  const std::string f1(64, 'a'), f2(64, 'b');
  auto entry = [](const crypto::SigningKey& key, const std::string& as, const std::string& fpr, uint64_t ts) {
    auto sig = crypto::sign_ed25519(key, wire::device_revoke_signed_bytes(as, fpr, ts));
    return nlohmann::json{{"device_fpr", fpr}, {"account", as}, {"ts", ts}, {"sig", base::base64_encode(sig)}};
  };
  auto list = [](std::vector<nlohmann::json> entries) {
    return nlohmann::json{{"fprs", nlohmann::json::array()}, {"entries", entries}}.dump();
  };
  using Fprs = std::optional<std::vector<std::string>>;
  auto tampered = entry(alice, id, f1, 5);
  tampered["ts"] = 6;
  struct Case {
    const char* what;
    std::string body;
    Fprs want;
  };
  const std::vector<Case> cases = {
      {"signed, in both spellings", list({entry(alice, id, f1, 5), entry(alice, hex, f2, 6)}), Fprs{{f1, f2}}},
      {"empty", list({}), Fprs{std::vector<std::string>{}}},
      {"one entry by another key", list({entry(alice, id, f1, 5), entry(mallory, id, f2, 6)}), std::nullopt},
      {"signed for another account",
       list({entry(mallory, crypto::account_id(mallory.public_key()), f1, 5)}), std::nullopt},
      {"a changed time", list({tampered}), std::nullopt},
      {"a fingerprint that is no fingerprint", list({entry(alice, id, "ABC", 5)}), std::nullopt},
      {"only the unsigned list", R"({"fprs":[")" + f1 + R"("]})", std::nullopt},
      {"not JSON", "fprs", std::nullopt},
      // The record is read strictly: a repeated member, or a time as text, spoils it.
      {"a repeated fingerprint",
       R"({"entries":[{"device_fpr":")" + f2 + R"(",)" + entry(alice, id, f1, 5).dump().substr(1) + "]}", std::nullopt},
      {"a time as text",
       R"({"entries":[{"device_fpr":")" + f1 + R"(","account":")" + id + R"(","ts":"5","sig":")" +
           entry(alice, id, f1, 5)["sig"].get<std::string>() + R"("}]})",
       std::nullopt},
      {"junk after the record", list({entry(alice, id, f1, 5)}) + "x", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verified_revocations(id, base::as_bytes(c.body)), c.want) << c.what;
  }
}
