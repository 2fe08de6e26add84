// A process killed just after the relay handed it an invitation or a join request: started
// again from the files it left, it still gets what the blob carried.
#include "engine_fixture.h"
#include "mavo/core/group/groups.h"

using namespace mavo::test;

namespace {

// The first time a dequeue of a mailbox ending in `suffix` brings something, the store is
// copied as the process would leave it if killed at that moment; from then on the process
// is dead to the relay: every later request fails.
class KilledAtDequeue final : public Forwarding {
 public:
  KilledAtDequeue(std::unique_ptr<RelayTransport> inner, fs::path db, fs::path image, std::string suffix)
      : Forwarding(std::move(inner)), db_(std::move(db)), image_(std::move(image)), suffix_(std::move(suffix)) {}
  mutable bool dead = false;

  Task<CoreResult<void>> publish_key_package(std::string id, base::Bytes kp) const override {
    if (dead) co_return killed();
    co_return co_await inner_->publish_key_package(std::move(id), std::move(kp));
  }
  Task<CoreResult<Blob>> fetch_key_package(std::string id) const override {
    if (dead) co_return killed();
    co_return co_await inner_->fetch_key_package(std::move(id));
  }
  Task<CoreResult<void>> enqueue(std::string mailbox, base::Bytes payload) const override {
    if (dead) co_return killed();
    co_return co_await inner_->enqueue(std::move(mailbox), std::move(payload));
  }
  Task<CoreResult<Blob>> dequeue(std::string mailbox) const override {
    if (dead) co_return killed();
    const bool watched = mailbox.ends_with(suffix_);
    auto r = co_await inner_->dequeue(std::move(mailbox));
    if (watched && r && *r) die();
    co_return r;
  }
  Task<CoreResult<std::vector<wire::QueuedBlob>>> dequeue_acked(std::string mailbox, uint64_t ack,
                                                          uint64_t max) const override {
    if (dead) co_return killed();
    const bool watched = mailbox.ends_with(suffix_);
    auto r = co_await inner_->dequeue_acked(std::move(mailbox), ack, max);
    if (watched && r && !r->empty()) die();
    co_return r;
  }

 private:
  static std::unexpected<CoreError> killed() { return transport_fail("the process was killed"); }
  void die() const {
    copy_store(db_, image_);
    dead = true;
  }
  fs::path db_, image_;
  std::string suffix_;
};

}  // namespace

class ReceiveDurability : public RelayTest {
 protected:
  KilledAtDequeue& kill_at_dequeue(Account& a, std::string suffix) {
    auto t = std::make_unique<KilledAtDequeue>(std::move(a.c().transport), a.db, image(), std::move(suffix));
    auto& out = *t;
    a.c().transport = std::move(t);
    return out;
  }
  fs::path image() const { return dir_ / "image"; }
};

TEST_F(ReceiveDurability, AnInvitationTakenByAKilledProcessIsJoinedAfterTheRestart) {
  auto& alice = account(120);
  auto& bob = account(121);
  const std::string chat_id = direct_chat_id(alice.id(), bob.id());
  auto& chat = start_chat(alice.c(), chat_id);
  ASSERT_TRUE(run(alice.c().add_member(chat, bob.id())));
  auto& t = kill_at_dequeue(bob, "-welcome");
  bob.pass();
  ASSERT_TRUE(t.dead);

  restart_from(bob, image());
  ASSERT_EQ(bob.c().find_open(chat_id), nullptr);
  bob.pass();
  ASSERT_NE(bob.c().find_open(chat_id), nullptr);
  alice.pass();
  ASSERT_TRUE(run(alice.c().send_text(*alice.c().find_open(chat_id), "hello", {}, false)));
  bob.pass();
  auto texts = bob.texts(chat_id);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].body, "hello");
}

TEST_F(ReceiveDurability, AJoinRequestTakenByAKilledProcessIsWorkedOffAfterTheRestart) {
  auto& owner = account(122);
  auto& bob = account(123);
  const std::string g = new_group_chat_id();
  start_group(owner.c(), g, "Club");
  ASSERT_TRUE(owner.c().store->set_chat_username(g, std::string("club_three")));
  auto open = HttpTransport::create(relay_->http_url(), std::nullopt);
  ASSERT_TRUE(open.has_value());
  ASSERT_TRUE(run((*open)->enqueue(g + "-joinreq", make_join_request(g, bob.id(), bob.key))));
  auto& t = kill_at_dequeue(owner, "-joinreq");
  owner.pass();
  ASSERT_TRUE(t.dead);

  restart_from(owner, image());
  EXPECT_TRUE(owner.c().find_open(g)->pending_joins.empty());
  owner.pass();
  EXPECT_TRUE(owner.c().find_open(g)->pending_joins.empty());
  EXPECT_EQ(other_members(owner.id(), owner.c().find_open(g)->group), std::vector<std::string>{bob.id()});
  bob.pass();
  ASSERT_NE(bob.c().find_open(g), nullptr);
  // Settled, the request is not worked off again by a later start.
  owner.drop();
  owner.load();
  owner.pass();
  EXPECT_TRUE(owner.c().find_open(g)->pending_joins.empty());
  EXPECT_EQ(other_members(owner.id(), owner.c().find_open(g)->group), std::vector<std::string>{bob.id()});
}

// A request whose add the relay kept from being made survives a restart and is worked off
// once the relay answers; one that cannot be added (no key package) is dropped, and the
// requester asks again.
TEST_F(ReceiveDurability, AJoinRequestWaitingForItsAddOutlivesARestart) {
  auto& owner = account(124);
  auto& bob = account(125);
  const std::string g = new_group_chat_id();
  start_group(owner.c(), g, "Club");
  ASSERT_TRUE(owner.c().store->set_chat_username(g, std::string("club_four")));
  // Bob's key packages are all taken, so the add cannot be made: the request goes.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(run(owner.c().transport->fetch_key_package(bob.id())));
  auto open = HttpTransport::create(relay_->http_url(), std::nullopt);
  ASSERT_TRUE(run((*open)->enqueue(g + "-joinreq", make_join_request(g, bob.id(), bob.key))));
  owner.pass();
  EXPECT_TRUE(owner.c().find_open(g)->pending_joins.empty());

  // With the relay refusing the key-package fetch, the next request waits, past a restart.
  ASSERT_TRUE(run(top_up_key_packages(bob.core)));
  ASSERT_TRUE(run((*open)->enqueue(g + "-joinreq", make_join_request(g, bob.id(), bob.key))));
  struct NoFetch : Forwarding {
    using Forwarding::Forwarding;
    Task<CoreResult<Blob>> fetch_key_package(std::string) const override {
      co_return core_fail(CoreError::Transport, "relay down");
    }
  };
  interpose<NoFetch>(owner);
  owner.pass();
  EXPECT_EQ(owner.c().find_open(g)->pending_joins, std::set<std::string>{bob.id()});
  owner.drop();
  owner.load();
  owner.pass();
  EXPECT_TRUE(owner.c().find_open(g)->pending_joins.empty());
  EXPECT_EQ(other_members(owner.id(), owner.c().find_open(g)->group), std::vector<std::string>{bob.id()});
}
