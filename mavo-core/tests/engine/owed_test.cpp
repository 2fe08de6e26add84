// A membership commit that reached some members and not others is sent again to those
// it missed, from what the store keeps, until it arrives or they are gone.
#include <set>

#include "base/encoding.h"
#include "base/endian.h"
#include "engine_fixture.h"

using namespace mavo::test;

namespace {

// Refuses enqueues into the mailboxes named in `refused`; answers claims with
// `claim_answer` when it holds one. Notes each claim and release ("name digest").
class Refusing final : public Forwarding {
 public:
  using Forwarding::Forwarding;
  mutable std::set<std::string> refused;
  mutable int enqueues = 0;
  mutable std::optional<CoreResult<EpochClaim>> claim_answer;
  mutable std::vector<std::string> claims, releases;

  Task<CoreResult<void>> enqueue(std::string mailbox, base::Bytes payload) const override {
    ++enqueues;
    if (refused.contains(mailbox)) co_return transport_fail("relay returned 503 Service Unavailable");
    co_return co_await inner_->enqueue(std::move(mailbox), std::move(payload));
  }
  Task<CoreResult<EpochClaim>> claim_epoch(std::string name, std::string digest) const override {
    claims.push_back(name + " " + digest);
    if (claim_answer) co_return *claim_answer;
    co_return co_await inner_->claim_epoch(std::move(name), std::move(digest));
  }
  Task<CoreResult<void>> release_epoch(std::string name, std::string digest) const override {
    releases.push_back(name + " " + digest);
    co_return co_await inner_->release_epoch(std::move(name), std::move(digest));
  }
};

// Hands fan-outs and staged payloads to the real transport and notes what parts were
// staged; with `lose`, gives back a handle the relay never gave, as if it had let the
// payload go meanwhile (a restart, its time run out).
class Staging final : public Forwarding {
 public:
  using Forwarding::Forwarding;
  mutable bool lose = false;
  mutable int staged = 0, staged_parts = 0;

  Task<std::optional<std::string>> stage_payload(std::shared_ptr<const base::Bytes> payload) const override {
    auto handle = co_await inner_->stage_payload(std::move(payload));
    if (!handle) co_return handle;
    ++staged;
    if (lose) co_return std::string(wire::kStagedHandleBytes, '0');
    co_return handle;
  }
  Task<std::vector<CoreResult<void>>> enqueue_many(std::vector<std::string> mailboxes,
                                                   base::Bytes payload) const override {
    co_return co_await inner_->enqueue_many(std::move(mailboxes), std::move(payload));
  }
  Task<std::vector<std::vector<CoreResult<void>>>> enqueue_parts(std::vector<EnqueuePart> parts) const override {
    for (const auto& p : parts) staged_parts += !p.staged.empty();
    co_return co_await inner_->enqueue_parts(std::move(parts));
  }
};

// The name a group's present epoch is claimed under, as its members work it out.
std::string epoch_name(Account& a, const std::string& chat) {
  auto secret = a.c().find_open(chat)->group.export_secret("mavo/epoch-claim/v1", {}, 32);
  EXPECT_TRUE(secret.has_value());
  return secret ? base::hex_encode(*secret) : "";
}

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
  // `from` says `text`, and each of `others` reads it as the chat's last message.
  void heard(Account& from, const std::string& g, const std::string& text, std::vector<Account*> others) {
    say(from, g, text);
    for (Account* a : others) {
      a->pass();
      EXPECT_EQ(a->texts(g).back().body, text);
    }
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
  // The owner's group with bob, where dave is added while the relay refuses his Welcome:
  // the add stands (bob has the commit), and the invitation is owed.
  CutOff add_while_welcome_is_refused(Account& owner, Account& bob, Account& dave) {
    std::string g = group_of(owner, {&bob});
    auto& relay = refusing(owner);
    relay.refused.insert(dave.id() + "-welcome");
    EXPECT_FALSE(run(owner.c().add_member(*owner.c().find_open(g), dave.id())).has_value());
    return {g, relay};
  }
};

// An add's Welcome goes to the relay while the commit is saved, and its fan-out names it
// by handle; when the relay no longer holds it, the Welcome is sent whole. Either way the
// new member joins the epoch the others are in.
TEST_F(Owed, AnAddsWelcomeIsStagedAndSentWholeWhenTheRelayLetItGo) {
  auto& owner = account(110);
  auto& bob = account(111);
  auto& dave = account(112);
  auto& erin = account(113);
  const std::string g = group_of(owner, {&bob});
  auto& relay = interpose<Staging>(owner);
  for (bool lose : {false, true}) {
    SCOPED_TRACE(lose ? "let go" : "held");
    relay.lose = lose;
    relay.staged = relay.staged_parts = 0;
    Account& joiner = lose ? erin : dave;
    auto r = run(owner.c().add_member(*owner.c().find_open(g), joiner.id()));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(relay.staged, 1);
    EXPECT_EQ(relay.staged_parts, 1);
    bob.pass();
    dave.pass();
    erin.pass();
    ASSERT_NE(joiner.c().find_open(g), nullptr);
    EXPECT_EQ(epoch(joiner, g), epoch(owner, g));
    heard(bob, g, lose ? "hello erin" : "hello dave", {&owner, &joiner});
  }
}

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
  heard(dave, g, "hello all", {&owner, &bob, &carol});
}

TEST_F(Owed, AWelcomeThatFailedIsSentAgain) {
  auto& owner = account(104);
  auto& bob = account(105);
  auto& dave = account(106);
  auto [g, relay] = add_while_welcome_is_refused(owner, bob, dave);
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
  // Each entry: kind, then member, mailbox (unless it is the member's in the chat) and
  // (unless shared) blob and the epoch hold (its name and the token it was claimed with),
  // each with a length.
  struct Entry {
    uint8_t tag;
    std::string member, mailbox;
    std::optional<base::Bytes> blob;
    std::optional<std::pair<std::string, std::string>> hold;
  };
  std::vector<Entry> entries;
  base::Reader r(**kept);
  auto text = [&] { return base::to_string(*r.copy(*r.u32_be())); };
  while (!r.empty()) {
    Entry e{*r.u8(), {}, {}, {}, {}};
    e.member = text();
    e.mailbox = e.tag & 0x20 ? mailbox_name(g, e.member) : text();
    if (!(e.tag & 0x80)) {
      e.blob = *r.copy(*r.u32_be());
      if (e.tag & 0x40) e.hold = {text(), text()};
    }
    entries.push_back(std::move(e));
  }
  ASSERT_EQ(entries.size(), 2u);
  ASSERT_TRUE(entries[0].blob);
  EXPECT_FALSE(entries[1].blob) << "the commit is written once";
  EXPECT_TRUE(entries[0].tag & entries[1].tag & 0x20) << "the chat's mailboxes are not written out";
  EXPECT_EQ(entries[1].mailbox, mailbox_name(g, erin.id()));
  EXPECT_EQ(entries[1].tag & 0x7f, entries[0].tag);
  // Under the hold of the epoch it leaves, which carol (still there) names alike.
  ASSERT_TRUE(entries[0].hold);
  EXPECT_EQ(entries[0].hold->first, epoch_name(carol, g));
  ASSERT_FALSE(relay.claims.empty());
  EXPECT_EQ(entries[0].hold->first + " " + entries[0].hold->second, relay.claims.back());

  // An outbox of before holds no hold, each mailbox in full and a full copy per entry.
  base::Writer old;
  for (const auto& e : entries) {
    old.u8(e.tag & 0x1f);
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
  heard(dave, g, "all caught up", {&bob, &carol, &erin});
}

// A copy sent again claims its epoch again first. While the relay cannot say, the copy
// waits; once another commit holds that epoch, the group went on without this one: no
// copy of it goes out any more, nothing of it stays owed, and the members that have it go on.
TEST_F(Owed, ACopySentAgainWhoseEpochAnotherHoldsGoesNoFurther) {
  auto& owner = account(116);
  auto& bob = account(117);
  auto& carol = account(118);
  auto& dave = account(119);
  auto [g, relay] = add_while_carol_is_cut_off(owner, bob, carol, dave);
  bob.pass();
  dave.pass();
  relay.refused.clear();
  ASSERT_EQ(relay.claims.size(), 1u);  // the add's own
  const int enqueues = relay.enqueues;
  relay.claim_answer = transport_fail("relay returned 503 Service Unavailable");
  owner.pass();
  EXPECT_EQ(relay.enqueues, enqueues);
  ASSERT_EQ(relay.claims.size(), 2u);
  EXPECT_EQ(relay.claims[1], relay.claims[0]) << "the same epoch, with the same token";
  relay.claim_answer = RelayTransport::EpochClaim::Taken;
  owner.pass();
  EXPECT_EQ(relay.enqueues, enqueues);
  ASSERT_EQ(relay.claims.size(), 3u);
  EXPECT_EQ(relay.claims[2], relay.claims[0]);
  owner.pass();
  EXPECT_EQ(relay.claims.size(), 3u) << "nothing is owed any more";
  auto kept = owner.c().store->kv_get("outbox:" + g);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(!*kept || (*kept)->empty());
  carol.pass();
  EXPECT_LT(epoch(carol, g), epoch(owner, g));
  heard(dave, g, "on the side that has it", {&owner, &bob});
}

// A Welcome owed after its commit reached every member goes whatever holds the epoch
// now: each member had the commit before any other of that epoch.
TEST_F(Owed, AWelcomeWhoseCommitReachedEveryoneGoesUnclaimed) {
  auto& owner = account(123);
  auto& bob = account(124);
  auto& dave = account(125);
  auto [g, relay] = add_while_welcome_is_refused(owner, bob, dave);
  const size_t claims = relay.claims.size();
  relay.refused.clear();
  relay.claim_answer = RelayTransport::EpochClaim::Taken;
  owner.pass();
  EXPECT_EQ(relay.claims.size(), claims);
  dave.pass();
  ASSERT_NE(dave.c().find_open(g), nullptr);
  bob.pass();
  heard(dave, g, "in all the same", {&owner, &bob});
}

// A removal whose save fails is taken back and gives its epoch up at once: made again
// when the disk has room, it goes through.
TEST_F(Owed, ACommitWhoseSaveFailedGivesItsEpochUp) {
  auto& owner = account(120);
  auto& bob = account(121);
  auto& carol = account(122);
  std::string g = group_of(owner, {&bob, &carol});
  auto& relay = refusing(owner);
  const uint64_t before = epoch(owner, g);
  const int enqueues = relay.enqueues;
  refuse_inserts(owner.c(), "full_outbox", "kv WHEN NEW.key LIKE 'outbox:%'");
  EXPECT_FALSE(run(owner.c().remove_member(*owner.c().find_open(g), carol.id())).has_value());
  EXPECT_EQ(epoch(owner, g), before);
  EXPECT_EQ(relay.enqueues, enqueues);
  ASSERT_EQ(relay.claims.size(), 1u);
  EXPECT_EQ(relay.releases, relay.claims);
  ASSERT_TRUE(owner.c().store->connection().batch("DROP TRIGGER full_outbox"));
  ASSERT_TRUE(run(owner.c().remove_member(*owner.c().find_open(g), carol.id())));
  bob.pass();
  carol.pass();
  EXPECT_EQ(epoch(bob, g), before + 1);
  EXPECT_EQ(carol.c().find_open(g), nullptr);
}

// The claim goes out before the commit is made: a removal that cannot be made (of someone
// not in the group) gives the epoch up again, and the next one goes through.
TEST_F(Owed, ACommitThatCouldNotBeMadeGivesItsClaimUp) {
  auto& owner = account(126);
  auto& bob = account(127);
  auto& carol = account(128);
  std::string g = group_of(owner, {&bob, &carol});
  auto& relay = refusing(owner);
  const uint64_t before = epoch(owner, g);
  EXPECT_FALSE(run(owner.c().remove_member(*owner.c().find_open(g), account(129).id())).has_value());
  EXPECT_EQ(epoch(owner, g), before);
  ASSERT_EQ(relay.claims.size(), 1u);
  EXPECT_EQ(relay.releases, relay.claims);
  ASSERT_TRUE(run(owner.c().remove_member(*owner.c().find_open(g), carol.id())));
  ASSERT_EQ(relay.claims.size(), 2u);
  EXPECT_NE(relay.claims[1], relay.claims[0]) << "a claim of its own";
  bob.pass();
  EXPECT_EQ(epoch(bob, g), before + 1);
}
