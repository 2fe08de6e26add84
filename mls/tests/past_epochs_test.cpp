// Application messages of an epoch the receiver has left: a member who had not yet seen
// the commit wrote them. Opened from the kept epochs within their number and time, once.
#include <gtest/gtest.h>

#include "base/clock.h"
#include "group_support.h"

namespace {

using namespace mls_test;

constexpr int64_t kMinute = 60 * 1000;

// a, b and c in one group, every group reading the same clock.
struct LateMessages : ::testing::Test {
  Client a{"alice"}, b{"bob"}, c{"carol"};
  base::ManualClock clock;

  void SetUp() override {
    a.create();
    KeyPackage kps[] = {b.key_package(), c.key_package()};
    auto add = a.group->add_members(a.signer, kps);
    ASSERT_TRUE(add) << add.error().text;
    ASSERT_TRUE(a.group->merge_pending_commit());
    b.join(roundtrip(*add->welcome));
    c.join(roundtrip(*add->welcome));
    for (Client* x : {&a, &b, &c}) x->group->set_clock(clock);
  }
  MlsMessage send(Client& from, const std::string& text) {
    auto m = from.group->encrypt_application(from.signer, base::as_bytes(text));
    EXPECT_TRUE(m) << m.error().text;
    return roundtrip(*m);
  }
  // a commits (an empty commit, with a path) and merges it; the others in `to` follow.
  MlsMessage commit(std::initializer_list<Client*> to) {
    auto out = a.group->commit(a.signer);
    EXPECT_TRUE(out) << out.error().text;
    EXPECT_TRUE(a.group->merge_pending_commit());
    for (Client* x : to) x->apply(roundtrip(out->commit));
    return out->commit;
  }
  // a's commit that takes bob out and gives his leaf to d; c follows.
  void replace_bob(Client& d) {
    LeafIndex bob = b.group->own_leaf_index();
    std::vector<Proposal> change{Proposal{Remove{bob}}, Proposal{Add{d.key_package()}}};
    auto out = a.group->commit(a.signer, change);
    ASSERT_TRUE(out) << out.error().text;
    ASSERT_TRUE(a.group->merge_pending_commit());
    c.apply(roundtrip(out->commit));
    ASSERT_EQ(c.group->member(bob)->credential, d.credential);
  }
  // c's group as a restart finds it.
  void reload_c() {
    auto loaded = Group::load(c.storage, c.group->group_id());
    ASSERT_TRUE(loaded) << loaded.error().text;
    c.group.emplace(std::move(*loaded));
    c.group->set_clock(clock);
  }
  static void expect_opened(Client& to, const MlsMessage& m, const std::string& text,
                            uint64_t epoch, const Client& from) {
    auto p = to.group->process_message(m);
    ASSERT_TRUE(p) << p.error().text;
    EXPECT_EQ(p->content_type, ContentType::application);
    EXPECT_EQ(base::to_string(p->application_data), text);
    EXPECT_EQ(p->epoch, epoch);
    EXPECT_EQ(p->sender_credential, from.credential);
    EXPECT_EQ(p->sender_signature_key, from.signer.public_key());
  }
  static void expect_stale(Client& to, const MlsMessage& m) {
    auto p = to.group->process_message(m);
    ASSERT_FALSE(p);
    EXPECT_TRUE(p.error().stale) << p.error().text;
  }
};

TEST_F(LateMessages, AMessageOfTheEpochJustLeftIsOpenedOnceByTheCommitterAndTheOthers) {
  const uint64_t n = a.group->epoch();
  auto late = send(b, "sent before bob saw the commit");
  auto cm = commit({&c});
  ASSERT_EQ(c.group->epoch(), n + 1);
  expect_opened(c, late, "sent before bob saw the commit", n, b);
  expect_opened(a, late, "sent before bob saw the commit", n, b);
  expect_stale(c, late);
  expect_stale(a, late);
  // The late sender catches up and the epoch goes on as before.
  b.apply(roundtrip(cm));
  expect_message(b, c, "caught up");
  expect_message(c, a, "and on");
}

TEST_F(LateMessages, AKeptEpochKeepsItsOutOfOrderWindowAndNoMore) {
  const uint64_t n = a.group->epoch();
  std::vector<MlsMessage> sent;
  for (int i = 0; i < 8; ++i) sent.push_back(send(b, "m" + std::to_string(i)));
  expect_opened(c, sent[1], "m1", n, b);  // read before the commit: generation 0 skipped
  commit({&c});
  // Generation 7 first: the skipped generation 0 is then more than 5 behind and goes.
  expect_opened(c, sent[7], "m7", n, b);
  for (int i : {2, 3, 4, 5, 6}) expect_opened(c, sent[i], "m" + std::to_string(i), n, b);
  expect_stale(c, sent[0]);
  expect_stale(c, sent[1]);
}

TEST_F(LateMessages, WhatIsNotKeptIsRefusedAsStale) {
  // Epochs n-3 .. n-1 as bob wrote in each, and his handshakes of n-1.
  std::vector<MlsMessage> by_epoch;
  for (int i = 0; i < 3; ++i) {
    by_epoch.push_back(send(b, "epoch " + std::to_string(i)));
    commit({&b, &c});
  }
  const uint64_t n = c.group->epoch();
  expect_stale(c, by_epoch[0]);  // n-3: two epochs are kept, n-1 and n-2
  expect_opened(c, by_epoch[1], "epoch 1", n - 2, b);
  expect_opened(c, by_epoch[2], "epoch 2", n - 1, b);
  auto proposal = b.group->propose_update(b.signer);
  ASSERT_TRUE(proposal);
  b.group->clear_pending_proposals();
  auto rival = b.group->commit(b.signer);
  ASSERT_TRUE(rival);
  b.group->clear_pending_commit();
  auto in_time = send(b, "in time");
  auto too_late = send(b, "too late");
  commit({&c});
  // A member who joined with the commit has no earlier epoch at all.
  Client d("dave");
  KeyPackage kd = d.key_package();
  auto add = a.group->add_members(a.signer, std::span(&kd, 1));
  ASSERT_TRUE(add);
  ASSERT_TRUE(a.group->merge_pending_commit());
  c.apply(roundtrip(add->commit));
  d.join(roundtrip(*add->welcome));
  d.group->set_clock(clock);

  expect_stale(c, roundtrip(*proposal));  // handshakes of a past epoch change nothing
  expect_stale(c, roundtrip(rival->commit));
  expect_stale(d, in_time);
  clock.advance(5 * kMinute - 1);
  expect_opened(c, in_time, "in time", n, b);
  clock.advance(1);  // five minutes since c left epoch n
  expect_stale(c, too_late);
  EXPECT_EQ(c.group->past_epoch_count(), 0u);
}

TEST_F(LateMessages, AClockSetBackFurtherThanTheLifetimeEndsTheKeptEpochs) {
  auto late = send(b, "late");
  commit({&c});
  clock.set(clock.now_ms() - 5 * kMinute);
  expect_stale(c, late);
}

TEST_F(LateMessages, KeptEpochsAreDroppedWhenAskedOnceTheirTimeIsUp) {
  commit({&c});
  commit({&c});
  EXPECT_EQ(c.group->past_epoch_count(), 2u);
  clock.advance(5 * kMinute - 1);
  EXPECT_EQ(c.group->expire_past_epochs(), false);
  clock.advance(1);
  EXPECT_EQ(c.group->expire_past_epochs(), true);
  EXPECT_EQ(c.group->past_epoch_count(), 0u);
  // Gone from storage too.
  auto reloaded = Group::load(c.storage, c.group->group_id());
  ASSERT_TRUE(reloaded) << reloaded.error().text;
  EXPECT_EQ(reloaded->past_epoch_count(), 0u);
}

TEST_F(LateMessages, KeptEpochsAndTheirUsedKeysSurviveARestart) {
  const uint64_t n = a.group->epoch();
  auto read = send(b, "read before the restart");
  auto unread = send(b, "read after it");
  commit({&c});
  expect_opened(c, read, "read before the restart", n, b);
  clock.advance(kMinute);
  reload_c();
  EXPECT_EQ(c.group->past_epoch_count(), 1u);
  expect_stale(c, read);
  expect_opened(c, unread, "read after it", n, b);
  // Still measured from when c left the epoch, not from the restart.
  auto later = send(b, "later");
  clock.advance(4 * kMinute);
  expect_stale(c, later);
}

// A member that the commit removes: what it wrote in the epoch before is read within the
// window, under its own name even where a new member now holds its leaf.
TEST_F(LateMessages, ARemovedSendersMessageOfTheEpochBeforeIsOpenedAsItsOwn) {
  const uint64_t n = a.group->epoch();
  auto last_words = send(b, "bye");
  Client d("dave");
  replace_bob(d);
  expect_opened(c, last_words, "bye", n, b);
  expect_opened(a, last_words, "bye", n, b);
}

// Two commits on, and after a restart: the removal in the second still leaves bob's leaf
// as it was two epochs back.
TEST_F(LateMessages, AnEpochTwoCommitsBackKnowsItsSendersThroughTheEpochAfterIt) {
  const uint64_t n = a.group->epoch();
  auto old = send(b, "two commits ago");
  commit({&c});
  Client d("dave");
  replace_bob(d);
  reload_c();
  ASSERT_EQ(c.group->past_epoch_count(), 2u);
  expect_opened(c, old, "two commits ago", n, b);
  expect_opened(a, old, "two commits ago", n, b);
}

TEST_F(LateMessages, AStateStoredBeforeEpochsWereKeptLoadsWithoutAny) {
  // The core part with its last section cut: as this code stored it before.
  const Bytes gid = c.group->group_id();
  Bytes key = base::to_bytes("mls/\x03");
  base::append(key, gid);
  key.push_back(0);
  for (int i = 3; i >= 0; --i) key.push_back(static_cast<uint8_t>(gid.size() >> (8 * i)));
  Bytes core = *c.storage.get(key);
  const size_t section = 1 + 1 + 4 + 4 + 1;  // marker, version, two settings, no epochs
  ASSERT_EQ(core[core.size() - section], 0xe7);
  core.resize(core.size() - section);
  c.storage.put(key, core);
  reload_c();
  EXPECT_EQ(c.group->past_epoch_count(), 0u);
  EXPECT_EQ(c.group->config().past_epochs, GroupConfig{}.past_epochs);
  // From there on it keeps them like any other.
  const uint64_t n = c.group->epoch();
  auto late = send(b, "late");
  commit({&c});
  expect_opened(c, late, "late", n, b);

  // What the section holds is checked like the rest of the stored settings.
  struct Case {
    const char* name;
    size_t at;  // from the section's start
    uint8_t value;
    const char* error;
  };
  const Case cases[] = {
      {"unknown marker", 0, 0x00, "stored group: unknown section"},
      {"unknown version", 1, 0x02, "stored group: unknown section"},
      {"too many kept", 2, 0x01, "stored group: too many past epochs kept"},
      {"kept too long", 6, 0x01, "stored group: past epochs kept too long"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Bytes bad = core;
    const uint8_t tail[] = {0xe7, 1, 0, 0, 0, 2, 0, 0, 1, 0x2c, 0};
    bad.insert(bad.end(), std::begin(tail), std::end(tail));
    bad[core.size() + k.at] = k.value;
    c.storage.put(key, bad);
    auto refused = Group::load(c.storage, gid);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, k.error);
  }
}

}  // namespace
