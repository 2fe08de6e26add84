// Two accounts in a one-to-one chat, end to end through the relay stand-in.
#include <nlohmann/json.hpp>

#include "engine_fixture.h"

using namespace mavo::test;

namespace {

// Alice starts the chat with Bob; Bob's receive pass joins it.
std::string start_direct(Account& alice, Account& bob) {
  std::string chat_id = direct_chat_id(alice.id(), bob.id());
  // Alice's group exists and is saved with her alone in it before Bob is added, because add_member
  // works on this open chat.
  auto& chat = start_chat(alice.c(), chat_id);
  auto added = run(alice.c().add_member(chat, bob.id()));
  EXPECT_TRUE(added.has_value()) << added.error().message();
  // Only Bob passes here. Whatever his join sends back stays queued on the relay until a test
  // calls alice.pass().
  EXPECT_TRUE(bob.pass());
  return chat_id;
}

}  // namespace

// The fixture gives each test its own relay process and directory, so mailboxes and stores start
// empty.
class DirectChat : public RelayTest {};

TEST_F(DirectChat, MessagesBothWaysWithEditDeleteAndReactions) {
  auto& alice = account(1, "Alice");
  auto& bob = account(2, "Bob");
  std::string chat_id = start_direct(alice, bob);

  // Bob joined and told the front end; his mailbox announcement reaches Alice.
  auto opened = bob.sink.named("chat:opened");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].payload["chat_id"], chat_id);
  EXPECT_EQ(opened[0].payload["peer"], alice.id());
  EXPECT_EQ(opened[0].payload["is_group"], false);
  // In the dump, index 0 is the opening brace, so finding the quoted key at index 1 means chat_id
  // is written first.
  EXPECT_EQ(opened[0].payload.dump().find("\"chat_id\""), 1u);  // declared order
  ASSERT_NE(bob.c().find_open(chat_id), nullptr);

  auto m1 = run(alice.c().send_text(*alice.c().find_open(chat_id), "hello bob", {}, false));
  ASSERT_TRUE(m1.has_value()) << m1.error().message();
  EXPECT_TRUE(bob.pass());
  auto m2 = run(bob.c().send_text(*bob.c().find_open(chat_id), "hi alice", {}, false));
  ASSERT_TRUE(m2.has_value()) << m2.error().message();
  // This is Alice's first pass, so it takes in both the announcement from Bob's join and his text.
  EXPECT_TRUE(alice.pass());

  // Alice has Bob's mailbox announcement.
  auto announced = alice.c().store->kv_get("mailbox-peer:" + chat_id);
  // The lookup can fail, and it can also succeed with no value. Both layers are checked because
  // the next line unwraps both.
  ASSERT_TRUE(announced && *announced);
  EXPECT_EQ(base::to_string(**announced), *bob.c().my_mailbox(chat_id));

  // Edit, react, delete.
  ASSERT_TRUE(run(alice.c().send_event(*alice.c().find_open(chat_id), ChatEvent::Edit{*m1, "hello, bob"})));
  // Bob has not passed since Alice's edit, so he reacts to the old text. The reaction must still
  // be there once the edit is applied.
  ASSERT_TRUE(run(bob.c().send_event(*bob.c().find_open(chat_id), ChatEvent::React{*m1, "👍", true})));
  ASSERT_TRUE(run(bob.c().send_event(*bob.c().find_open(chat_id), ChatEvent::Delete{*m2})));
  EXPECT_TRUE(bob.pass());
  EXPECT_TRUE(alice.pass());

  // Each side applied its own events when sending and the other's when receiving, and both stores
  // must end up equal.
  for (Account* a : {&alice, &bob}) {
    SCOPED_TRACE(a == &alice ? "alice" : "bob");
    auto rows = a->texts(chat_id);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].msg_id, *m1);
    EXPECT_EQ(rows[0].body, "hello, bob");
    EXPECT_TRUE(rows[0].edited);
    EXPECT_EQ(rows[0].sender, alice.id());
    EXPECT_EQ(nlohmann::json::parse(rows[0].reactions), nlohmann::json::parse("{\"👍\":[\"" + bob.id() + "\"]}"));
    // A deleted message keeps its row with an empty body, which is why two rows are still expected
    // above.
    EXPECT_TRUE(rows[1].deleted);
    EXPECT_EQ(rows[1].body, "");
  }
  // Each side saw the other's events, in order, after the pass.
  auto events = alice.sink.named("chat:event");
  // Bob sent Alice a text, a reaction and a delete, hence at least three, with the delete last.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.back().payload["event"]["kind"], "delete");
  EXPECT_EQ(events.back().payload["from"], bob.id());
}

TEST_F(DirectChat, AnEditOfSomeoneElsesMessageIsDropped) {
  auto& alice = account(3);
  auto& bob = account(4);
  std::string chat_id = start_direct(alice, bob);
  auto m1 = run(alice.c().send_text(*alice.c().find_open(chat_id), "mine", {}, false));
  ASSERT_TRUE(m1);
  EXPECT_TRUE(bob.pass());
  // Sending the edit succeeds on Bob's side; it is Alice's pass that must ignore it, since she
  // wrote the message.
  ASSERT_TRUE(run(bob.c().send_event(*bob.c().find_open(chat_id), ChatEvent::Edit{*m1, "yours now"})));
  EXPECT_TRUE(alice.pass());
  EXPECT_EQ(alice.texts(chat_id)[0].body, "mine");
}

TEST_F(DirectChat, ARestartKeepsChatsAndKeys) {
  auto& alice = account(5);
  auto& bob = account(6);
  std::string chat_id = start_direct(alice, bob);
  alice.drop();
  bob.drop();
  // Loading gets only the store file, a transport and the account key, so the chat and its MLS
  // state must come from disk. The old clients are dropped first, and references into them are no
  // longer valid.
  alice.load();
  bob.load();
  ASSERT_NE(alice.c().find_open(chat_id), nullptr);
  auto m = run(alice.c().send_text(*alice.c().find_open(chat_id), "after restart", {}, false));
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_TRUE(bob.pass());
  ASSERT_EQ(bob.texts(chat_id).size(), 1u);
  EXPECT_EQ(bob.texts(chat_id)[0].body, "after restart");
}
