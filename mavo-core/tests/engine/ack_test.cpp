// Receiving with acknowledgements: a blob leaves the relay only once what it carried is
// on disk, a blob met again is applied once, and a save that fails takes nothing.
#include "engine_fixture.h"

using namespace mavo::test;

namespace {

// Keeps every blob it hands out; can fail every dequeue after a number of them.
class Tap final : public Forwarding {
 public:
  using Forwarding::Forwarding;
  mutable std::vector<base::Bytes> taken;
  mutable int fail_after = -1;  // dequeues left before every one fails; -1: never

  Task<CoreResult<std::vector<wire::QueuedBlob>>> dequeue_acked(std::string mailbox, uint64_t ack,
                                                          uint64_t max) const override {
    if (fail_after == 0) co_return transport_fail("connection lost");
    if (fail_after > 0) --fail_after;
    auto r = co_await inner_->dequeue_acked(std::move(mailbox), ack, max);
    if (r) {
      for (const auto& b : *r) taken.push_back(b.data);
    }
    co_return r;
  }
};

Tap& tap(Account& a) { return interpose<Tap>(a); }

// A relay that hands out its first batch again and again, whatever is acknowledged.
class Stuck final : public Forwarding {
 public:
  using Forwarding::Forwarding;
  mutable std::map<std::string, std::vector<wire::QueuedBlob>> first;
  mutable int calls = 0;

  Task<CoreResult<std::vector<wire::QueuedBlob>>> dequeue_acked(std::string mailbox, uint64_t ack,
                                                          uint64_t max) const override {
    if (++calls > 100) co_return transport_fail("the client never stops asking");
    if (auto it = first.find(mailbox); it != first.end()) co_return it->second;
    std::string box = mailbox;
    auto r = co_await inner_->dequeue_acked(std::move(box), ack, max);
    if (r && !r->empty()) first[mailbox] = *r;
    co_return r;
  }
};

}  // namespace

class Acked : public RelayTest {
 protected:
  std::string chat_between(Account& a, Account& b) {
    std::string id = direct_chat_id(a.id(), b.id());
    auto& chat = start_chat(a.c(), id);
    EXPECT_TRUE(run(a.c().add_member(chat, b.id())));
    b.pass();
    a.pass();
    return id;
  }
  void send(Account& from, const std::string& chat, const std::string& text) {
    auto r = run(from.c().send_text(*from.c().find_open(chat), text, {}, false));
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }
  std::vector<std::string> bodies(Account& a, const std::string& chat) {
    std::vector<std::string> out;
    for (const auto& m : a.texts(chat)) out.push_back(m.body);
    return out;
  }
  // The chat holds exactly these texts, each announced once.
  void expect_applied_once(Account& a, const std::string& chat, const std::vector<std::string>& texts) {
    EXPECT_EQ(bodies(a, chat), texts);
    EXPECT_EQ(a.sink.named("chat:event").size(), texts.size());
  }
  // What is left in the account's chat mailbox on the relay (read without acknowledging).
  size_t left_on_relay(Account& a, const std::string& chat) {
    auto got = run(a.c().transport->dequeue_acked(mailbox_name(chat, a.id()), 0, 1000));
    EXPECT_TRUE(got.has_value());
    return got ? got->size() : 0;
  }
};

TEST_F(Acked, WhatIsAppliedIsAcknowledgedAndNothingElse) {
  auto& alice = account(80);
  auto& bob = account(81);
  auto chat = chat_between(alice, bob);
  for (int i = 0; i < 300; ++i) send(alice, chat, "m" + std::to_string(i));  // more than one batch of 256
  EXPECT_EQ(left_on_relay(bob, chat), 256u);  // a look sees one batch; the rest waits behind it
  bob.pass();
  ASSERT_EQ(bob.texts(chat).size(), 300u);
  EXPECT_EQ(bob.texts(chat).back().body, "m299");
  EXPECT_EQ(left_on_relay(bob, chat), 0u);
  EXPECT_EQ(bob.sink.named("chat:event").size(), 300u);
}

// One pass reads a mailbox to its end: a batch shorter than asked for is acknowledged by
// one more request in the same pass, so no second pass is owed for it. A full batch
// leaves the rest (and its own acknowledgement) to the next pass.
TEST_F(Acked, AShortBatchIsAcknowledgedInItsOwnPass) {
  auto& alice = account(90);
  auto& bob = account(91);
  auto chat = chat_between(alice, bob);
  send(alice, chat, "one");
  send(alice, chat, "two");
  bool more = true;
  ASSERT_TRUE(run(receive_pass(bob.core, bob.sink, &more)));
  EXPECT_FALSE(more);
  EXPECT_EQ(bodies(bob, chat), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(left_on_relay(bob, chat), 0u);

  for (int i = 0; i < 260; ++i) send(alice, chat, "m" + std::to_string(i));
  ASSERT_TRUE(run(receive_pass(bob.core, bob.sink, &more)));
  EXPECT_TRUE(more);
  EXPECT_EQ(bob.texts(chat).size(), 2u + 256u);
  ASSERT_TRUE(run(receive_pass(bob.core, bob.sink, &more)));
  EXPECT_FALSE(more);
  EXPECT_EQ(bob.texts(chat).size(), 2u + 260u);
  EXPECT_EQ(left_on_relay(bob, chat), 0u);
}

TEST_F(Acked, ABlobHandedOutAgainIsAppliedOnceAndHoldsNothingUp) {
  auto& alice = account(82);
  auto& bob = account(83);
  auto chat = chat_between(alice, bob);
  send(alice, chat, "first");
  auto& t = tap(bob);
  bob.pass();
  ASSERT_EQ(t.taken.size(), 1u);
  // The relay (or a crash before the acknowledgement) brings the spent blob back, around
  // a new one and a commit: the repeat is recognised, the rest applied at once.
  auto& bob_group = bob.c().find_open(chat)->group;
  const uint64_t epoch = bob_group.epoch();
  // (Only Alice may write into Bob's mailbox of their chat.)
  std::string box = mailbox_name(chat, bob.id());
  ASSERT_TRUE(run(alice.c().transport->enqueue(box, t.taken[0])));
  send(alice, chat, "second");
  ASSERT_TRUE(run(alice.c().transport->enqueue(box, t.taken[0])));
  bob.pass();
  expect_applied_once(bob, chat, {"first", "second"});
  EXPECT_TRUE(bob.c().find_open(chat)->buffered.empty());
  EXPECT_EQ(bob.c().find_open(chat)->group.epoch(), epoch);
}

TEST_F(Acked, ACommitMetAgainAfterItWasMergedIsARepeat) {
  auto& alice = account(84);
  auto& bob = account(85);
  auto& carol = account(86);
  std::string g = new_group_chat_id();
  auto& chat = start_group(alice.c(), g, "Three");
  ASSERT_TRUE(run(alice.c().add_member(chat, bob.id())));
  bob.pass();
  auto& t = tap(bob);
  ASSERT_TRUE(run(alice.c().add_member(*alice.c().find_open(g), carol.id())));
  bob.pass();
  ASSERT_EQ(t.taken.size(), 1u);  // the add commit
  const uint64_t epoch = bob.c().find_open(g)->group.epoch();
  auto raw = HttpTransport::create(relay_->http_url(), std::nullopt);
  ASSERT_TRUE(run((*raw)->enqueue(mailbox_name(g, bob.id()), t.taken[0])));
  carol.pass();
  send(alice, g, "after");
  bob.pass();
  EXPECT_EQ(bob.c().find_open(g)->group.epoch(), epoch);
  EXPECT_TRUE(bob.c().find_open(g)->buffered.empty());
  EXPECT_EQ(bob.texts(g).back().body, "after");
}

TEST_F(Acked, ALostAcknowledgementIsRepeatedByTheNextRequest) {
  auto& alice = account(87);
  auto& bob = account(88);
  auto chat = chat_between(alice, bob);
  for (int i = 0; i < 3; ++i) send(alice, chat, "m" + std::to_string(i));
  auto& t = tap(bob);
  // The first request brings the blobs; the one that would acknowledge them fails.
  t.fail_after = 3;  // the reads ahead of the pass: the invitations, the chat's first batch, the self-group
  bob.pass();
  EXPECT_EQ(bob.texts(chat).size(), 3u);
  t.fail_after = -1;
  EXPECT_EQ(left_on_relay(bob, chat), 3u);  // still stored: the relay never heard
  // Even after a restart the saved position is named, so nothing comes twice.
  bob.drop();
  bob.load();
  auto& again = tap(bob);
  send(alice, chat, "m3");
  bob.pass();
  EXPECT_EQ(bodies(bob, chat), (std::vector<std::string>{"m0", "m1", "m2", "m3"}));
  EXPECT_EQ(again.taken.size(), 1u);
  EXPECT_EQ(left_on_relay(bob, chat), 0u);
}

TEST_F(Acked, ASaveThatFailsTakesNothingAndIsTriedAgain) {
  auto& alice = account(89);
  auto& bob = account(90);
  auto chat = chat_between(alice, bob);
  for (int i = 0; i < 3; ++i) send(alice, chat, "m" + std::to_string(i));
  const uint64_t before = bob.c().find_open(chat)->group.epoch();
  // The disk refuses the position's write, so the whole batch must not count.
  refuse_inserts(bob.c(), "refuse_ack", "kv WHEN NEW.key LIKE 'inbox-ack:%'");
  bob.pass();
  EXPECT_TRUE(bob.texts(chat).empty());
  EXPECT_TRUE(bob.sink.named("chat:event").empty());
  EXPECT_EQ(left_on_relay(bob, chat), 3u);
  EXPECT_EQ(bob.c().find_open(chat)->group.epoch(), before);
  ASSERT_TRUE(bob.c().store->connection().batch("DROP TRIGGER refuse_ack;"));
  // The MLS state was put back, so the same blobs decrypt again.
  bob.pass();
  expect_applied_once(bob, chat, {"m0", "m1", "m2"});
  EXPECT_EQ(left_on_relay(bob, chat), 0u);
}

TEST_F(Acked, ARelayThatRepeatsItselfIsNotBelievedNorAskedForever) {
  auto& alice = account(91);
  auto& bob = account(92);
  auto chat = chat_between(alice, bob);
  for (int i = 0; i < 3; ++i) send(alice, chat, "m" + std::to_string(i));
  auto& stuck = interpose<Stuck>(bob);
  bob.pass();
  bob.pass();
  EXPECT_LT(stuck.calls, 20);
  expect_applied_once(bob, chat, {"m0", "m1", "m2"});
}
