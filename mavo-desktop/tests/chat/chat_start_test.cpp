// Starting and accepting one-to-one chats between accounts on the relay stand-in,
// including invitations that lie about who sent them or which chat they are for.
#include <nlohmann/json.hpp>

#include "chat_fixture.h"
#include "mavo/core/group/welcome.h"
#include "mavo/crypto/member.h"

namespace mavo::desktop::test {
namespace {

std::vector<std::string> members_of(core::Client& c, const std::string& chat) {
  return core::member_identities(crypto::group_members(c.chats.at(chat).group));
}

CommandResult enqueue(ChatAccount& from, std::string mailbox, base::Bytes blob) {
  auto r = run(from.c().transport->enqueue(std::move(mailbox), std::move(blob)));
  if (!r) return std::unexpected(r.error().message());
  return nullptr;
}

TEST_F(ChatTest, StartAndAccept) {
  auto& alice = account(0);
  auto& bob = account(1);
  const std::string chat = core::direct_chat_id(alice.id, bob.id);
  // Nothing waits yet.
  EXPECT_EQ(*run(chat_accept(bob.core, chat, alice.id)), false);
  ASSERT_TRUE(run(chat_start(alice.core, chat, bob.id)));
  const core::OpenChat& started = alice.c().chats.at(chat);
  EXPECT_TRUE(started.started_here);
  EXPECT_GT(started.started_at, 0);
  EXPECT_EQ(started.peer, bob.id);
  EXPECT_EQ(started.peer_inbox, chat + "::" + bob.id);
  EXPECT_EQ(alice.c().store->chat_group(chat).value()->second, chat + "::" + bob.id);

  EXPECT_EQ(*run(chat_accept(bob.core, chat, alice.id)), true);
  const core::OpenChat& joined = bob.c().chats.at(chat);
  EXPECT_FALSE(joined.started_here);
  EXPECT_EQ(joined.started_at, 0);
  EXPECT_EQ(joined.peer, alice.id);
  EXPECT_EQ(joined.peer_inbox, chat + "::" + alice.id);
  EXPECT_EQ(joined.group.group_id(), started.group.group_id());
  EXPECT_EQ(bob.chat_column(chat, "name"), std::nullopt);
  EXPECT_EQ(bob.chat_column(chat, "CAST(is_group AS TEXT)"), "0");
  auto members = members_of(bob.c(), chat);
  std::sort(members.begin(), members.end());
  std::vector<std::string> both{alice.id, bob.id};
  std::sort(both.begin(), both.end());
  EXPECT_EQ(members, both);
  // Open already: true, without looking at the mailbox; a second start changes nothing.
  EXPECT_EQ(*run(chat_accept(bob.core, chat, alice.id)), true);
  EXPECT_EQ(*run(chat_start(alice.core, chat, bob.id)), nullptr);
  EXPECT_EQ(alice.c().chats.at(chat).group.group_id(), joined.group.group_id());

  // Messages flow both ways, also after both restart from their stores.
  ASSERT_TRUE(run(chat_send(alice.core, chat, "one", {}, false)));
  ASSERT_TRUE(bob.pass());
  ASSERT_TRUE(run(chat_send(bob.core, chat, "two", {}, false)));
  ASSERT_TRUE(alice.pass());
  for (auto* a : {&alice, &bob}) {
    auto rows = a->messages(chat);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].body, "one");
    EXPECT_EQ(rows[1].body, "two");
  }
}

TEST_F(ChatTest, StartFailuresChangeNothing) {
  auto& alice = account(0);
  auto& bob = account(1);
  core::CoreState nobody;
  EXPECT_EQ(error_of(run(chat_register(nobody))), "no account");
  EXPECT_EQ(error_of(run(chat_start(nobody, "a__b", "b"))), "no account");
  EXPECT_EQ(error_of(run(chat_accept(nobody, "a__b", "b"))), "no account");
  // Registering again with eight published uploads nothing and answers null.
  EXPECT_EQ(*run(chat_register(alice.core)), nullptr);

  // A peer who never published a key package.
  const std::string ghost = "MAVO-0000-0000-0000-0000-0000-0000-0000-0000-0000-0000-0000-0000-0000-0000-0000-0000";
  EXPECT_EQ(error_of(run(chat_start(alice.core, core::direct_chat_id(alice.id, ghost), ghost))),
            "peer has no key package published");
  EXPECT_EQ(alice.c().find_open(core::direct_chat_id(alice.id, ghost)), nullptr);

  // The own group and the saved chat are never replaced by a new chat.
  for (const char* id : {"self-group", "saved", ""}) {
    EXPECT_EQ(error_of(run(chat_start(alice.core, id, bob.id))), kReservedChatId) << id;
    EXPECT_EQ(error_of(run(chat_accept(bob.core, id, alice.id))), kReservedChatId) << id;
  }
  EXPECT_EQ(alice.chat_column("saved", "chat_id"), std::nullopt);
  ASSERT_TRUE(alice.c().load_chat_group("self-group").value());

  // A hidden open chat is shown again by a start; no invitation goes out.
  const std::string chat = connect(alice, bob);
  {
    const core::SqlValue p[] = {std::string_view(chat)};
    ASSERT_TRUE(alice.c().store->connection().sql_execute("UPDATE chats SET hidden = 1 WHERE chat_id = ?1", p));
  }
  alice.c().chats.at(chat).hidden = true;
  EXPECT_EQ(*run(chat_start(alice.core, chat, bob.id)), nullptr);
  EXPECT_FALSE(alice.c().chats.at(chat).hidden);
  EXPECT_EQ(alice.chat_column(chat, "CAST(hidden AS TEXT)"), "0");
}

// An invitation is joined only under the chat id and from the peer it names; everything
// else stays for the receive loop, which opens it under its true name.
TEST_F(ChatTest, ForgedInvitationsAreNotOpenedUnderTheWrongName) {
  auto& alice = account(0);
  auto& bob = account(1);
  auto& mallory = account(2);
  const std::string real = core::direct_chat_id(alice.id, bob.id);

  // Mallory invites Bob into "Alice and Bob's" chat.
  ASSERT_TRUE(run(chat_start(mallory.core, real, bob.id)));
  EXPECT_EQ(*run(chat_accept(bob.core, real, alice.id)), false);
  EXPECT_EQ(bob.c().find_open(real), nullptr);
  EXPECT_EQ(core::load_pending_welcomes(bob.c()).size(), 1u);

  // Mallory's ordinary invitation waits while Bob accepts Alice's.
  const std::string with_mallory = core::direct_chat_id(bob.id, mallory.id);
  ASSERT_TRUE(run(chat_start(mallory.core, with_mallory, bob.id)));
  ASSERT_TRUE(run(chat_start(alice.core, real, bob.id)));
  EXPECT_EQ(*run(chat_accept(bob.core, real, alice.id)), true);
  EXPECT_EQ(bob.c().chats.at(real).peer, alice.id);
  auto members = members_of(bob.c(), real);
  EXPECT_NE(std::find(members.begin(), members.end(), alice.id), members.end());
  EXPECT_EQ(std::find(members.begin(), members.end(), mallory.id), members.end());
  EXPECT_EQ(core::load_pending_welcomes(bob.c()).size(), 2u);

  // The kept one is accepted from the kept list.
  EXPECT_EQ(*run(chat_accept(bob.core, with_mallory, mallory.id)), true);
  EXPECT_EQ(bob.c().chats.at(with_mallory).peer, mallory.id);
  EXPECT_EQ(core::load_pending_welcomes(bob.c()).size(), 1u);

  // The receive loop handles the forged one by its own rules: never as Alice's chat.
  const auto alice_group = bob.c().chats.at(real).group.group_id();
  ASSERT_TRUE(bob.pass());
  EXPECT_EQ(bob.c().chats.at(real).group.group_id(), alice_group);
  EXPECT_TRUE(core::load_pending_welcomes(bob.c()).empty());
  ASSERT_TRUE(run(chat_send(alice.core, real, "still us", {}, false)));
  ASSERT_TRUE(bob.pass());
  auto rows = bob.messages(real);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].sender, alice.id);
}

// The disk refuses the joined chat: the invitation stays on the relay, so the next
// accept, or a start after a crash, still finds it.
TEST_F(ChatTest, AnInvitationTheDiskRefusedIsAcceptedLater) {
  auto& alice = account(0);
  auto& bob = account(1);
  const std::string chat = core::direct_chat_id(alice.id, bob.id);
  ASSERT_TRUE(run(chat_start(alice.core, chat, bob.id)));
  ASSERT_TRUE(bob.c().store->connection().batch(
      "CREATE TEMP TRIGGER refuse_chat BEFORE INSERT ON chats "
      "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;"));
  auto refused = run(chat_accept(bob.core, chat, alice.id));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "local storage: database or disk is full");
  EXPECT_EQ(bob.c().find_open(chat), nullptr);
  ASSERT_TRUE(bob.c().store->connection().batch("DROP TRIGGER refuse_chat;"));
  auto accepted = run(chat_accept(bob.core, chat, alice.id));
  ASSERT_TRUE(accepted) << accepted.error();
  EXPECT_EQ(*accepted, true);
  auto members = members_of(bob.c(), chat);
  std::sort(members.begin(), members.end());
  std::vector<std::string> both{alice.id, bob.id};
  std::sort(both.begin(), both.end());
  EXPECT_EQ(members, both);
}

// Junk in the invitation mailbox is passed over: it never becomes the command's error,
// and the real invitation behind it is accepted.
TEST_F(ChatTest, UnreadableInvitations) {
  auto& alice = account(0);
  auto& bob = account(1);
  const std::string chat = core::direct_chat_id(alice.id, bob.id);
  const std::string box = bob.id + "-welcome";
  struct Case {
    const char* what;
    base::Bytes blob;
  };
  core::WelcomeMeta meta;
  meta.chat_id = chat;
  const Case cases[] = {
      {"three bytes", {1, 2, 3}},
      {"length beyond the end", {0, 0, 1, 0, '{', '}'}},
      {"JSON that is no object", {0, 0, 0, 2, '[', ']', 'M', 'L', 'S'}},
      {"not a Welcome", core::build_welcome_envelope(meta, base::Bytes{0, 1, 0, 3, 9, 9})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(enqueue(alice, box, c.blob));
    auto r = run(chat_accept(bob.core, chat, alice.id));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, false);
    EXPECT_EQ(bob.c().find_open(chat), nullptr);
  }
  for (const auto& c : cases) ASSERT_TRUE(enqueue(alice, box, c.blob));
  ASSERT_TRUE(run(chat_start(alice.core, chat, bob.id)));
  auto r = run(chat_accept(bob.core, chat, alice.id));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, true);
  EXPECT_NE(bob.c().find_open(chat), nullptr);
}

}  // namespace
}  // namespace mavo::desktop::test
