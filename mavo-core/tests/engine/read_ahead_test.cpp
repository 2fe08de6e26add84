// A pass reads mailboxes ahead of their turn: the invitations', the first chat's and the
// self-group's at its start, each next chat's during the chat before. What those reads
// bring is taken in and acknowledged as if read in its turn, what comes after them waits
// for the next request, and a crash, a refused save or an account dropped in between
// loses nothing.
#include <algorithm>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "engine_fixture.h"

using namespace mavo::test;

namespace {

// Stands between the reader and the relay: `before` runs ahead of each dequeue, `after`
// once its answer is in. Once `dead`, every request fails, as a killed process's would.
class ReadHooks final : public Forwarding {
 public:
  using Forwarding::Forwarding;
  struct Hooks {
    std::function<Task<void>(const std::string& box)> before;
    std::function<Task<void>(const std::string& box, uint64_t ack, const std::vector<wire::QueuedBlob>& answer)> after;
    bool dead = false;
  };
  // Shared with the test, which still reads them once the account holding the transport
  // is dropped.
  std::shared_ptr<Hooks> hooks = std::make_shared<Hooks>();

  Task<CoreResult<void>> enqueue(std::string mailbox, base::Bytes payload) const override {
    if (hooks->dead) co_return transport_fail("the process was killed");
    co_return co_await inner_->enqueue(std::move(mailbox), std::move(payload));
  }
  Task<CoreResult<std::vector<wire::QueuedBlob>>> dequeue_acked(std::string mailbox, uint64_t ack,
                                                          uint64_t max) const override {
    auto h = hooks;
    if (h->before) co_await h->before(mailbox);
    if (h->dead) co_return transport_fail("the process was killed");
    auto r = co_await inner_->dequeue_acked(mailbox, ack, max);
    if (r && h->after) co_await h->after(mailbox, ack, *r);
    co_return r;
  }
};

Task<void> yield_to_others() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

}  // namespace

class ReadAhead : public RelayTest {
 protected:
  // Ann, who reads; her tablet, in her own group with her; Bob, in a group with her, so
  // that her passes have a chat step between their first reads and the self-group's.
  struct People {
    Account &ann, &tab, &bob;
    std::string club;
  };
  People people(uint8_t seed) {
    auto& ann = account(seed, "Ann");
    auto& tab = linked_device(ann, std::to_string(seed));
    auto& bob = account(static_cast<uint8_t>(seed + 1), "Bob");
    auto own = ann.c().load_chat_group(kSelfGroup);
    EXPECT_TRUE(own && *own);
    auto added = run(ann.c().add_member(**own, ann.id()));
    EXPECT_TRUE(added.has_value()) << added.error().message();
    tab.pass();
    std::string club = invite(bob, ann, "Club");
    ann.pass();
    ann.sink.clear();
    return {ann, tab, bob, club};
  }
  // A second chat of Ann's with Bob; then what waits for her next pass: an invitation, a
  // login notice from her tablet and a message in each chat ("club 1", "den 1").
  struct Waiting {
    std::string den, one;
  };
  Waiting second_chat_and_mail(People& p) {
    Waiting w;
    w.den = invite(p.bob, p.ann, "Den");
    p.ann.pass();
    p.ann.sink.clear();
    w.one = invite(p.bob, p.ann, "One");
    EXPECT_TRUE(run(announce_login(p.tab, "laptop-one")));
    EXPECT_TRUE(send(p.bob, p.club, "club 1"));
    EXPECT_TRUE(send(p.bob, w.den, "den 1"));
    return w;
  }
  static std::string invite(Account& from, Account& to, const std::string& name) {
    std::string id = new_group_chat_id();
    auto& g = start_group(from.c(), id, name);
    auto added = run(from.c().add_member(g, to.id()));
    EXPECT_TRUE(added.has_value()) << added.error().message();
    return id;
  }
  // A device's message to the others in the account's own group.
  static Task<bool> announce_login(Account& device, std::string device_id) {
    auto own = device.c().load_chat_group(kSelfGroup);
    if (!own || !*own) co_return false;
    // Built apart: GCC 12 frees a braced temporary twice when it is an argument of a co_await.
    ChatEvent login{ChatEvent::NewLogin{std::move(device_id), "Laptop", unix_time_ms()}};
    auto sent = co_await device.c().send_event(**own, std::move(login));
    co_return sent.has_value();
  }
  static Task<bool> send_text(Account& from, const std::string& chat, std::string body) {
    auto sent = co_await from.c().send_text(*from.c().find_open(chat), std::move(body), {}, false);
    co_return sent.has_value();
  }
  static bool send(Account& from, const std::string& chat, std::string body) { return run(send_text(from, chat, std::move(body))); }
  static std::vector<std::string> bodies(Account& a, const std::string& chat) {
    std::vector<std::string> out;
    for (const auto& m : a.texts(chat)) out.push_back(m.body);
    return out;
  }
  static std::string own_box(Account& a, const std::string& chat) {
    return mailbox_name(chat, a.c().own_chat_address(a.c().find_open(chat)->group));
  }
  static std::string welcome_box(Account& a) { return a.c().own_address() + "-welcome"; }
  static std::string self_box(Account& a) {
    auto own = a.c().load_chat_group(kSelfGroup);
    EXPECT_TRUE(own && *own);
    return mailbox_name(kSelfGroup, a.c().own_chat_address((*own)->group));
  }
  // What waits on the relay, looked at without acknowledging anything.
  static size_t left(Account& a, const std::string& box) {
    auto got = run(a.c().transport->dequeue_acked(box, 0, 100));
    EXPECT_TRUE(got.has_value());
    return got ? got->size() : 0;
  }
  static std::vector<std::string> logins(Account& a) {
    std::vector<std::string> out;
    for (const auto& e : a.sink.named("device:new-login")) out.push_back(e.payload["deviceId"]);
    return out;
  }
  static size_t opened(Account& a, const std::string& chat) {
    size_t n = 0;
    for (const auto& e : a.sink.named("chat:opened")) n += e.payload["chat_id"] == chat;
    return n;
  }
  // Each invitation joined and announced once (or, after a restart, announced by the
  // killed process if it got that far), each login heard once and in order, and both
  // mailboxes acknowledged to their end.
  static void expect_taken_once(Account& a, const std::vector<std::string>& groups, const std::vector<std::string>& ids,
                                bool restarted = false) {
    for (const auto& g : groups) {
      EXPECT_NE(a.c().find_open(g), nullptr) << g;
      if (restarted) {
        EXPECT_LE(opened(a, g), 1u) << g;
      } else {
        EXPECT_EQ(opened(a, g), 1u) << g;
      }
    }
    EXPECT_EQ(logins(a), ids);
    EXPECT_EQ(left(a, welcome_box(a)), 0u);
    EXPECT_EQ(left(a, self_box(a)), 0u);
  }
};

// While the pass is in its first chat, after every read ahead went out (the next chat's
// too), an invitation, a login notice and a message to each chat reach the relay, beside
// others that were there before the pass.
TEST_F(ReadAhead, WhatComesDuringAPassIsTakenInOnceAndAcknowledged) {
  auto p = people(150);
  const auto waiting = second_chat_and_mail(p);
  const std::string &den = waiting.den, &one = waiting.one;
  const std::string ann = p.ann.id();  // her lock is the pass's while the hook runs
  std::set<std::string> chat_boxes;
  for (const auto& id : {p.club, den}) chat_boxes.insert(own_box(p.ann, id));
  std::string two;
  auto& hooked = interpose<ReadHooks>(p.ann);
  hooked.hooks->after = [&](const std::string& box, uint64_t ack, const std::vector<wire::QueuedBlob>&) -> Task<void> {
    // A chat's read that acknowledges a batch comes after that batch was applied, so in
    // the chat's step.
    if (!chat_boxes.contains(box) || ack == 0 || !two.empty()) co_return;
    two = new_group_chat_id();
    auto added = co_await p.bob.c().add_member(start_group(p.bob.c(), two, "Two"), ann);
    EXPECT_TRUE(added.has_value());
    EXPECT_TRUE(co_await announce_login(p.tab, "laptop-two"));
    EXPECT_TRUE(co_await send_text(p.bob, p.club, "club 2"));
    EXPECT_TRUE(co_await send_text(p.bob, den, "den 2"));
  };
  p.ann.pass();
  ASSERT_FALSE(two.empty());
  expect_taken_once(p.ann, {one, two}, {"laptop-one", "laptop-two"});
  for (const auto& [id, texts] : {std::pair{p.club, "club"}, std::pair{den, "den"}}) {
    EXPECT_EQ(bodies(p.ann, id), (std::vector<std::string>{std::string(texts) + " 1", std::string(texts) + " 2"}));
    EXPECT_EQ(left(p.ann, own_box(p.ann, id)), 0u);
  }
}

TEST_F(ReadAhead, ACrashOrARefusedSaveLosesNothingThatAReadAheadBrought) {
  const struct {
    const char* what;
    bool welcome;  // else the self-group's
    bool crash;    // else the read position's save is refused
  } cases[] = {
      {"killed once the invitations came", true, true},
      {"killed once the self-group's message came", false, true},
      {"the invitations' position not saved", true, false},
      {"the self-group's position not saved", false, false},
  };
  uint8_t seed = 160;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    auto p = people(seed);
    seed = static_cast<uint8_t>(seed + 2);
    const std::string one = invite(p.bob, p.ann, "One");
    ASSERT_TRUE(run(announce_login(p.tab, "laptop-one")));
    const std::string box = k.welcome ? welcome_box(p.ann) : self_box(p.ann);
    if (k.crash) {
      const fs::path image = dir_ / ("image-" + std::to_string(seed));
      auto& hooked = interpose<ReadHooks>(p.ann);
      auto hooks = hooked.hooks;
      hooks->after = [&](const std::string& b, uint64_t, const std::vector<wire::QueuedBlob>& answer) -> Task<void> {
        if (b != box || answer.empty() || hooks->dead) co_return;
        copy_store(p.ann.db, image);
        hooks->dead = true;
      };
      p.ann.pass();
      ASSERT_TRUE(hooks->dead);
      restart_from(p.ann, image);
      p.ann.sink.clear();  // what the killed process announced went with it
    } else {
      refuse_inserts(p.ann.c(), "refuse_read", "kv WHEN NEW.key LIKE 'inbox-ack:" + box + "%'");
      p.ann.pass();
      ASSERT_TRUE(p.ann.c().store->connection().batch("DROP TRIGGER refuse_read;"));
    }
    p.ann.pass();
    expect_taken_once(p.ann, {one}, {"laptop-one"}, k.crash);
  }
}

// A command waiting for the lock switches the account away as soon as the pass lets go
// of it, while reads ahead hold messages: after the invitations (the self-group's read
// out), or between two chats (the second chat's read out). That read is held back until
// well after the command queued, so that a pass which let the lock go with it still out
// would have it use a freed transport.
TEST_F(ReadAhead, AnAccountDroppedBetweenTheStepsOfAPassLosesNothing) {
  const struct {
    const char* what;
    bool between_chats;  // else after the invitations
  } cases[] = {{"after the invitations", false}, {"between two chats", true}};
  uint8_t seed = 170;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    auto p = people(seed);
    seed = static_cast<uint8_t>(seed + 2);
    const auto waiting = second_chat_and_mail(p);
    const std::string &den = waiting.den, &one = waiting.one;
    // The pass takes its chats in the order of their ids.
    const std::string first = std::min(p.club, den), second = std::max(p.club, den);
    const std::string trigger = k.between_chats ? own_box(p.ann, first) : welcome_box(p.ann);
    const std::string held = k.between_chats ? own_box(p.ann, second) : self_box(p.ann);
    auto& hooked = interpose<ReadHooks>(p.ann);
    auto hooks = hooked.hooks;
    auto queued = std::make_shared<bool>(false);
    hooks->before = [&, queued](const std::string& box) -> Task<void> {
      if (box != held) co_return;
      while (!*queued) co_await yield_to_others();
      for (int i = 0; i < 200; ++i) co_await yield_to_others();
    };
    hooks->after = [&, queued](const std::string& box, uint64_t ack, const std::vector<wire::QueuedBlob>&) -> Task<void> {
      // In the first chat, once its batch is applied: a read that acknowledges it.
      if (box != trigger || (k.between_chats && ack == 0) || *queued) co_return;
      *queued = true;
      asio::co_spawn(
          co_await asio::this_coro::executor,
          [&ann = p.ann]() -> Task<void> {
            auto guard = co_await ann.core.lock();
            guard.slot().reset();
          },
          asio::detached);
    };
    bool more = false;
    EXPECT_TRUE(run(receive_pass(p.ann.core, p.ann.sink, &more)));
    ASSERT_TRUE(*queued);
    ASSERT_EQ(p.ann.core.try_lock()->client(), nullptr);

    p.ann.load();
    p.ann.pass();
    expect_taken_once(p.ann, {one}, {"laptop-one"});
    EXPECT_EQ(bodies(p.ann, p.club), (std::vector<std::string>{"club 1"}));
    EXPECT_EQ(bodies(p.ann, den), (std::vector<std::string>{"den 1"}));
  }
}
