// A membership commit that reached some members and not others is sent again to those
// it missed, from what the store keeps, until it arrives or they are gone.
#include <set>

#include "base/endian.h"
#include "engine_fixture.h"

using namespace mavo::test;

namespace {

// Refuses enqueues into the mailboxes named in `refused`.
class Refusing final : public Forwarding {
 public:
  using Forwarding::Forwarding;
  mutable std::set<std::string> refused;
  mutable int enqueues = 0;

  Task<CoreResult<void>> enqueue(std::string mailbox, base::Bytes payload) const override {
    ++enqueues;
    if (refused.contains(mailbox)) co_return transport_fail("relay returned 503 Service Unavailable");
    co_return co_await inner_->enqueue(std::move(mailbox), std::move(payload));
  }
};

Refusing& refusing(Account& a) { return interpose<Refusing>(a); }

}  // namespace

class Owed : public RelayTest {
 protected:
  std::string group_of(Account& owner, std::vector<Account*> others) {
    std::string g = new_group_chat_id();
    auto& chat = start_group(owner.c(), g, "Team");
    for (auto* o : others) {
      auto r = run(owner.c().add_member(chat, o->id()));
      EXPECT_TRUE(r.has_value()) << r.error().message();
      for (auto* earlier : others) earlier->pass();
    }
    return g;
  }
  void say(Account& a, const std::string& g, const std::string& text) {
    auto r = run(a.c().send_text(*a.c().find_open(g), text, {}, false));
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }
  uint64_t epoch(Account& a, const std::string& g) { return a.c().find_open(g)->group.epoch(); }
  // The owner's group with bob and carol, where dave is added while the relay refuses
  // carol's mailbox: carol misses the add.
  struct CutOff {
    std::string group;
    Refusing& relay;
  };
  CutOff add_while_carol_is_cut_off(Account& owner, Account& bob, Account& carol, Account& dave) {
    std::string g = group_of(owner, {&bob, &carol});
    auto& relay = refusing(owner);
    relay.refused.insert(mailbox_name(g, carol.id()));
    EXPECT_TRUE(run(owner.c().add_member(*owner.c().find_open(g), dave.id())));
    return {g, relay};
  }
};

TEST_F(Owed, AnAddThatMissedAMemberReachesItLaterAndAcrossARestart) {
  auto& owner = account(100);
  auto& bob = account(101);
  auto& carol = account(102);
  auto& dave = account(103);
  const std::string g = add_while_carol_is_cut_off(owner, bob, carol, dave).group;
  bob.pass();
  dave.pass();
  say(bob, g, "while carol was cut off");
  carol.pass();
  EXPECT_LT(epoch(carol, g), epoch(owner, g));  // carol missed the add
  // The owner restarts meanwhile: what is owed is kept in its store.
  owner.pass();  // still refused
  owner.drop();
  owner.load();
  auto& again = refusing(owner);
  again.refused.insert(mailbox_name(g, carol.id()));
  owner.pass();
  again.refused.clear();
  owner.pass();  // the relay takes carol's commit now
  carol.pass();
  carol.pass();  // the message that waited for the new epoch is retried
  EXPECT_EQ(epoch(carol, g), epoch(owner, g));
  EXPECT_EQ(carol.texts(g).back().body, "while carol was cut off");
  // Delivered once: later passes owe nothing.
  const int before = again.enqueues;
  owner.pass();
  EXPECT_EQ(again.enqueues, before);
  say(dave, g, "hello all");
  for (Account* a : {&owner, &bob, &carol}) {
    a->pass();
    EXPECT_EQ(a->texts(g).back().body, "hello all");
  }
}

TEST_F(Owed, AWelcomeThatFailedIsSentAgain) {
  auto& owner = account(104);
  auto& bob = account(105);
  auto& dave = account(106);
  std::string g = group_of(owner, {&bob});
  auto& relay = refusing(owner);
  relay.refused.insert(dave.id() + "-welcome");
  // The add stands (bob has the commit); the invitation is owed.
  EXPECT_FALSE(run(owner.c().add_member(*owner.c().find_open(g), dave.id())).has_value());
  bob.pass();
  dave.pass();
  EXPECT_EQ(dave.c().find_open(g), nullptr);
  relay.refused.clear();
  owner.pass();
  dave.pass();
  ASSERT_NE(dave.c().find_open(g), nullptr);
  say(dave, g, "in at last");
  bob.pass();
  EXPECT_EQ(bob.texts(g).back().body, "in at last");
}

TEST_F(Owed, AMemberRemovedMeanwhileIsOwedOnlyTheWayToItsRemoval) {
  auto& owner = account(107);
  auto& bob = account(108);
  auto& carol = account(109);
  auto& dave = account(110);
  auto [g, relay] = add_while_carol_is_cut_off(owner, bob, carol, dave);
  ASSERT_TRUE(run(owner.c().remove_member(*owner.c().find_open(g), carol.id())));
  // Carol is out: she is owed the add and her removal, in that order, so that she can
  // read that she was removed; then nothing more.
  relay.refused.clear();
  const int before = relay.enqueues;
  owner.pass();
  EXPECT_EQ(relay.enqueues - before, 2);
  owner.pass();
  EXPECT_EQ(relay.enqueues - before, 2);
  carol.pass();
  EXPECT_EQ(carol.c().find_open(g), nullptr);
  EXPECT_FALSE(carol.sink.named("chat:closed").empty());
}

// A commit owed to many members is written once, not once per member; an outbox written
// the old way, a full copy per entry, is still read and sent after a restart.
TEST_F(Owed, ACommitOwedToManyIsWrittenOnceAndAnOldOutboxStillLoads) {
  auto& owner = account(111);
  auto& bob = account(112);
  auto& carol = account(113);
  auto& erin = account(114);
  auto& dave = account(115);
  std::string g = group_of(owner, {&bob, &carol, &erin});
  auto& relay = refusing(owner);
  relay.refused = {mailbox_name(g, carol.id()), mailbox_name(g, erin.id())};
  ASSERT_TRUE(run(owner.c().add_member(*owner.c().find_open(g), dave.id())));

  auto kept = owner.c().store->kv_get("outbox:" + g);
  ASSERT_TRUE(kept && *kept);
  // Each entry: kind, then member, mailbox and (unless shared) blob, each with a length.
  struct Entry {
    uint8_t tag;
    std::string member, mailbox;
    std::optional<base::Bytes> blob;
  };
  std::vector<Entry> entries;
  base::Reader r(**kept);
  while (!r.empty()) {
    Entry e{*r.u8(), {}, {}, {}};
    e.member = base::to_string(*r.copy(*r.u32_be()));
    e.mailbox = base::to_string(*r.copy(*r.u32_be()));
    if (!(e.tag & 0x80)) e.blob = *r.copy(*r.u32_be());
    entries.push_back(std::move(e));
  }
  ASSERT_EQ(entries.size(), 2u);
  ASSERT_TRUE(entries[0].blob);
  EXPECT_FALSE(entries[1].blob) << "the commit is written once";
  EXPECT_EQ(entries[1].tag & 0x7f, entries[0].tag);

  base::Writer old;
  for (const auto& e : entries) {
    old.u8(e.tag & 0x7f);
    for (const std::string* t : {&e.member, &e.mailbox}) {
      old.u32_be(static_cast<uint32_t>(t->size()));
      old.bytes(base::as_bytes(*t));
    }
    old.u32_be(static_cast<uint32_t>(entries[0].blob->size()));
    old.bytes(*entries[0].blob);
  }
  ASSERT_TRUE(owner.c().store->kv_set("outbox:" + g, old.take()));
  owner.drop();
  owner.load();
  owner.pass();
  for (Account* a : {&bob, &carol, &erin, &dave}) {
    a->pass();
    EXPECT_EQ(epoch(*a, g), epoch(owner, g));
  }
  auto after = owner.c().store->kv_get("outbox:" + g);
  ASSERT_TRUE(after);
  EXPECT_TRUE(!*after || (*after)->empty());
  say(dave, g, "all caught up");
  for (Account* a : {&bob, &carol, &erin}) {
    a->pass();
    EXPECT_EQ(a->texts(g).back().body, "all caught up");
  }
}
