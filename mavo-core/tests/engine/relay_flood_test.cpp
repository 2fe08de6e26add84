// A relay that never runs dry (or a stranger flooding a mailbox) holds neither the
// receive pass nor the lock: a pass takes one batch per mailbox, and a command waiting
// for the lock gets it between two chats.
#include "engine_fixture.h"

using namespace mavo::test;

namespace relay_flood {

// Answers every dequeue of `flooded` with a full batch of junk under ever new ids (up to
// `limit` batches, so that a pass that never stops ends all the same), and calls `on_first`
// at its first answer there.
class Flooding : public Forwarding {
 public:
  using Forwarding::Forwarding;
  std::string flooded;
  size_t limit = 40;
  mutable size_t batches = 0;
  mutable std::vector<std::string> others;  // the other mailboxes read, in order
  mutable uint64_t next_id = 1000;
  std::function<Task<void>()> on_first;

  Task<CoreResult<std::vector<wire::QueuedBlob>>> dequeue_acked(std::string mailbox, uint64_t ack,
                                                          uint64_t max) const override {
    if (mailbox != flooded) {
      others.push_back(mailbox);
      co_return co_await inner_->dequeue_acked(std::move(mailbox), ack, max);
    }
    if (batches == 0 && on_first) co_await on_first();
    if (batches++ >= limit) co_return std::vector<wire::QueuedBlob>{};
    std::vector<wire::QueuedBlob> out;
    for (uint64_t i = 0; i < max; ++i) out.push_back({next_id++, base::Bytes{0, 1, 2, 3}});
    co_return out;
  }
};

}  // namespace relay_flood

using namespace relay_flood;

class RelayFlood : public RelayTest {};

TEST_F(RelayFlood, APassTakesOneBatchPerMailboxAndLetsACommandIn) {
  auto& alice = account(80);
  auto& bob = account(81);
  auto& carol = account(82);
  const std::string first = start_direct_chat(alice, bob);
  const std::string second = start_direct_chat(carol, bob);
  auto& flood = interpose<Flooding>(bob);
  // The chat visited first is flooded; the other's mailbox is read after it.
  const std::string flooded = std::min(first, second), later = std::max(first, second);
  flood.flooded = mailbox_name(flooded, bob.id());
  ASSERT_TRUE(run(alice.c().send_text(*alice.c().find_open(first), "to bob", {}, false)));
  ASSERT_TRUE(run(carol.c().send_text(*carol.c().find_open(second), "to bob", {}, false)));

  // A command asks for the lock while the flooded chat is being read.
  std::optional<size_t> seen_by_command;
  flood.on_first = [&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          auto g = co_await bob.core.lock();
          seen_by_command = flood.others.size();
        },
        asio::detached);
    // The command is waiting for the lock before the pass goes on.
    co_await asio::post(ex, asio::use_awaitable);
  };
  bool more = false;
  ASSERT_TRUE(run(receive_pass(bob.core, bob.sink, &more)));
  EXPECT_EQ(flood.batches, 1u);
  // The other mailbox's one message came in a short batch, acknowledged in the same pass.
  EXPECT_EQ(bob.texts(later).size(), 1u);
  ASSERT_TRUE(seen_by_command.has_value());
  // The command came in before the pass went on to the other chat's mailbox.
  const std::string later_box = mailbox_name(later, bob.id());
  auto at = std::find(flood.others.begin(), flood.others.end(), later_box);
  ASSERT_NE(at, flood.others.end());
  EXPECT_LE(*seen_by_command, static_cast<size_t>(at - flood.others.begin()));

  // Passes go on until the flood ends, and the real messages are all taken.
  flood.flooded = mailbox_name(flooded, bob.id());
  for (int i = 0; i < 100 && more; ++i) ASSERT_TRUE(run(receive_pass(bob.core, bob.sink, &more)));
  EXPECT_FALSE(more);
  EXPECT_EQ(bob.texts(later).size(), 1u);
}
