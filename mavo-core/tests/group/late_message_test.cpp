// A message sent while a commit was on its way: its sender had not yet seen the commit,
// the others read it after merging it. Each of them has it once, judged by the group's
// rules as they stand when it is read.
#include "group_fixture.h"

namespace {

// Keeps what the account sends, for the relay to hand out again.
class Recorder final : public Forwarding {
 public:
  using Forwarding::Forwarding;
  mutable std::vector<std::pair<std::string, base::Bytes>> sent;
  Task<CoreResult<void>> enqueue(std::string mailbox, base::Bytes payload) const override {
    sent.emplace_back(mailbox, payload);
    co_return co_await inner_->enqueue(std::move(mailbox), std::move(payload));
  }
};

size_t copies(Account& a, const std::string& chat, const std::string& body) {
  size_t n = 0;
  for (const auto& m : a.texts(chat)) n += m.body == body;
  return n;
}

}  // namespace

class LateMessages : public GroupRules {
 protected:
  // Bob writes in the epoch he is in; gives the text.
  std::string write(Account& bob, const std::string& chat) {
    ++written_;
    std::string body = "written before the commit reached bob #" + std::to_string(written_);
    char id[33];
    std::snprintf(id, sizeof id, "e%031d", written_);
    auto sent = run(bob.c().send_event(*bob.c().find_open(chat),
                                       ChatEvent::Text{id, body, {}, false, std::nullopt}));
    EXPECT_TRUE(sent.has_value()) << sent.error().message();
    return body;
  }
  int written_ = 0;
};

TEST_F(LateMessages, AMessageSentWhileACommitIsOnItsWayReachesEveryOtherMemberOnce) {
  auto& owner = account(180, "owner");
  auto& bob = account(181, "bob");
  auto& cat = account(182, "cat");
  auto& dan = account(183, "dan");
  auto& tap = interpose<Recorder>(bob);
  using Commit = std::function<GroupResult(const std::string& chat)>;
  auto set_role = [&](Account& who, const char* role) {
    return [&, role](const std::string& chat) {
      return run(group_set_role(owner.c(), chat, who.id(), role));
    };
  };
  struct Case {
    const char* name;
    std::vector<Commit> commits;  // the owner's, in flight when bob writes
    bool applied;
  };
  const Case cases[] = {
      {"a role change", {set_role(cat, "moderator")}, true},
      {"an add",
       {[&](const std::string& chat) {
         EXPECT_TRUE(run(top_up_key_packages(dan.core)).has_value());
         return run(group_add_member(owner.c(), chat, dan.id()));
       }},
       true},
      {"two role changes", {set_role(cat, "moderator"), set_role(cat, "admin")}, true},
      // Written while bob was a member: the others read what he said before he went.
      {"the writer's removal",
       {[&](const std::string& chat) {
         return run(group_remove_member(owner.c(), chat, bob.id()));
       }},
       true},
      // A ban is the group's word that he no longer posts, whenever he wrote.
      {"the writer's ban",
       {[&](const std::string& chat) { return run(group_ban_member(owner.c(), chat, bob.id())); }},
       false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::string chat = create(owner, {&bob, &cat});
    all_pass({&owner, &bob, &cat});
    for (const auto& commit : k.commits) ok(commit(chat));
    tap.sent.clear();
    const std::string text = write(bob, chat);
    ASSERT_FALSE(tap.sent.empty());
    const size_t want = k.applied ? 1 : 0;
    cat.pass();
    owner.pass();
    EXPECT_EQ(copies(cat, chat, text), want);
    EXPECT_EQ(copies(owner, chat, text), want);

    // The relay hands the blobs out again: nothing is applied twice.
    for (const auto& [mailbox, blob] : tap.sent)
      ASSERT_TRUE(run(owner.c().transport->enqueue(mailbox, blob)));
    cat.pass();
    owner.pass();
    EXPECT_EQ(copies(cat, chat, text), want);
    EXPECT_EQ(copies(owner, chat, text), want);
    // The new member was not there to read it.
    EXPECT_EQ(copies(dan, chat, text), 0u);
    // Bob catches up where he is still a member.
    bob.pass();
    if (auto* his = bob.c().find_open(chat)) {
      for (Account* a : {&owner, &cat})
        EXPECT_EQ(a->c().find_open(chat)->group.epoch_authenticator(),
                  his->group.epoch_authenticator());
    }
  }
}

// Bob posts in a channel as the admin he is in his epoch; the commit that makes him a
// member again is merged by the others before his post arrives, and they judge it by it.
TEST_F(LateMessages, ALateMessageIsJudgedByTheRolesAsTheyStandWhenItIsRead) {
  auto& owner = account(185, "owner");
  auto& bob = account(186, "bob");
  auto& cat = account(187, "cat");
  std::string chat = create(owner, {&bob, &cat}, true);
  ok(run(group_set_role(owner.c(), chat, bob.id(), "admin")));
  all_pass({&owner, &bob, &cat});
  const std::string allowed = write(bob, chat);
  all_pass({&owner, &bob, &cat});
  ASSERT_EQ(copies(cat, chat, allowed), 1u);

  // Bob posts while the owner's role change is on its way: what cat and the owner keep.
  auto kept = [&](Account& target, const char* role) {
    auto changed = run(group_set_role(owner.c(), chat, target.id(), role));
    EXPECT_TRUE(changed.has_value()) << changed.error();
    const std::string text = write(bob, chat);
    cat.pass();
    owner.pass();
    return std::pair{copies(cat, chat, text), copies(owner, chat, text)};
  };
  using Kept = std::pair<size_t, size_t>;
  EXPECT_EQ(kept(cat, "moderator"), Kept(1, 1));  // bob is still an admin
  bob.pass();
  EXPECT_EQ(kept(bob, "member"), Kept(0, 0));
}

// The disk refuses the batch that holds the commit and the late message: neither counts,
// the kept epoch is put back with the rest, and the next pass reads the message once.
TEST_F(LateMessages, ABatchThatCannotBeSavedIsReadAgainWithItsLateMessage) {
  auto& owner = account(190, "owner");
  auto& bob = account(191, "bob");
  auto& cat = account(192, "cat");
  std::string chat = create(owner, {&bob, &cat});
  all_pass({&owner, &bob, &cat});
  const uint64_t epoch = cat.c().find_open(chat)->group.epoch();
  ok(run(group_set_role(owner.c(), chat, cat.id(), "moderator")));
  auto& tap = interpose<Recorder>(bob);
  const std::string text = write(bob, chat);
  refuse_inserts(cat.c(), "refuse_ack", "kv WHEN NEW.key LIKE 'inbox-ack:%'");
  cat.pass();
  EXPECT_EQ(copies(cat, chat, text), 0u);
  EXPECT_EQ(cat.c().find_open(chat)->group.epoch(), epoch);
  ASSERT_TRUE(cat.c().store->connection().batch("DROP TRIGGER refuse_ack;"));
  cat.pass();
  EXPECT_EQ(copies(cat, chat, text), 1u);
  EXPECT_EQ(cat.c().find_open(chat)->group.epoch(), epoch + 1);
  // Read, it stays read across a restart.
  cat.drop();
  cat.load();
  for (const auto& [mailbox, blob] : tap.sent)
    ASSERT_TRUE(run(owner.c().transport->enqueue(mailbox, blob)));
  cat.pass();
  EXPECT_EQ(copies(cat, chat, text), 1u);
}
