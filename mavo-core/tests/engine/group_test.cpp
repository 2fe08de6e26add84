// Groups and channels of three accounts: roles, permissions, slow mode, removal, bans.
#include <nlohmann/json.hpp>

#include "engine_fixture.h"
#include "mavo/core/group/perms.h"

using namespace mavo::test;

class Groups : public RelayTest {
 protected:
  // Owner makes the chat and adds the others one by one; each joins on its next pass.
  std::string make_group(Account& owner, std::vector<Account*> others, bool channel = false) {
    std::string chat_id = new_group_chat_id();
    auto& chat = start_group(owner.c(), chat_id, channel ? "News" : "Friends", channel);
    for (auto* o : others) {
      auto r = run(owner.c().add_member(chat, o->id()));
      EXPECT_TRUE(r.has_value()) << r.error().message();
      for (auto* earlier : others) earlier->pass();
    }
    return chat_id;
  }
  OpenChat& open(Account& a, const std::string& chat_id) {
    auto* chat = a.c().find_open(chat_id);
    EXPECT_NE(chat, nullptr);
    return *chat;
  }
  void send(Account& a, const std::string& chat_id, ChatEvent e) {
    auto r = run(a.c().send_event(open(a, chat_id), std::move(e)));
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }
  void SetUp() override {
    RelayTest::SetUp();
    reset_slow_mode_for_tests();
  }
};

TEST_F(Groups, RolesPermissionsSlowModeRemovalAndBan) {
  auto& owner = account(10);
  auto& ann = account(11);
  auto& bo = account(12);
  std::string g = make_group(owner, {&ann, &bo});

  // Everybody joined with the group's metadata.
  for (Account* a : {&ann, &bo}) {
    ASSERT_NE(a->c().find_open(g), nullptr);
    EXPECT_EQ(*a->c().store->chat_owner(g), owner.id());
    EXPECT_EQ(*a->c().store->chat_name(g), "Friends");
    EXPECT_EQ(a->sink.named("chat:opened").at(0).payload["is_group"], true);
  }
  EXPECT_EQ(other_members(owner.id(), open(owner, g).group).size(), 2u);

  // The owner makes Ann an admin, then closes posting to admins.
  send(owner, g, ChatEvent::SetRole{ann.id(), "admin"});
  send(owner, g, ChatEvent::SetPerms{"{\"send\":false}"});
  ann.pass();
  bo.pass();
  EXPECT_EQ(*bo.c().role_of(g, ann.id()), "admin");
  EXPECT_EQ(check_may_post(bo.c(), g), std::unexpected(std::string("not allowed: only admins can post in this group")));
  EXPECT_TRUE(check_may_post(ann.c(), g).has_value());
  EXPECT_TRUE(check_may_post(owner.c(), g).has_value());

  // Slow mode limits members, never admins.
  send(owner, g, ChatEvent::SetPerms{"{\"slow\":30}"});
  ann.pass();
  bo.pass();
  EXPECT_TRUE(check_may_post(bo.c(), g).has_value());
  EXPECT_EQ(check_may_post(bo.c(), g), std::unexpected(std::string("slow mode: подождите перед следующим сообщением")));
  EXPECT_TRUE(check_may_post(ann.c(), g).has_value());
  EXPECT_TRUE(check_may_post(ann.c(), g).has_value());

  // A member's own role change and a group rename from a member are ignored by the others.
  send(bo, g, ChatEvent::SetRole{bo.id(), "admin"});
  send(bo, g, ChatEvent::SetGroupName{"Bo's"});
  owner.pass();
  ann.pass();
  EXPECT_EQ(*ann.c().role_of(g, bo.id()), "member");
  EXPECT_EQ(*owner.c().store->chat_name(g), "Friends");

  // A text from Bo reaches everybody; then the owner bans and removes him.
  send(bo, g, ChatEvent::Text{"b0000000000000000000000000000001", "hi all", {}, false, std::nullopt});
  owner.pass();
  ann.pass();
  EXPECT_EQ(ann.texts(g).size(), 1u);
  ASSERT_TRUE(run(owner.c().send_ban(open(owner, g), bo.id(), true)));
  auto removed = run(owner.c().remove_member(open(owner, g), bo.id()));
  ASSERT_TRUE(removed.has_value()) << removed.error().message();
  ann.pass();
  bo.pass();
  // Bo sees the chat closed, its rows kept; Ann has the ban and a "left" note.
  ASSERT_EQ(bo.sink.named("chat:closed").size(), 1u);
  EXPECT_EQ(bo.sink.named("chat:closed")[0].payload, nlohmann::json({{"chat_id", g}}));
  EXPECT_EQ(bo.c().find_open(g), nullptr);
  EXPECT_NE(*bo.c().store->chat_group(g), std::nullopt);
  EXPECT_TRUE(*bo.c().is_closed_chat(g));
  EXPECT_FALSE(bo.texts(g).empty());
  EXPECT_EQ(*ann.c().banned_members(g), std::vector<std::string>{bo.id()});
  auto notes = ann.messages(g);
  EXPECT_EQ(notes.back().sender, kSystemSender);
  EXPECT_EQ(notes.back().body, "left:" + bo.id());
  EXPECT_EQ(other_members(ann.id(), open(ann, g).group), std::vector<std::string>{owner.id()});

  // A banned member is never added again, and the group still works for the others.
  auto again = run(owner.c().add_member(open(owner, g), bo.id()));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), CoreError::Banned);
  send(owner, g, ChatEvent::Text{"a0000000000000000000000000000002", "still here", {}, false, std::nullopt});
  ann.pass();
  EXPECT_EQ(ann.texts(g).back().body, "still here");
}

TEST_F(Groups, AChannelTakesPostsFromTheOwnerAndAdminsOnly) {
  auto& owner = account(20);
  auto& admin = account(21);
  auto& reader = account(22);
  std::string ch = make_group(owner, {&admin, &reader}, true);
  EXPECT_TRUE(*reader.c().store->chat_is_channel(ch));
  EXPECT_EQ(reader.sink.named("chat:opened").at(0).payload["is_channel"], true);
  // No joined notes in a channel.
  for (const auto& m : reader.messages(ch)) EXPECT_NE(m.body.rfind("joined:", 0), 0u);

  send(owner, ch, ChatEvent::SetRole{admin.id(), "admin"});
  admin.pass();
  reader.pass();
  EXPECT_EQ(check_may_post(reader.c(), ch), std::unexpected(std::string("not allowed: only the channel's admins can post")));
  EXPECT_TRUE(check_may_post(admin.c(), ch).has_value());

  send(owner, ch, ChatEvent::Text{"c0000000000000000000000000000001", "from the owner", {}, false, std::nullopt});
  send(admin, ch, ChatEvent::Text{"c0000000000000000000000000000002", "from an admin", {}, false, std::nullopt});
  // A reader's post goes out (the engine does not stop the sender) but nobody stores it.
  send(reader, ch, ChatEvent::Text{"c0000000000000000000000000000003", "from a reader", {}, false, std::nullopt});
  owner.pass();
  admin.pass();
  reader.pass();
  auto bodies = [](std::vector<MessageRow> rows) {
    std::vector<std::string> out;
    for (auto& r : rows) out.push_back(r.body);
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(bodies(owner.texts(ch)), (std::vector<std::string>{"from an admin", "from the owner"}));
  EXPECT_EQ(bodies(admin.texts(ch)), (std::vector<std::string>{"from an admin", "from the owner"}));
  // The reader's own copy is local only.
  EXPECT_EQ(bodies(reader.texts(ch)), (std::vector<std::string>{"from a reader", "from an admin", "from the owner"}));
}

TEST_F(Groups, LeavingIsWorkedOffByTheSmallestRemainingMember) {
  auto& owner = account(30);
  auto& a = account(31);
  auto& b = account(32);
  std::string g = make_group(owner, {&a, &b});
  Account* leaver = &b;
  send(*leaver, g, ChatEvent::Leave{leaver->id()});
  // Of the others, only the smallest identity sends the remove commit.
  std::vector<Account*> rest = {&owner, &a};
  std::sort(rest.begin(), rest.end(), [](Account* x, Account* y) { return x->id() < y->id(); });
  rest[1]->pass();
  EXPECT_EQ(other_members(rest[1]->id(), open(*rest[1], g).group).size(), 2u);
  rest[0]->pass();
  EXPECT_EQ(other_members(rest[0]->id(), open(*rest[0], g).group).size(), 1u);
  rest[1]->pass();
  EXPECT_EQ(other_members(rest[1]->id(), open(*rest[1], g).group).size(), 1u);
  leaver->pass();
  EXPECT_EQ(leaver->c().find_open(g), nullptr);
}
