// What a lying peer or a hostile relay can send: nothing of it changes what is stored.
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/secure.h"
#include "engine_fixture.h"
#include "mavo/core/group/groups.h"
#include "mavo/core/group/welcome.h"

using namespace mavo::test;

namespace {

// Keeps a copy of every enqueue.
class Recorder final : public Forwarding {
 public:
  using Forwarding::Forwarding;
  std::vector<std::pair<std::string, base::Bytes>> sent;

  Task<CoreResult<void>> enqueue(std::string mailbox, base::Bytes payload) const override {
    const_cast<Recorder*>(this)->sent.emplace_back(mailbox, payload);
    co_return co_await inner_->enqueue(std::move(mailbox), std::move(payload));
  }
};

}  // namespace

class Hostile : public RelayTest {
 protected:
  std::string make_group(Account& owner, std::vector<Account*> others) {
    std::string chat_id = new_group_chat_id();
    auto& chat = start_group(owner.c(), chat_id, "Friends");
    for (auto* o : others) {
      auto r = run(owner.c().add_member(chat, o->id()));
      EXPECT_TRUE(r.has_value()) << r.error().message();
      for (auto* earlier : others) earlier->pass();
    }
    return chat_id;
  }
  void enqueue_raw(const std::string& mailbox, base::Bytes blob) {
    auto t = HttpTransport::create(relay_->http_url(), std::nullopt);
    ASSERT_TRUE(t);
    auto r = run((*t)->enqueue(mailbox, std::move(blob)));
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }
  // A real MLS Welcome from `from`'s own group `group` to `to`, under the given meta.
  base::Bytes welcome_from(Account& from, Account& to, const std::string& group, const WelcomeMeta& meta) {
    auto& chat = start_group(from.c(), group, meta.name.value_or(""));
    auto kp = run(from.c().transport->fetch_key_package(to.id()));
    EXPECT_TRUE(kp && *kp);
    if (!kp || !*kp) return {};
    auto made = from.c().member.add_peer(chat.group, to.id(), **kp);
    EXPECT_TRUE(made);
    return made ? build_welcome_envelope(meta, made->second) : base::Bytes{};
  }
  void passes(Account& a, int n) {
    for (int i = 0; i < n; ++i) a.pass();
  }
};

TEST_F(Hostile, ForgedBlobsAreRetriedThenDroppedAndChangeNothing) {
  auto& owner = account(50);
  auto& bob = account(51);
  std::string g = make_group(owner, {&bob});
  const std::string box = mailbox_name(g, bob.id());
  const std::vector<base::Bytes> forged = {
      {},
      {0x00, 0x01, 0x00, 0x02},            // an MLS header and nothing after
      base::Bytes(4096, 0xAB),             // noise
      base::to_bytes(std::string("{\"ts\":1,\"event\":{\"kind\":\"text\",\"id\":\"x\",\"text\":\"plain\"}}")),
  };
  for (const auto& f : forged) enqueue_raw(box, f);
  passes(bob, 7);
  EXPECT_TRUE(bob.texts(g).empty());
  EXPECT_TRUE(bob.c().find_open(g)->buffered.empty());
  // The group still works.
  ASSERT_TRUE(run(owner.c().send_text(*owner.c().find_open(g), "real", {}, false)));
  bob.pass();
  ASSERT_EQ(bob.texts(g).size(), 1u);
  EXPECT_EQ(bob.texts(g)[0].body, "real");
}

TEST_F(Hostile, ForgedAndMalformedInvitationsOpenNothing) {
  auto& bob = account(52);
  auto& mallory = account(53);
  const std::string invites = bob.id() + "-welcome";
  enqueue_raw(invites, {});
  enqueue_raw(invites, {0, 0, 0, 200, '{'});
  // Real MLS Welcomes whose chat ids would name a path, another mailbox or a chat of Bob's own.
  for (std::string bad : std::vector<std::string>{"../../etc", "grp-a/b", "x::y", "self-group", "saved", "", bob.id() + "__" + mallory.id()}) {
    WelcomeMeta meta;
    meta.chat_id = bad;
    meta.name = "Trap";
    enqueue_raw(invites, welcome_from(mallory, bob, new_group_chat_id(), meta));
  }
  bob.pass();
  EXPECT_TRUE(bob.c().chats.empty());
  EXPECT_TRUE(bob.sink.named("chat:opened").empty());
  auto rows = bob.c().store->list_chats();
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
}

TEST_F(Hostile, AWelcomeForAKnownChatRewritesNothing) {
  auto& owner = account(54);
  auto& bob = account(55);
  auto& mallory = account(56);
  std::string g = make_group(owner, {&bob});
  ASSERT_TRUE(run(owner.c().send_event(*owner.c().find_open(g), ChatEvent::SetPerms{"{\"send\":false}"})));
  bob.pass();
  auto group_before = *bob.c().store->chat_group(g);

  // Mallory invites Bob into a group of her own under the same chat id.
  WelcomeMeta meta;
  meta.chat_id = g;
  meta.name = "Friends";
  meta.owner = mallory.id();
  meta.roles = "{\"" + mallory.id() + "\":\"admin\"}";
  meta.perms = "{\"send\":true}";
  meta.banned = "[\"" + owner.id() + "\"]";
  enqueue_raw(bob.id() + "-welcome", welcome_from(mallory, bob, "grp-mallory", meta));
  bob.sink.clear();
  bob.pass();

  EXPECT_EQ(*bob.c().store->chat_group(g), group_before);
  EXPECT_EQ(*bob.c().store->chat_owner(g), owner.id());
  EXPECT_EQ(*bob.c().store->chat_perms(g), "{\"send\":false}");
  EXPECT_EQ(*bob.c().banned_members(g), std::vector<std::string>{});
  EXPECT_EQ(*bob.c().role_of(g, mallory.id()), "member");
  EXPECT_TRUE(bob.sink.named("chat:opened").empty());
  // And the real group still carries messages.
  ASSERT_TRUE(run(owner.c().send_text(*owner.c().find_open(g), "still ours", {}, false)));
  bob.pass();
  EXPECT_EQ(bob.texts(g).back().body, "still ours");
}

TEST_F(Hostile, ReplayedBlobsAreNotStoredTwice) {
  auto& owner = account(57);
  auto& bob = account(58);
  std::string g = make_group(owner, {&bob});
  auto recorder = std::make_unique<Recorder>(std::move(owner.c().transport));
  auto* rec = recorder.get();
  owner.c().transport = std::move(recorder);
  ASSERT_TRUE(run(owner.c().send_text(*owner.c().find_open(g), "once", {}, false)));
  bob.pass();
  ASSERT_EQ(rec->sent.size(), 1u);
  for (int i = 0; i < 3; ++i) enqueue_raw(rec->sent[0].first, rec->sent[0].second);
  passes(bob, 7);
  ASSERT_EQ(bob.texts(g).size(), 1u);
  EXPECT_EQ(bob.sink.named("chat:event").size(), 1u);
}

TEST_F(Hostile, EventsWithIdsThatNameNoRowAreRefused) {
  auto& owner = account(59);
  auto& bob = account(60);
  std::string g = make_group(owner, {&bob});
  for (std::string bad : std::vector<std::string>{"../x", "a/b", "", std::string(200, 'a')}) {
    ASSERT_TRUE(run(owner.c().send_event(*owner.c().find_open(g), ChatEvent::Text{bad, "bad id", {}, false, std::nullopt})));
  }
  ASSERT_TRUE(run(owner.c().send_event(*owner.c().find_open(g), ChatEvent::SetBan{"../../x", true})));
  passes(bob, 7);
  EXPECT_TRUE(bob.texts(g).empty());
  EXPECT_EQ(*bob.c().banned_members(g), std::vector<std::string>{});
}

TEST_F(Hostile, JoinRequestsWithBadIdsAreSkipped) {
  auto& owner = account(61);
  auto& bob = account(62);
  std::string g = make_group(owner, {});
  ASSERT_TRUE(owner.c().store->set_chat_username(g, std::string("club_one")));
  for (std::string body : {"{\"id\":\"../../x\"}", "{\"id\":\"a/b\"}", "not json", "{\"id\":5}"}) {
    enqueue_raw(g + "-joinreq", base::to_bytes(body));
  }
  // Unsigned, it names Bob to no effect; signed by his key it lets him in.
  enqueue_raw(g + "-joinreq", base::to_bytes(std::string("{\"id\":\"") + bob.id() + "\"}"));
  owner.pass();
  EXPECT_TRUE(owner.c().find_open(g)->pending_joins.empty());
  EXPECT_EQ(other_members(owner.id(), owner.c().find_open(g)->group).size(), 0u);
  enqueue_raw(g + "-joinreq", make_join_request(g, bob.id(), bob.key));
  owner.pass();
  EXPECT_TRUE(owner.c().find_open(g)->pending_joins.empty());
  bob.pass();
  ASSERT_NE(bob.c().find_open(g), nullptr);
}

// A flood of signed join requests from accounts that cannot be added: the owner keeps at
// most 256 of them, the rest wait on the relay instead of growing the kept list, a pass
// tries only a few, and each one that can never be added is dropped, so that the flood
// is worked off and a genuine request behind it gets in.
TEST_F(Hostile, AFloodOfJoinRequestsIsKeptWithinBoundsAndWorkedOff) {
  auto& owner = account(66);
  auto& bob = account(67);
  std::string g = make_group(owner, {});
  ASSERT_TRUE(owner.c().store->set_chat_username(g, std::string("club_two")));
  for (int i = 0; i < 300; ++i) {
    std::array<uint8_t, 32> seed;
    auto random = base::random_bytes(32);
    std::copy(random.begin(), random.end(), seed.begin());
    auto key = mavo::crypto::ed25519_signing_key(seed);
    enqueue_raw(g + "-joinreq", make_join_request(g, mavo::crypto::account_id(key.public_key()), key));
  }
  enqueue_raw(g + "-joinreq", make_join_request(g, bob.id(), bob.key));
  // One batch of the mailbox a pass, and a few adds tried.
  bool more = false;
  ASSERT_TRUE(run(receive_pass(owner.core, owner.sink, &more)));
  EXPECT_LE(owner.c().find_open(g)->pending_joins.size(), 256u);
  EXPECT_GT(owner.c().find_open(g)->pending_joins.size(), 0u);
  // A restart finds no more than were kept.
  owner.drop();
  owner.load();
  EXPECT_LE(owner.c().find_open(g)->pending_joins.size(), 256u);
  for (int i = 0; i < 120 && owner.c().find_open(g)->pending_joins.size() + other_members(owner.id(), owner.c().find_open(g)->group).size() != 1; ++i)
    ASSERT_TRUE(run(receive_pass(owner.core, owner.sink, &more)));
  EXPECT_TRUE(owner.c().find_open(g)->pending_joins.empty());
  EXPECT_EQ(other_members(owner.id(), owner.c().find_open(g)->group), std::vector<std::string>{bob.id()});
}

TEST_F(Hostile, MessagesAndCommitsFromARevokedDeviceAreRefused) {
  auto& owner = account(63);
  auto& bob = account(64);
  auto& carol = account(65);
  std::string g = make_group(owner, {&bob});
  // Bob learns that the owner's device was revoked.
  auto n = bob.c().revoke_devices_of(owner.id(), {device_fingerprint(owner.c().member.signature_key)});
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1u);
  ASSERT_TRUE(run(owner.c().send_text(*owner.c().find_open(g), "from a revoked device", {}, false)));
  ASSERT_TRUE(run(owner.c().add_member(*owner.c().find_open(g), carol.id())));
  passes(bob, 7);
  EXPECT_TRUE(bob.texts(g).empty());
  EXPECT_EQ(other_members(bob.id(), bob.c().find_open(g)->group), std::vector<std::string>{owner.id()});
  // Revoking it again records nothing new.
  EXPECT_EQ(*bob.c().revoke_devices_of(owner.id(), {device_fingerprint(owner.c().member.signature_key), ""}), 0u);
}
