// The send frame and the message operations, end to end between two accounts through
// the relay stand-in: what one side sends, the other side stores the same way.
#include <nlohmann/json.hpp>

#include "chat_fixture.h"

namespace mavo::desktop::test {
namespace {

// Takes the message id out of a successful answer. A failure is recorded but does not stop the
// test: the caller gets an empty id and goes on, so later checks may fail as a consequence.
std::string id_of(const CommandResult& r) {
  EXPECT_TRUE(r) << r.error();
  if (!r || !r->is_string()) return "";
  EXPECT_TRUE(core::is_random_id(r->get<std::string>())) << r->dump();
  return r->get<std::string>();
}

// For commands whose success carries no value. The fatal check leaves only this helper, not the
// test that called it.
void expect_null(const CommandResult& r) {
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, nullptr);
}

// Each side acts only on messages it has already received, so the passes between the groups of
// calls are part of the scenario and can't be moved freely.
TEST_F(ChatTest, BothSidesSeeTheSameHistory) {
  auto& alice = account(0);
  auto& bob = account(1);
  const std::string chat = connect(alice, bob);

  const std::string a1 = id_of(run(chat_send(alice.core, chat, "hello", {bob.id}, false)));
  const std::string a_gone = id_of(run(chat_send(alice.core, chat, "", {}, true)));  // empty texts are sent too
  // Bob needs Alice's first message before he can reply to it, mark it read or answer its button.
  ASSERT_TRUE(bob.pass());
  const std::string b1 = id_of(run(chat_reply(bob.core, chat, "hi there", a1, "hello", alice.id)));
  const std::string b2 = id_of(run(chat_forward(bob.core, chat, "passed on", std::nullopt)));
  const std::string b3 = id_of(run(chat_forward(bob.core, chat, "from someone", std::string("Carol"))));
  // The question and the options are trimmed, blank options are dropped and duplicates stay: the
  // five given here become a, b, b. The ideographic space after the question counts as blank too.
  const std::string poll =
      id_of(run(chat_create_poll(bob.core, chat, "  Lunch?\u3000", {" a ", "", "  ", "b", "b"}, true)));
  // Brings the poll and Bob's messages to Alice, who votes on, reacts to and pins them next.
  ASSERT_TRUE(alice.pass());
  expect_null(run(chat_vote_poll(alice.core, chat, poll, 1)));
  expect_null(run(chat_react(alice.core, chat, b1, "👍", true)));
  expect_null(run(chat_react(alice.core, chat, b1, "🎉", true)));
  // Takes back the reaction just added, so only the thumbs-up may remain in the stored row.
  expect_null(run(chat_react(alice.core, chat, b1, "🎉", false)));
  expect_null(run(chat_edit(alice.core, chat, a1, "hello, bob")));
  expect_null(run(chat_delete(alice.core, chat, a_gone)));
  expect_null(run(chat_pin(alice.core, chat, b1)));
  expect_null(run(chat_set_timer(alice.core, chat, 3600)));
  // Bob must learn of the timer here, before he sends the message that is expected to expire.
  ASSERT_TRUE(bob.pass());
  expect_null(run(chat_vote_poll(bob.core, chat, poll, 0)));
  expect_null(run(chat_mark_read(bob.core, chat, a1)));
  const std::string cb = id_of(run(chat_send_callback(bob.core, chat, a1, "btn:1")));
  const std::string b4 = id_of(run(chat_send(bob.core, chat, "expires", {}, false)));
  ASSERT_TRUE(alice.pass());
  expect_null(run(chat_unpin(alice.core, chat)));
  // Pinning after the unpin leaves this message as the final state on both sides; a lost or
  // reordered operation would show as another value.
  expect_null(run(chat_pin(alice.core, chat, b4)));
  ASSERT_TRUE(bob.pass());

  const auto mine = alice.messages(chat);
  const auto theirs = bob.messages(chat);
  // Only sends, the reply, forwards and the poll make rows. Votes, reactions, the edit, the
  // delete, pins, the timer and the callback change existing state or are passed on, and add none.
  ASSERT_EQ(mine.size(), 7u);
  EXPECT_EQ(mine, theirs);
  std::vector<std::string> ids;
  for (const auto& m : mine) ids.push_back(m.msg_id);
  // The deleted message keeps its row and its place in the order.
  EXPECT_EQ(ids, (std::vector<std::string>{a1, a_gone, b1, b2, b3, poll, b4}));
  EXPECT_EQ(mine[0].body, "hello, bob");
  EXPECT_TRUE(mine[0].edited);
  EXPECT_EQ(mine[0].mentions, bob.id);
  EXPECT_TRUE(mine[1].deleted);
  EXPECT_EQ(json::parse(*mine[2].reply), (json{{"from", alice.id}, {"preview", "hello"}, {"to", a1}}));
  EXPECT_EQ(json::parse(mine[2].reactions), json::parse("{\"👍\":[\"" + alice.id + "\"]}"));
  // A forward that names no source holds an empty text here, while the next one holds the given
  // name.
  EXPECT_EQ(mine[3].fwd, "");
  EXPECT_EQ(mine[4].fwd, "Carol");
  const json p = json::parse(*mine[5].poll);
  EXPECT_EQ(p["question"], "Lunch?");
  EXPECT_EQ(p["options"], (json{"a", "b", "b"}));
  EXPECT_EQ(p["anonymous"], true);
  // Votes are kept per account id, with the index of the chosen option as the value.
  EXPECT_EQ(p["votes"], (json{{alice.id, 1}, {bob.id, 0}}));
  // The timer came after the first six and applies to the last one only.
  for (size_t i = 0; i < 6; ++i) EXPECT_FALSE(mine[i].expires_at) << i;
  ASSERT_TRUE(mine[6].expires_at);
  // The timer is given in seconds and timestamps are in milliseconds, so 3600 becomes 3,600,000
  // added to the message's own time.
  EXPECT_EQ(*mine[6].expires_at, mine[6].ts + 3600 * 1000);
  EXPECT_FALSE(std::any_of(mine.begin(), mine.end(), [&](const auto& m) { return m.msg_id == cb; }));
  for (auto* a : {&alice, &bob}) {
    EXPECT_EQ(a->chat_column(chat, "pinned"), b4);
    EXPECT_EQ(a->c().store->chat_ttl(chat).value(), 3600);
  }
  // Bob's read marker moved Alice's view of the chat; his own store is unchanged by it.
  EXPECT_EQ(alice.chat_column(chat, "CAST(read_at AS TEXT)"), std::to_string(mine[0].ts));
  EXPECT_EQ(bob.chat_column(chat, "CAST(read_at AS TEXT)"), "0");
  // Alice heard Bob's button answer as an event; nobody stored it.
  bool saw_callback = false;
  for (const auto& e : alice.sink.named("chat:event"))
    saw_callback |= e.payload["event"]["kind"] == "callback" && e.payload["event"]["data"] == "btn:1";
  EXPECT_TRUE(saw_callback);

  // Timer 0 switches it off on both sides.
  expect_null(run(chat_set_timer(bob.core, chat, 0)));
  ASSERT_TRUE(alice.pass());
  // Switching off leaves no timer at all in the store, not a timer of zero.
  for (auto* a : {&alice, &bob}) EXPECT_EQ(a->c().store->chat_ttl(chat).value(), std::nullopt);
}

// Every command of the family against a missing account and a chat that is not open.
TEST_F(ChatTest, NoAccountAndChatNotOpen) {
  using Call = std::function<CommandResult(core::CoreState&, const std::string&)>;
  // The arguments are well formed on purpose, such as two options for the poll, so that the
  // missing account or the chat is the only reason left to refuse.
  const std::vector<std::pair<const char*, Call>> calls = {
      {"chat_send", [](auto& c, auto& id) { return run(chat_send(c, id, "x", {}, false)); }},
      {"chat_reply", [](auto& c, auto& id) { return run(chat_reply(c, id, "x", "t", "", "")); }},
      {"chat_forward", [](auto& c, auto& id) { return run(chat_forward(c, id, "x", std::nullopt)); }},
      {"chat_create_poll", [](auto& c, auto& id) { return run(chat_create_poll(c, id, "q", {"a", "b"}, false)); }},
      {"chat_send_callback", [](auto& c, auto& id) { return run(chat_send_callback(c, id, "t", "d")); }},
      {"chat_vote_poll", [](auto& c, auto& id) { return run(chat_vote_poll(c, id, "p", 0)); }},
      {"chat_react", [](auto& c, auto& id) { return run(chat_react(c, id, "t", "x", true)); }},
      {"chat_edit", [](auto& c, auto& id) { return run(chat_edit(c, id, "t", "x")); }},
      {"chat_delete", [](auto& c, auto& id) { return run(chat_delete(c, id, "t")); }},
      {"chat_pin", [](auto& c, auto& id) { return run(chat_pin(c, id, "t")); }},
      {"chat_unpin", [](auto& c, auto& id) { return run(chat_unpin(c, id)); }},
      {"chat_mark_read", [](auto& c, auto& id) { return run(chat_mark_read(c, id, "t")); }},
      {"chat_set_timer", [](auto& c, auto& id) { return run(chat_set_timer(c, id, 5)); }},
      {"chat_send_file", [](auto& c, auto& id) { return run(chat_send_file(c, id, "f", "", {1})); }},
      {"chat_send_voice", [](auto& c, auto& id) { return run(chat_send_voice(c, id, "", 1, {}, {1})); }},
  };
  core::CoreState nobody;
  auto& alice = account(0);
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    // Even the commands that can work on the saved chat without a relay need an account first.
    EXPECT_EQ(error_of(call(nobody, "saved")), "no account");
    // The id has the form of a group id, but Alice has no such chat open.
    EXPECT_EQ(error_of(call(alice.core, "grp-00000000000000000000000000000000")), "chat not open");
  }
  // Only the commands with a local branch know the saved chat.
  EXPECT_EQ(error_of(run(chat_send(alice.core, "saved", "x", {}, false))), "chat not open");
  EXPECT_EQ(error_of(run(chat_edit(alice.core, "saved", "t", "x"))), "chat not open");
  // The file command does have a local branch, and its answer is a random message id like that of
  // a sent message.
  EXPECT_TRUE(core::is_random_id(run(chat_send_file(alice.core, "saved", "f", "", {1}))->get<std::string>()));
  // The poll check comes before the account check.
  for (auto [question, options] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"  ", {"a", "b"}}, {"q", {"a", " ", ""}}, {"q", {}}, {"\u00a0\u2003", {"a", "b"}}}) {
    // Each row leaves no question or fewer than two options after trimming: a, a space and an
    // empty text leave one. The no-break and em spaces count as blank. Neither the account nor the
    // chat exists, so any other order of checks would give another error.
    EXPECT_EQ(error_of(run(chat_create_poll(nobody, "x", question, options, false))), kBadPoll) << question;
  }
}

// An own edit or delete passes the rule the other members apply, or nothing happens.
TEST_F(ChatTest, OwnEditsAndDeletesFollowTheReceiversRule) {
  auto& alice = account(0);
  auto& bob = account(1);
  const std::string chat = connect(alice, bob);
  const std::string mine = id_of(run(chat_send(alice.core, chat, "alice's", {}, false)));
  ASSERT_TRUE(bob.pass());
  // Bob may not change Alice's message: refused before anything is sent or stored.
  EXPECT_EQ(error_of(run(chat_edit(bob.core, chat, mine, "bob's now"))), kEditRefused);
  EXPECT_EQ(error_of(run(chat_delete(bob.core, chat, mine))), kDeleteRefused);
  // If Bob's refused commands had sent anything, this pass would bring it to Alice and change her
  // row or raise an event.
  ASSERT_TRUE(alice.pass());
  for (auto* a : {&alice, &bob}) {
    auto rows = a->messages(chat);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].body, "alice's");
    EXPECT_FALSE(rows[0].edited || rows[0].deleted);
  }
  EXPECT_TRUE(alice.sink.named("chat:event").empty());

  // The rule by role: on Bob's side, with Alice's message stored there.
  const std::string own = id_of(run(chat_send(bob.core, chat, "bob's", {}, false)));
  // The role, the kind of chat and the author of the target together decide the outcome.
  struct Case {
    const char* what;
    bool channel;
    const char* bob_role;  // nullptr: a plain member; "owner" makes him the owner
    std::string target;
    bool allowed;
  };
  // In a direct chat an unknown message id is let through, since there is no stored author to
  // contradict it. In a group the admin and the owner may change someone else's message, a
  // moderator may not. In a channel a plain member may not change even a message of their own.
  const Case cases[] = {
      {"direct chat, own message", false, nullptr, own, true},
      {"direct chat, a message not stored here", false, nullptr, "0123456789abcdef0123456789abcdef", true},
      {"group member, someone else's", false, "member", mine, false},
      {"group moderator, someone else's", false, "moderator", mine, false},
      {"group admin, someone else's", false, "admin", mine, true},
      {"group owner, someone else's", false, "owner", mine, true},
      {"channel member, own message", true, "member", own, false},
      {"channel admin, someone else's", true, "admin", mine, true},
  };
  // The roles are written straight into Bob's store, so only his own check before sending is
  // exercised; Alice never learns of them.
  auto& store = *bob.c().store;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const core::SqlValue p[] = {std::string_view(chat)};
    // Turns the chat back into a plain direct one, since the owner, admins or channel mark of the
    // previous row would otherwise decide this one.
    ASSERT_TRUE(store.connection().sql_execute(
        "UPDATE chats SET owner = NULL, admins = NULL, channel = 0 WHERE chat_id = ?1", p));
    if (c.bob_role) {
      const bool owner = std::string_view(c.bob_role) == "owner";
      // When Bob is not the owner, Alice is. Having an owner is what makes this chat follow the
      // group rule.
      ASSERT_TRUE(store.set_chat_owner(chat, owner ? bob.id : alice.id));
      if (!owner) {
        ASSERT_TRUE(store.set_chat_admins(chat, json{{bob.id, c.bob_role}}.dump()));
      }
    }
    if (c.channel) {
      ASSERT_TRUE(store.set_chat_channel(chat));
    }
    // The rows are taken anew each turn because allowed edits of earlier turns have already
    // changed them.
    auto before = bob.messages(chat);
    auto r = run(chat_edit(bob.core, chat, c.target, std::string("edited: ") + c.what));
    if (c.allowed) {
      EXPECT_TRUE(r) << r.error();
    } else {
      EXPECT_EQ(error_of(r), kEditRefused);
      // The whole history is compared, so a refused edit may not leave even a mark on the row.
      EXPECT_EQ(bob.messages(chat), before);
    }
  }
}

TEST_F(ChatTest, PinRuleAndSlowMode) {
  auto& alice = account(0);
  auto& bob = account(1);
  const std::string chat = connect(alice, bob);
  const std::string m = id_of(run(chat_send(alice.core, chat, "pin me", {}, false)));
  ASSERT_TRUE(bob.pass());
  // A direct chat never restricts pinning.
  expect_null(run(chat_pin(bob.core, chat, m)));

  // As a group owned by Alice, seen from Bob's side.
  auto& store = *bob.c().store;
  ASSERT_TRUE(store.set_chat_owner(chat, alice.id));
  // One combination of the chat's permission text and Bob's role, with the expected answer.
  struct PinCase {
    const char* perms;
    const char* role;
    bool allowed;
  };
  // Without a pin entry members may not pin, the same as with false. An admin may pin regardless,
  // a moderator may not, and true opens it to members.
  const PinCase pins[] = {
      {"{}", "member", false},     {"{\"pin\":false}", "moderator", false}, {"{\"pin\":false}", "admin", true},
      {"{\"pin\":true}", "member", true},
  };
  for (const auto& c : pins) {
    SCOPED_TRACE(std::string(c.perms) + " " + c.role);
    // Permissions and roles are both overwritten on each turn, so no reset is needed between rows.
    ASSERT_TRUE(store.set_chat_perms(chat, c.perms));
    ASSERT_TRUE(store.set_chat_admins(chat, json{{bob.id, c.role}}.dump()));
    auto r = run(chat_pin(bob.core, chat, m));
    if (c.allowed) {
      EXPECT_TRUE(r) << r.error();
    } else {
      EXPECT_EQ(error_of(r), kPinRestricted);
    }
    // Anyone may clear the pinned message.
    EXPECT_TRUE(run(chat_unpin(bob.core, chat)));
  }

  // Slow mode: the first post passes, the next content posts wait; other operations do not.
  ASSERT_TRUE(store.set_chat_admins(chat, "{}"));
  // The checks below depend on running before this wait is over.
  ASSERT_TRUE(store.set_chat_perms(chat, "{\"slow\":30}"));
  // The text is compared whole, so a change of wording in the command has to be repeated here.
  const std::string slow = "slow mode: подождите перед следующим сообщением";
  // This post starts the wait. The id is not needed, but the helper still reports a failed send,
  // which would otherwise let the second post through.
  id_of(run(chat_send(bob.core, chat, "first", {}, false)));
  EXPECT_EQ(error_of(run(chat_send(bob.core, chat, "second", {}, false))), slow);
  EXPECT_EQ(error_of(run(chat_reply(bob.core, chat, "r", m, "", ""))), slow);
  EXPECT_EQ(error_of(run(chat_forward(bob.core, chat, "f", std::nullopt))), slow);
  EXPECT_EQ(error_of(run(chat_create_poll(bob.core, chat, "q", {"a", "b"}, false))), slow);
  // Files count as content just like texts, replies, forwards and polls.
  EXPECT_EQ(error_of(run(chat_send_file(bob.core, chat, "n", "", {1, 2}))), slow);
  EXPECT_TRUE(run(chat_react(bob.core, chat, m, "👍", true)));
  EXPECT_TRUE(run(chat_mark_read(bob.core, chat, m)));
  EXPECT_TRUE(run(chat_set_timer(bob.core, chat, 0)));
  // The target is an ordinary message, not a poll, and the vote still succeeds.
  EXPECT_TRUE(run(chat_vote_poll(bob.core, chat, m, 0)));
  EXPECT_TRUE(run(chat_send_callback(bob.core, chat, m, "d")));
  // Send permission off: members may not post at all.
  ASSERT_TRUE(store.set_chat_perms(chat, "{\"send\":false}"));
  EXPECT_EQ(error_of(run(chat_send(bob.core, chat, "x", {}, false))), "not allowed: only admins can post in this group");
  ASSERT_TRUE(store.set_chat_channel(chat));
  // With the channel mark set the refusal changes its wording, although the permission text is the
  // same.
  EXPECT_EQ(error_of(run(chat_send(bob.core, chat, "x", {}, false))), "not allowed: only the channel's admins can post");
}

// The saved chat's timer lives in the key-value table as decimal text. Unlike a chat with a peer,
// where 0 leaves no value, here 0 is written out as a value of its own.
TEST_F(ChatTest, SavedChatTimerIsKept) {
  auto& alice = account(0);
  expect_null(run(chat_set_timer(alice.core, "saved", 45)));
  auto v = alice.c().store->kv_get(core::kSavedTimerKey);
  // The first check is for a failed read, the second for a missing key; both must pass before the
  // bytes are used.
  ASSERT_TRUE(v && *v);
  EXPECT_EQ(std::string((*v)->begin(), (*v)->end()), "45");
  expect_null(run(chat_set_timer(alice.core, "saved", 0)));
  v = alice.c().store->kv_get(core::kSavedTimerKey);
  ASSERT_TRUE(v && *v);
  EXPECT_EQ(std::string((*v)->begin(), (*v)->end()), "0");
  core::CoreState nobody;
  EXPECT_EQ(error_of(run(chat_set_timer(nobody, "saved", 45))), "no account");
}

// A chat whose other member left: the send succeeds and stays local.
TEST_F(ChatTest, ChatWithoutOtherMembersStoresLocally) {
  auto& alice = account(0);
  auto& bob = account(1);
  std::string chat = connect(alice, bob);
  {
    auto& c = alice.c();
    // A new group has its creator as the only member. Putting it in place of the shared one gives
    // Alice a chat with nobody left to send to, without Bob taking part.
    auto g = c.member.create_group();
    ASSERT_TRUE(g);
    c.chats.at(chat).group = std::move(*g);
  }
  const std::string id = id_of(run(chat_send(alice.core, chat, "alone", {}, false)));
  auto rows = alice.messages(chat);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].msg_id, id);
  // Bob's pass succeeds and finds nothing: the message exists only in Alice's store.
  ASSERT_TRUE(bob.pass());
  EXPECT_TRUE(bob.messages(chat).empty());
}

}  // namespace
}  // namespace mavo::desktop::test
