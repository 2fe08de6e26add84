// Scheduled messages: the commands keep the queue, the engine's scheduled-send loop sends
// what is due under the posting rules of that moment.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "local_fixture.h"

namespace mavo::test {
namespace {

using nlohmann::json;

// Fixture for the queue tests. A test queues entries with schedule_due, runs one pass with fire,
// then checks the queue, the chat texts and the events. The due times are remembered so that a
// pass can run at a clock set past them, and no test has to sleep.
class Scheduled : public ChatCommands {
 protected:
  std::string start_direct(Account& alice, Account& bob) { return start_direct_chat(alice, bob); }
  // Schedules `text` a little ahead; the passes of `fire` come once it is due.
  std::string schedule_due(Account& a, const std::string& chat_id, const std::string& text) {
    // The command refuses a time that isn't ahead of its own clock reading, so 50 ms leaves room
    // for the time between this line and that check.
    const int64_t due = now_ms() + 50;
    // Keeps the latest due time, so a single pass covers everything queued through this helper,
    // whatever the order of the calls.
    latest_due_ = std::max(latest_due_, due);
    auto id = call(dk::schedule_send(a.core, chat_id, text, due));
    EXPECT_TRUE(id) << id.error();
    return id ? id->get<std::string>() : "";
  }
  // With a due time of 1050 and a real time of 1010 the pass runs at 1050; once the real time is
  // beyond 1050, it runs at the real time. Entries queued by calling the command directly don't
  // move this clock.
  bool fire(Account& a) { return run(scheduled_pass(a.core, a.sink, base::ManualClock(std::max(now_ms(), latest_due_)))); }
  int64_t latest_due_ = 0;
};

TEST_F(Scheduled, TheTimeMustLieAhead) {
  auto& a = account(20);
  CoreState none;
  // A state without an account still gets the refusal about the time, so that check comes before
  // the account is needed.
  EXPECT_EQ(error_of(call(dk::schedule_send(none, "c", "t", now_ms() - 1000))), dk::kFireAtInPast);
  // The current time itself is refused: the bound is strict, and the command can only read the
  // same time or a later one.
  EXPECT_EQ(error_of(call(dk::schedule_send(a.core, "c", "t", now_ms()))), dk::kFireAtInPast);
  // The lowest value must be compared, not subtracted from: a difference to the current time would
  // overflow.
  EXPECT_EQ(error_of(call(dk::schedule_send(a.core, "c", "t", INT64_MIN))), dk::kFireAtInPast);
  EXPECT_TRUE(call(dk::schedule_send(a.core, "c", "t", now_ms() + 1000)));
  EXPECT_TRUE(call(dk::schedule_send(a.core, "c", "", INT64_MAX)));  // far ahead, empty text
}

TEST_F(Scheduled, ListedByTimeCancelledById) {
  auto& a = account(21);
  EXPECT_EQ(*call(dk::scheduled_list(a.core, "nochat")), json::array());
  const int64_t now = now_ms();
  std::string ten = call(dk::schedule_send(a.core, "nochat", "in ten", now + 600'000))->get<std::string>();
  std::string five = call(dk::schedule_send(a.core, "nochat", "in five", now + 300'000))->get<std::string>();
  ASSERT_TRUE(call(dk::schedule_send(a.core, "other", "elsewhere", now + 1000)));
  // The entry queued second is due first and so is listed first, and the one for the other chat is
  // absent. The whole array is compared, so an entry with no refusal must still carry an error of
  // null.
  EXPECT_EQ(*call(dk::scheduled_list(a.core, "nochat")),
            json::parse(R"([{"id":")" + five + R"(","text":"in five","fireAt":)" + std::to_string(now + 300'000) +
                        R"(,"error":null},{"id":")" + ten + R"(","text":"in ten","fireAt":)" +
                        std::to_string(now + 600'000) + R"(,"error":null}])"));
  // Cancelling takes the id alone, without a chat, and answers null whether or not an entry was
  // there.
  EXPECT_EQ(*call(dk::scheduled_cancel(a.core, five)), nullptr);
  EXPECT_EQ(*call(dk::scheduled_cancel(a.core, five)), nullptr);  // twice: still fine
  EXPECT_EQ(*call(dk::scheduled_cancel(a.core, "no-such-entry")), nullptr);
  auto left = call(dk::scheduled_list(a.core, "nochat"));
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0]["id"], ten);
  EXPECT_EQ(call(dk::scheduled_list(a.core, "other"))->size(), 1u);
}

TEST_F(Scheduled, ADueMessageIsSentOnceAndLeavesTheQueue) {
  auto& alice = account(22);
  auto& bob = account(23);
  std::string chat_id = start_direct(alice, bob);
  std::string id = schedule_due(alice, chat_id, "on time");
  // A day is 86'400'000 ms, far beyond the roughly 50 ms that the clock of the pass may run ahead,
  // so this entry must survive both passes.
  std::string later = call(dk::schedule_send(alice.core, chat_id, "tomorrow", now_ms() + 86'400'000))->get<std::string>();
  std::string note = schedule_due(alice, "saved", "remind me");
  // A chat nobody has open waits.
  std::string waiting = schedule_due(alice, "grp-nobody", "nowhere yet");
  alice.sink.clear();
  ASSERT_TRUE(fire(alice));
  bob.pass();
  auto got = bob.texts(chat_id);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].body, "on time");
  // The message goes out under the id of its queue entry, which lets a caller match the id it got
  // when scheduling to the message that arrives.
  EXPECT_EQ(got[0].msg_id, id);
  ASSERT_EQ(alice.texts(kSavedChat).size(), 1u);
  EXPECT_EQ(alice.texts(kSavedChat)[0].msg_id, note);
  // One event for the direct message and one for the saved note; the entry for the chat that isn't
  // open adds none.
  EXPECT_EQ(alice.sink.named("chat:event").size(), 2u);
  auto left = call(dk::scheduled_list(alice.core, chat_id));
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0]["id"], later);
  EXPECT_EQ(call(dk::scheduled_list(alice.core, "grp-nobody"))->size(), 1u);
  // Sent once: a second pass sends nothing more.
  ASSERT_TRUE(fire(alice));
  bob.pass();
  EXPECT_EQ(bob.texts(chat_id).size(), 1u);
}

TEST_F(Scheduled, ACancelledMessageNeverGoes) {
  auto& alice = account(24);
  auto& bob = account(25);
  std::string chat_id = start_direct(alice, bob);
  std::string id = schedule_due(alice, chat_id, "never mind");
  EXPECT_EQ(*call(dk::scheduled_cancel(alice.core, id)), nullptr);
  // Cancelling doesn't lower latest_due_, so the pass still runs past the due time, and the
  // silence comes from the cancel rather than from a clock that is too early.
  ASSERT_TRUE(fire(alice));
  bob.pass();
  EXPECT_TRUE(bob.texts(chat_id).empty());
  EXPECT_TRUE(alice.texts(chat_id).empty());
}

TEST_F(Scheduled, RefusedWhenDueItStaysWithTheRefusalAndKeepsItsId) {
  auto& alice = account(26);
  auto& bob = account(27);
  std::string chat_id = start_direct(alice, bob);
  std::string id = schedule_due(alice, chat_id, "when allowed");
  // After scheduling, the chat's owner lets only admins post.
  owned_by_other(alice.c(), chat_id, R"({"send":false})");
  alice.sink.clear();
  // A refused entry doesn't make the pass itself fail; the refusal is kept on the entry and read
  // back through the list.
  ASSERT_TRUE(fire(alice));
  bob.pass();
  EXPECT_TRUE(bob.texts(chat_id).empty());
  auto listed = call(dk::scheduled_list(alice.core, chat_id));
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0]["id"], id);
  EXPECT_EQ((*listed)[0]["error"], "not allowed: only admins can post in this group");
  EXPECT_TRUE(alice.sink.named("chat:event").empty());

  // Allowed again: the same entry goes, under its own id.
  ASSERT_TRUE(alice.c().store->set_chat_perms(chat_id, R"({"send":true})"));
  // Nothing is scheduled anew: an entry with an error stays due, and the next pass tries it under
  // the rules of that moment.
  ASSERT_TRUE(fire(alice));
  bob.pass();
  ASSERT_EQ(bob.texts(chat_id).size(), 1u);
  EXPECT_EQ(bob.texts(chat_id)[0].msg_id, id);
  EXPECT_EQ(*call(dk::scheduled_list(alice.core, chat_id)), json::array());
}

TEST_F(Scheduled, ASendThatFailsWhenDueStaysCancellable) {
  auto& alice = account(28);
  auto& bob = account(29);
  std::string chat_id = start_direct(alice, bob);
  std::string id = schedule_due(alice, chat_id, "relay gone");
  // The working transport is set aside, not rebuilt, so that the same one can be put back for the
  // last pass.
  auto saved_transport = std::move(alice.c().transport);
  alice.c().transport = transport_for("http://127.0.0.1:1", alice.key);
  ASSERT_TRUE(fire(alice));
  auto listed = call(dk::scheduled_list(alice.core, chat_id));
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0]["id"], id);
  // Only the type is checked, because the wording comes from the failed connection and not from a
  // posting rule.
  EXPECT_TRUE((*listed)[0]["error"].is_string());
  // Cancelled before the transport returns; otherwise the next pass would try the entry again and
  // could deliver it.
  EXPECT_EQ(*call(dk::scheduled_cancel(alice.core, id)), nullptr);
  alice.c().transport = std::move(saved_transport);
  ASSERT_TRUE(fire(alice));
  bob.pass();
  EXPECT_TRUE(bob.texts(chat_id).empty());
}

TEST_F(Scheduled, TheRulesOfNowRefuseAtOnceWithoutCountingAPost) {
  auto& a = account(30);
  start_chat(a.c(), "grp-aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
  const std::string chat = "grp-aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
  owned_by_other(a.c(), chat, R"({"send":false})");
  EXPECT_EQ(error_of(call(dk::schedule_send(a.core, chat, "t", now_ms() + 60'000))),
            "not allowed: only admins can post in this group");
  // The refusal to post stays in force, but its wording now follows the kind of chat.
  ASSERT_TRUE(a.c().store->set_chat_channel(chat));
  EXPECT_EQ(error_of(call(dk::schedule_send(a.core, chat, "t", now_ms() + 60'000))),
            "not allowed: only the channel's admins can post");
  // Both refusals came at scheduling time, so neither left an entry behind.
  EXPECT_EQ(*call(dk::scheduled_list(a.core, chat)), json::array());

  // Slow mode decides when the message goes, not when it is scheduled: scheduling
  // twice is fine, and a post right after is not slowed by it.
  reset_slow_mode_for_tests();
  const std::string slow = "grp-bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
  start_chat(a.c(), slow);
  owned_by_other(a.c(), slow, R"({"slow":3600})");
  EXPECT_TRUE(call(dk::schedule_send(a.core, slow, "one", now_ms() + 60'000)));
  EXPECT_TRUE(call(dk::schedule_send(a.core, slow, "two", now_ms() + 60'000)));
  // A successful check counts as the post itself: the first call passes and starts the 3600-second
  // wait, and the second call falls within it. Had scheduling counted, the first would fail too.
  EXPECT_TRUE(check_may_post(a.c(), slow));
  EXPECT_FALSE(check_may_post(a.c(), slow));
}

}  // namespace
}  // namespace mavo::test
