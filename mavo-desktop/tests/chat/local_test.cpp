// One chat's history, pin, timer and wipes, and the saved-messages chat: the local
// store only, through the command bodies.
#include <nlohmann/json.hpp>

#include "local_fixture.h"

namespace mavo::test {
namespace {

using nlohmann::json;

// Calls the command bodies directly on a test account and checks both the answer and the local
// database behind it: history, expiry, pins, timers, wipes and saved notes. Where a command would
// not produce the needed state, the store or raw SQL sets it up, for example past expiry times or
// a trigger that refuses a write. An answer is JSON, with null for plain success or for nothing
// set, or else an error text. Reading a history also changes data, because it first turns expired
// messages into tombstones.
TEST_F(ChatCommands, EveryLocalCommandNeedsAnAccount) {
  CoreState none;
  const std::vector<std::pair<const char*, CommandResult>> answers = {
      {"chat_history", call(dk::chat_history(none, "c"))},
      {"chat_pinned", call(dk::chat_pinned(none, "c"))},
      {"chat_timer", call(dk::chat_timer(none, "c"))},
      {"chat_forget", call(dk::chat_forget(none, "c"))},
      {"chat_clear", call(dk::chat_clear(none, "c"))},
      {"saved_send", call(dk::saved_send(none, "t"))},
      {"saved_reply", call(dk::saved_reply(none, "t", "x", "p", "f"))},
      {"saved_edit", call(dk::saved_edit(none, "x", "t"))},
      {"saved_delete", call(dk::saved_delete(none, "x"))},
      {"saved_pin", call(dk::saved_pin(none, "x"))},
      {"saved_unpin", call(dk::saved_unpin(none))},
      {"saved_react", call(dk::saved_react(none, "x", "👍", true))},
      {"scheduled_list", call(dk::scheduled_list(none, "c"))},
      {"scheduled_cancel", call(dk::scheduled_cancel(none, "x"))},
      {"schedule_send", call(dk::schedule_send(none, "c", "t", now_ms() + 60'000))},
      {"search_messages", call(dk::search_messages(none, "hello", std::nullopt))},
      {"search_messages (empty)", call(dk::search_messages(none, "   ", std::nullopt))},
  };
  // The blank search is among these because the account check has to come before a query with
  // nothing to look for is answered.
  for (const auto& [name, r] : answers) EXPECT_EQ(error_of(r), "no account") << name;
}

// Rows go in out of order to show the sort: by time, then by insertion. Times 100, 150, 200, 200
// and 300 give m1, gone, m2, m3, r, with m2 ahead of m3 because it was stored first.
TEST_F(ChatCommands, HistoryIsEveryRowOldestFirstAfterTheSweep) {
  auto& a = account(1);
  Client& c = a.c();
  EXPECT_EQ(*call(dk::chat_history(a.core, "empty")), json::array());
  put_text(c, "c1", "m2", "second", 200);
  put_text(c, "c1", "m1", "first", 100);
  put_text(c, "c1", "m3", "same time, later row", 200);
  put_text(c, "c1", "gone", "timed out", 150);
  put_text(c, "other", "x", "elsewhere", 50);
  // One millisecond in the past is enough for the next history read to treat the row as expired.
  SqlValue p[] = {now_ms() - 1};
  ASSERT_TRUE(c.store->connection().sql_execute("UPDATE messages SET expires_at = ?1 WHERE msg_id = 'gone'", p));
  ASSERT_TRUE(c.store->insert_reply_message("c1", "r", "MAVO-PEER", "re", 300, R"({"from":"f","preview":"p","to":"m1"})"));

  auto h = call(dk::chat_history(a.core, "c1"));
  ASSERT_TRUE(h) << h.error();
  std::vector<std::string> order;
  for (const auto& item : *h) order.push_back(item["id"]);
  EXPECT_EQ(order, (std::vector<std::string>{"m1", "gone", "m2", "m3", "r"}));
  const json& expired = (*h)[1];
  // An expired message keeps its place in the list as a tombstone with an empty body; it does not
  // vanish.
  EXPECT_EQ(expired["deleted"], true);
  EXPECT_EQ(expired["body"], "");
  const json& first = (*h)[0];
  // The whole object is compared, so adding, dropping or renaming a field of a history item fails
  // here.
  EXPECT_EQ(first, (json{{"id", "m1"}, {"sender", "MAVO-PEER"}, {"body", "first"}, {"ts", 100}, {"edited", false},
                         {"deleted", false}, {"reactions", ""}, {"fwd", nullptr}, {"attachment", nullptr},
                         {"reply", nullptr}, {"expires_at", nullptr}, {"poll", nullptr}, {"file", nullptr},
                         {"album", ""}, {"mentions", ""}, {"view_once", false}, {"comments", 0}}));
  // JSON columns reach the front end as their text.
  EXPECT_EQ((*h)[4]["reply"], R"({"from":"f","preview":"p","to":"m1"})");
  // The sweep stays done.
  EXPECT_EQ(count(c, "SELECT deleted FROM messages WHERE msg_id = ?1", "gone"), 1);

  // Pages: the newest ones, then those before a message, each oldest first.
  auto page = [&](std::optional<uint32_t> limit, std::optional<std::string> before) {
    std::vector<std::string> got;
    auto r = call(dk::chat_history(a.core, "c1", limit, std::move(before)));
    EXPECT_TRUE(r) << r.error();
    if (r)
      for (const auto& item : *r) got.push_back(item["id"]);
    return got;
  };
  // The limit picks from the newest end, but the page itself still runs oldest first.
  EXPECT_EQ(page(2, std::nullopt), (std::vector<std::string>{"m3", "r"}));
  // Before m3 stand m1, gone and m2, and the newest two of those are returned. Comparing times
  // alone would lose m2, since its 200 is not less than m3's 200.
  EXPECT_EQ(page(2, "m3"), (std::vector<std::string>{"gone", "m2"}));  // m2 and m3 share a time
  EXPECT_EQ(page(10, "gone"), (std::vector<std::string>{"m1"}));
  EXPECT_EQ(page(10, "m1"), std::vector<std::string>{});
  // An unknown message id gives an empty page and does not fall back to the newest rows.
  EXPECT_EQ(page(10, "no-such-message"), std::vector<std::string>{});
  // Zero means no rows, not an absent limit.
  EXPECT_EQ(page(0, std::nullopt), std::vector<std::string>{});
  EXPECT_EQ(page(100, std::nullopt).size(), 5u);
}

TEST_F(ChatCommands, PinnedAndTimerReadTheChatRow) {
  auto& a = account(2);
  Client& c = a.c();
  EXPECT_EQ(*call(dk::chat_pinned(a.core, "nochat")), nullptr);
  auto& chat = start_chat(c, "c1");
  (void)chat;
  // A chat without a pin and a chat that does not exist give the same null answer.
  EXPECT_EQ(*call(dk::chat_pinned(a.core, "c1")), nullptr);
  ASSERT_TRUE(c.store->set_chat_pinned("c1", "m7"));
  EXPECT_EQ(*call(dk::chat_pinned(a.core, "c1")), "m7");

  // Zero, negative and NULL all read as no timer, so callers only ever see null or a positive
  // number here.
  const struct {
    const char* sql;
    json want;
  } timers[] = {
      {"UPDATE chats SET ttl = 0 WHERE chat_id = 'c1'", nullptr},
      {"UPDATE chats SET ttl = -5 WHERE chat_id = 'c1'", nullptr},
      {"UPDATE chats SET ttl = NULL WHERE chat_id = 'c1'", nullptr},
      {"UPDATE chats SET ttl = 86400 WHERE chat_id = 'c1'", 86400},
  };
  for (const auto& t : timers) {
    ASSERT_TRUE(c.store->connection().sql_execute(t.sql));
    EXPECT_EQ(*call(dk::chat_timer(a.core, "c1")), t.want) << t.sql;
  }
  EXPECT_EQ(*call(dk::chat_timer(a.core, "nochat")), nullptr);
}

TEST_F(ChatCommands, ForgetWipesAndHidesClearKeepsSchedule) {
  auto& a = account(3);
  Client& c = a.c();
  start_chat(c, "c1");
  start_chat(c, "c2");
  // Both chats start with the same message, pin and scheduled entry, so the differences checked
  // below come from the command used.
  for (const char* chat : {"c1", "c2"}) {
    put_text(c, chat, "m1", "hello", 1);
    ASSERT_TRUE(c.store->set_chat_pinned(chat, "m1"));
    // An hour ahead, so the entry is not due while the test runs.
    ASSERT_TRUE(c.insert_scheduled(chat, "later", now_ms() + 3'600'000));
  }
  EXPECT_EQ(*call(dk::chat_forget(a.core, "c1")), nullptr);
  EXPECT_EQ(*call(dk::chat_history(a.core, "c1")), json::array());
  EXPECT_EQ(*call(dk::scheduled_list(a.core, "c1")), json::array());
  EXPECT_EQ(*call(dk::chat_pinned(a.core, "c1")), nullptr);
  EXPECT_EQ(count(c, "SELECT hidden FROM chats WHERE chat_id = ?1", "c1"), 1);
  // The hidden flag is held both in the chat's row and in the open chat in memory, and forgetting
  // has to change both.
  EXPECT_TRUE(c.find_open("c1")->hidden);
  // The chat stays joined.
  EXPECT_TRUE(c.store->chat_group("c1").value().has_value());

  EXPECT_EQ(*call(dk::chat_clear(a.core, "c2")), nullptr);
  EXPECT_EQ(*call(dk::chat_history(a.core, "c2")), json::array());
  EXPECT_EQ(*call(dk::chat_pinned(a.core, "c2")), nullptr);
  EXPECT_EQ(call(dk::scheduled_list(a.core, "c2"))->size(), 1u);
  EXPECT_EQ(count(c, "SELECT hidden FROM chats WHERE chat_id = ?1", "c2"), 0);
  EXPECT_FALSE(c.find_open("c2")->hidden);

  // Nothing anywhere: nothing to change, still fine.
  EXPECT_EQ(*call(dk::chat_forget(a.core, "never-seen")), nullptr);
  EXPECT_EQ(*call(dk::chat_clear(a.core, "never-seen")), nullptr);
}

// The trigger makes the removal of scheduled entries fail in the middle of a forget. The message,
// the row's hidden flag and the flag in memory must then all be as they were.
TEST_F(ChatCommands, AFailedWipeRollsBackEveryStatement) {
  auto& a = account(4);
  Client& c = a.c();
  start_chat(c, "c1");
  put_text(c, "c1", "m1", "keep me", 1);
  ASSERT_TRUE(c.insert_scheduled("c1", "later", now_ms() + 3'600'000));
  ASSERT_TRUE(c.store->connection().batch(
      "CREATE TEMP TRIGGER refuse_unschedule BEFORE DELETE ON scheduled BEGIN SELECT RAISE(ABORT, 'disk says no'); END"));
  EXPECT_EQ(error_of(call(dk::chat_forget(a.core, "c1"))), "local storage: disk says no");
  EXPECT_EQ(call(dk::chat_history(a.core, "c1"))->size(), 1u);
  EXPECT_EQ(count(c, "SELECT hidden FROM chats WHERE chat_id = ?1", "c1"), 0);
  // Memory must not run ahead of the database: a flag set despite the rollback would hide a chat
  // whose row still says visible.
  EXPECT_FALSE(c.find_open("c1")->hidden);
  // The connection is usable afterwards: no transaction was left open.
  EXPECT_TRUE(c.store->connection().batch("DROP TRIGGER refuse_unschedule"));
  // The same call succeeds once the trigger is gone, so a failed wipe can simply be repeated.
  EXPECT_EQ(*call(dk::chat_forget(a.core, "c1")), nullptr);
}

// A tombstone that fails stops the sweep; those made before it stay, and the read goes on.
TEST_F(ChatCommands, ASweepThatFailsKeepsWhatItDidAndTheHistoryIsRead) {
  // The expiry times 1, 2 and 3 fix the sweep order as a, b, c. The trigger refuses b, so a is
  // already a tombstone and c is not reached.
  auto& a = account(9);
  Client& c = a.c();
  // All three share the time 10, so the history lists them in insertion order and the flags below
  // line up with a, b, c.
  for (const char* id : {"a", "b", "c"}) put_text(c, "c1", id, std::string("note ") + id, 10);
  // Past times in the order the sweep finds them.
  ASSERT_TRUE(c.store->connection().batch(
      "UPDATE messages SET expires_at = CASE msg_id WHEN 'a' THEN 1 WHEN 'b' THEN 2 ELSE 3 END;"
      "CREATE TEMP TRIGGER refuse_b BEFORE UPDATE OF deleted ON messages WHEN old.msg_id = 'b' "
      "BEGIN SELECT RAISE(ABORT, 'disk says no'); END"));
  // Each call reads the history and therefore runs another sweep; it is not a passive look at the
  // rows.
  auto deleted = [&] {
    std::vector<bool> out;
    auto h = call(dk::chat_history(a.core, "c1"));
    EXPECT_TRUE(h) << h.error();
    if (h)
      for (const auto& item : *h) out.push_back(item["deleted"]);
    return out;
  };
  EXPECT_EQ(deleted(), (std::vector<bool>{true, false, false}));
  EXPECT_EQ(count(c, "SELECT deleted FROM messages WHERE msg_id = ?1", "a"), 1);
  ASSERT_TRUE(c.store->connection().batch("DROP TRIGGER refuse_b"));
  // The expiry times of b and c were left in place, so the next read finishes what the first could
  // not.
  EXPECT_EQ(deleted(), (std::vector<bool>{true, true, true}));
}

// ---- The saved-messages chat.

TEST_F(ChatCommands, SavedNotesAreStoredAsTheAccountsOwn) {
  auto& a = account(5);
  Client& c = a.c();
  // Empty text is a valid note and is stored as such.
  auto id = call(dk::saved_send(a.core, ""));
  ASSERT_TRUE(id) << id.error();
  ASSERT_TRUE(id->is_string());
  EXPECT_TRUE(is_random_id(id->get<std::string>()));
  // The note replied to need not exist. The quoted text and name are stored with the reply, so
  // nothing has to be looked up.
  auto reply = call(dk::saved_reply(a.core, "answer", "no-such-note", "quoted", "someone"));
  ASSERT_TRUE(reply);
  auto notes = a.messages(kSavedChat);
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0].msg_id, *id);
  EXPECT_EQ(notes[0].body, "");
  EXPECT_EQ(notes[0].sender, c.identity);
  // The command takes the time itself, so the check allows a minute either way.
  EXPECT_NEAR(static_cast<double>(notes[0].ts), static_cast<double>(now_ms()), 60'000.0);
  EXPECT_EQ(notes[1].reply, R"({"from":"someone","preview":"quoted","to":"no-such-note"})");

  std::string target = *id;
  EXPECT_EQ(*call(dk::saved_edit(a.core, target, "now with text")), nullptr);
  EXPECT_EQ(a.messages(kSavedChat)[0].body, "now with text");
  EXPECT_TRUE(a.messages(kSavedChat)[0].edited);
  EXPECT_EQ(*call(dk::saved_delete(a.core, reply->get<std::string>())), nullptr);
  EXPECT_TRUE(a.messages(kSavedChat)[1].deleted);
  // Deleting clears the quote as well as marking the row, so no quoted text stays behind in the
  // tombstone.
  EXPECT_EQ(a.messages(kSavedChat)[1].reply, std::nullopt);

  // Unknown targets change nothing.
  auto before = a.messages(kSavedChat);
  // An unknown id is answered like a success, so callers cannot tell from the answer whether
  // anything changed.
  EXPECT_EQ(*call(dk::saved_edit(a.core, "nope", "x")), nullptr);
  EXPECT_EQ(*call(dk::saved_delete(a.core, "nope")), nullptr);
  EXPECT_EQ(*call(dk::saved_react(a.core, "nope", "👍", true)), nullptr);
  EXPECT_EQ(a.messages(kSavedChat), before);
  // Nothing is sent for a note: the relay never saw the saved chat.
  EXPECT_TRUE(a.sink.named("chat:event").empty());
}

TEST_F(ChatCommands, SavedReactionsKeepTheAccountOnce) {
  auto& a = account(6);
  Client& c = a.c();
  std::string id = call(dk::saved_send(a.core, "react to me"))->get<std::string>();
  auto reactions = [&] { return a.messages(kSavedChat)[0].reactions; };
  ASSERT_TRUE(call(dk::saved_react(a.core, id, "👍", false)));
  // Removing a reaction that was never there still succeeds and leaves an empty object in the
  // column.
  EXPECT_EQ(reactions(), "{}");
  ASSERT_TRUE(call(dk::saved_react(a.core, id, "👍", true)));
  ASSERT_TRUE(call(dk::saved_react(a.core, id, "👍", true)));
  ASSERT_TRUE(call(dk::saved_react(a.core, id, "🎉", true)));
  // The second 👍 adds nothing: each emoji maps to a list holding the account once.
  EXPECT_EQ(json::parse(reactions()), (json{{"👍", {c.identity}}, {"🎉", {c.identity}}}));
  ASSERT_TRUE(call(dk::saved_react(a.core, id, "👍", false)));
  // When the last name leaves an emoji's list, the key goes too, so no empty list remains.
  EXPECT_EQ(json::parse(reactions()), (json{{"🎉", {c.identity}}}));

  // A column that holds no reaction object is refused and left alone.
  ASSERT_TRUE(c.store->set_message_reactions(kSavedChat, id, "[1,2]"));
  auto r = call(dk::saved_react(a.core, id, "👍", true));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("decode: ")) << r.error();
  EXPECT_EQ(reactions(), "[1,2]");
}

TEST_F(ChatCommands, SavedPinIsKeptAndClearedWithTheChat) {
  auto& a = account(7);
  std::string id = call(dk::saved_send(a.core, "pin me"))->get<std::string>();
  EXPECT_EQ(*call(dk::chat_pinned(a.core, "saved")), nullptr);
  EXPECT_EQ(*call(dk::saved_pin(a.core, id)), nullptr);
  EXPECT_EQ(*call(dk::chat_pinned(a.core, "saved")), id);
  // Kept across a restart of the session.
  a.drop();
  a.load();
  EXPECT_EQ(*call(dk::chat_pinned(a.core, "saved")), id);
  EXPECT_EQ(*call(dk::saved_unpin(a.core)), nullptr);
  EXPECT_EQ(*call(dk::chat_pinned(a.core, "saved")), nullptr);
  EXPECT_EQ(*call(dk::saved_unpin(a.core)), nullptr);  // nothing pinned: still fine

  ASSERT_TRUE(call(dk::saved_pin(a.core, id)));
  // The saved chat goes through the same clear command as other chats, which drops its pin
  // together with its notes.
  EXPECT_EQ(*call(dk::chat_clear(a.core, "saved")), nullptr);
  EXPECT_EQ(*call(dk::chat_pinned(a.core, "saved")), nullptr);
  EXPECT_EQ(*call(dk::chat_history(a.core, "saved")), json::array());
  // Another chat's pin is not the saved chat's.
  start_chat(a.c(), "c1");
  // "n1" is not the id of a stored note: pinning does not check that its target exists.
  ASSERT_TRUE(call(dk::saved_pin(a.core, "n1")));
  EXPECT_EQ(*call(dk::chat_pinned(a.core, "c1")), nullptr);
}

TEST_F(ChatCommands, NewSavedNotesTakeTheSavedChatsTimer) {
  auto& a = account(8);
  Client& c = a.c();
  // The order matters. The absent entry must come first because nothing removes the key
  // afterwards, and "60" must come last because the reply and the file below depend on that timer.
  const struct {
    const char* stored;  // nullptr: no entry
    json timer;
  } cases[] = {{nullptr, nullptr}, {"0", nullptr}, {"junk", nullptr}, {"-5", nullptr}, {"60", 60}};
  for (const auto& t : cases) {
    if (t.stored) {
      ASSERT_TRUE(c.store->kv_set(kSavedTimerKey, base::as_bytes(std::string_view(t.stored))));
    }
    EXPECT_EQ(*call(dk::chat_timer(a.core, "saved")), t.timer) << (t.stored ? t.stored : "absent");
    std::string id = call(dk::saved_send(a.core, "note"))->get<std::string>();
    auto notes = a.messages(kSavedChat);
    // Notes pile up over the cases, so the one just sent is the last; the id check confirms it.
    const auto& note = notes.back();
    ASSERT_EQ(note.msg_id, id);
    if (t.timer.is_null()) {
      EXPECT_EQ(note.expires_at, std::nullopt) << (t.stored ? t.stored : "absent");
    } else {
      ASSERT_TRUE(note.expires_at.has_value());
      // The timer counts seconds and timestamps count milliseconds: a note at 1,000,000 with timer
      // 60 expires at 1,060,000.
      EXPECT_EQ(*note.expires_at, note.ts + 60'000);
    }
  }
  // Replies and the engine's own saved notes take it too.
  std::string reply = call(dk::saved_reply(a.core, "r", "x", "p", "f"))->get<std::string>();
  auto file = c.saved_add_file("a.txt", "text/plain", 1, "QQ==");
  ASSERT_TRUE(file);
  // Notes from the earlier cases are listed too and rightly have no expiry, hence the filter on
  // the two new ids.
  for (const auto& m : a.messages(kSavedChat)) {
    if (m.msg_id == reply || m.msg_id == *file) {
      EXPECT_TRUE(m.expires_at.has_value()) << m.msg_id;
    }
  }
}

}  // namespace
}  // namespace mavo::test
