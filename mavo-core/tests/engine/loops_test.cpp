// The scheduled-send loop, disappearing messages, and the receive loop's back-off.
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "engine_fixture.h"

using namespace mavo::test;

class Loops : public RelayTest {
 protected:
  std::string start_direct(Account& alice, Account& bob) { return start_direct_chat(alice, bob); }
  int64_t scheduled_count(Account& a) {
    auto n = a.c().store->connection().query_row<int64_t>(
        "SELECT COUNT(*) FROM scheduled", {}, +[](const SqlRow& r) { return row_get_i64(r, 0); });
    return n && *n ? **n : -1;
  }
};

TEST_F(Loops, ScheduledMessagesAreSentOnceDueAndKeepTheirIdOnFailure) {
  auto& alice = account(40);
  auto& bob = account(41);
  std::string chat_id = start_direct(alice, bob);
  const int64_t now = now_ms();
  auto due = alice.c().insert_scheduled(chat_id, "due now", now - 1);
  auto later = alice.c().insert_scheduled(chat_id, "tomorrow", now + 86'400'000);
  auto saved = alice.c().insert_scheduled(kSavedChat, "note to self", now - 1);
  auto closed = alice.c().insert_scheduled("grp-not-open", "nowhere", now - 1);
  ASSERT_TRUE(due && later && saved && closed);

  alice.sink.clear();
  ASSERT_TRUE(run(scheduled_pass(alice.core, alice.sink)));
  bob.pass();
  ASSERT_EQ(bob.texts(chat_id).size(), 1u);
  EXPECT_EQ(bob.texts(chat_id)[0].body, "due now");
  EXPECT_EQ(bob.texts(chat_id)[0].msg_id, *due);
  ASSERT_EQ(alice.texts(std::string(kSavedChat)).size(), 1u);
  EXPECT_EQ(alice.texts(std::string(kSavedChat))[0].body, "note to self");
  // The entries sent are gone; the future one and the one for a chat not open stay.
  EXPECT_EQ(scheduled_count(alice), 2);
  auto events = alice.sink.named("chat:event");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].payload["event"], nlohmann::json::parse(R"({"kind":"text","id":")" + *due +
                                                             R"(","text":"due now","mentions":[],"silent":false})"));
  EXPECT_EQ(events[0].payload["from"], alice.id());

  // With the relay out of reach the entry stays under its id, so cancelling it works.
  auto retried = alice.c().insert_scheduled(chat_id, "retried", now - 1);
  ASSERT_TRUE(retried);
  auto saved_transport = std::move(alice.c().transport);
  alice.c().transport = transport_for("http://127.0.0.1:1", alice.key);
  ASSERT_TRUE(run(scheduled_pass(alice.core, alice.sink)));
  ASSERT_TRUE(run(scheduled_pass(alice.core, alice.sink)));
  EXPECT_EQ(scheduled_count(alice), 3);
  ASSERT_TRUE(alice.c().delete_scheduled(*retried));
  EXPECT_EQ(scheduled_count(alice), 2);
  alice.c().transport = std::move(saved_transport);
}

TEST_F(Loops, DisappearingMessagesBecomeTombstonesOnBothSides) {
  auto& alice = account(42);
  auto& bob = account(43);
  std::string chat_id = start_direct(alice, bob);
  ASSERT_TRUE(run(alice.c().send_event(*alice.c().find_open(chat_id), ChatEvent::SetTimer{1})));
  bob.pass();
  EXPECT_EQ(*bob.c().store->chat_ttl(chat_id), 1);
  auto id = run(alice.c().send_text(*alice.c().find_open(chat_id), "gone soon", {}, false));
  ASSERT_TRUE(id);
  bob.pass();
  auto row = bob.texts(chat_id).at(0);
  ASSERT_TRUE(row.expires_at.has_value());
  EXPECT_EQ(*row.expires_at, row.ts + 1000);
  // A pass in the message's last moment keeps it; the first one past its second makes it
  // a tombstone, each side on its own.
  for (Account* a : {&alice, &bob}) {
    const auto expires = a->texts(chat_id).at(0).expires_at;
    ASSERT_TRUE(expires.has_value());
    a->sink.clear();
    ASSERT_TRUE(run(scheduled_pass(a->core, a->sink, base::ManualClock(*expires - 1))));
    EXPECT_FALSE(a->texts(chat_id).at(0).deleted);
    EXPECT_TRUE(a->sink.named("chat:event").empty());
    ASSERT_TRUE(run(scheduled_pass(a->core, a->sink, base::ManualClock(*expires))));
    EXPECT_TRUE(a->texts(chat_id).at(0).deleted);
    auto events = a->sink.named("chat:event");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload["event"], nlohmann::json({{"kind", "delete"}, {"target", *id}}));
  }
}

TEST(Backoff, BoundsGrowToTheCeiling) {
  const struct {
    uint32_t failures;
    int64_t bound;
  } cases[] = {{0, 700}, {1, 1400}, {2, 2800}, {3, 5000}, {4, 5000}, {40, 5000}, {UINT32_MAX, 5000}};
  for (const auto& c : cases) {
    int64_t most = 0;
    for (int i = 0; i < 300; ++i) most = std::max<int64_t>(most, updates_backoff(c.failures).count());
    EXPECT_LT(most, c.bound) << c.failures;
    EXPECT_GE(most, c.bound / 2) << c.failures;  // spread over the range, not stuck at 0
  }
}

// The relay's updates route answers 500, then is gone, then comes back: the loop backs
// off without spinning, keeps receiving in every pass, and recovers.
TEST_F(Loops, TheReceiveLoopBacksOffAndRecovers) {
  auto& alice = account(44);
  auto& bob = account(45);
  std::string chat_id = start_direct(alice, bob);

  std::atomic<int> failing{0};
  auto f1 = std::make_unique<FakeHttpServer>([&](const SeenRequest&) {
    ++failing;
    return CannedResponse{500, "no"};
  });
  RelayState relay(f1->url());
  ProxyState proxy;
  std::atomic<bool> stop{false};
  LoopOptions options;
  options.stop = &stop;
  options.updates_wait_secs = 1;
  options.updates_timeout = std::chrono::milliseconds(3000);
  // Each wait of the loop is seen with the count of failed wake-ups before it. The first
  // few end at once, so the test sees the back-offs without waiting them out.
  constexpr size_t kSeen = 5;
  std::mutex waits_mutex;
  std::vector<std::pair<std::chrono::milliseconds, int>> waits;
  auto waits_seen = [&] {
    std::lock_guard lock(waits_mutex);
    return waits;
  };
  options.pause = [&](std::chrono::milliseconds d) -> asio::awaitable<void> {
    size_t n;
    {
      std::lock_guard lock(waits_mutex);
      waits.emplace_back(d, failing.load());
      n = waits.size();
    }
    co_await timer_pause(n <= kSeen ? std::chrono::milliseconds(0) : d);
  };
  std::thread loop([&] {
    asio::io_context io;
    asio::co_spawn(io, run_chat_receive_loop(bob.core, bob.sink, relay, proxy, options), asio::detached);
    io.run();
  });
  auto bob_has = [&](size_t n, std::chrono::seconds within) {
    auto until = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < until) {
      if (auto have = bob.text_count_if_free(chat_id); have && *have >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  };

  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (waits_seen().size() < kSeen && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto seen = waits_seen();
  ASSERT_GE(seen.size(), kSeen);  // it keeps asking
  // But backs off instead of spinning: one wake-up before each wait, and the waits grow
  // to their ceiling.
  for (size_t i = 0; i < kSeen; ++i) {
    EXPECT_EQ(seen[i].second, static_cast<int>(i) + 1) << i;
    EXPECT_LT(seen[i].first.count(), std::min<int64_t>(int64_t{700} << i, 5000)) << i;
  }

  // Gone entirely: messages still arrive with the passes between back-offs.
  f1.reset();
  ASSERT_TRUE(run(alice.c().send_text(*alice.c().find_open(chat_id), "while it was down", {}, false)));
  EXPECT_TRUE(bob_has(1, std::chrono::seconds(20)));

  // Back: the wake-ups succeed again and the next message comes through.
  std::atomic<int> served{0};
  FakeHttpServer f2([&](const SeenRequest& r) {
    ++served;
    EXPECT_NE(r.target.find("/v1/updates/"), std::string::npos);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return CannedResponse{200, "1\n"};
  });
  relay.set(f2.url());
  ASSERT_TRUE(run(alice.c().send_text(*alice.c().find_open(chat_id), "after it came back", {}, false)));
  EXPECT_TRUE(bob_has(2, std::chrono::seconds(20)));
  const auto served_by = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (served.load() < 2 && std::chrono::steady_clock::now() < served_by)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_GE(served.load(), 2);
  stop = true;
  loop.join();
}
