// Work on the kept thread, awaited from a coroutine: the coroutine's thread stays free
// for other work meanwhile, a result that is in before it is awaited is still handed
// over, and a handle dropped unawaited waits for the work it lent its caller's state to.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "mavo/core/runtime/kept_thread.h"

namespace {

namespace asio = boost::asio;
using mavo::core::run_aside;

TEST(KeptThread, AwaitingLeavesTheCoroutinesThreadFree) {
  // The work waits for a handler that only this thread can run: a caller that blocked on
  // the result would keep it from running until the work gave up.
  asio::io_context io;
  std::promise<void> ran;
  auto other_ran = ran.get_future();
  std::optional<bool> got;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto aside = run_aside([&] { return other_ran.wait_for(std::chrono::seconds(20)) == std::future_status::ready; });
        asio::post(io, [&] { ran.set_value(); });
        got = co_await aside.result();
      },
      asio::detached);
  io.run();
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(*got);
}

TEST(KeptThread, AResultInBeforeItIsAwaitedIsHandedOver) {
  asio::io_context io;
  std::atomic<bool> done{false};
  int got = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto aside = run_aside([&] {
          done = true;
          return 42;
        });
        asio::steady_timer t(io);
        while (!done) {
          t.expires_after(std::chrono::milliseconds(1));
          co_await t.async_wait(asio::use_awaitable);
        }
        got = co_await aside.result();
      },
      asio::detached);
  io.run();
  EXPECT_EQ(got, 42);
}

TEST(KeptThread, AHandleDroppedUnawaitedWaitsForItsWork) {
  for (int round = 0; round < 20; ++round) {
    int lent = 0;
    {
      auto aside = run_aside([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        lent = round + 1;
        return 0;
      });
    }
    EXPECT_EQ(lent, round + 1);
  }
}

}  // namespace
