// Steps spread over threads: each runs exactly once, whoever has the pool, and calls made
// at once (or from inside a step) all finish.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "mavo/core/runtime/fork_join.h"

namespace {

using mavo::core::spread;

// Counts how often each step ran.
struct Tally {
  explicit Tally(size_t n) : runs(n) {}
  std::vector<std::atomic<int>> runs;
  std::function<void(size_t)> body() {
    return [this](size_t i) { runs[i].fetch_add(1, std::memory_order_relaxed); };
  }
  bool each_once() const {
    for (const auto& r : runs)
      if (r.load() != 1) return false;
    return true;
  }
};

TEST(Spread, RunsEveryStepOnceWhateverTheCountAndThreads) {
  for (size_t count : {0u, 1u, 31u, 64u, 1000u}) {
    for (size_t most : {1u, 4u, 8u, 64u}) {
      SCOPED_TRACE(::testing::Message() << count << " steps on up to " << most << " threads");
      Tally t(count);
      spread(count, t.body(), 16, most);
      EXPECT_TRUE(t.each_once());
    }
  }
}

TEST(Spread, CallsAtOnceAndFromInsideAStepAllFinish) {
  constexpr int kCallers = 4, kRounds = 40;
  std::vector<std::thread> callers;
  std::atomic<int> wrong{0};
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round) {
        Tally outer(200);
        std::vector<Tally> inner;
        inner.reserve(4);
        for (int k = 0; k < 4; ++k) inner.emplace_back(100);
        spread(200, [&](size_t i) {
          outer.runs[i].fetch_add(1);
          // A few steps spread again, while this call may hold the pool.
          if (i % 50 == 0) spread(100, inner[i / 50].body(), 1, 8);
        }, 1, 8);
        if (!outer.each_once()) ++wrong;
        for (const auto& t : inner)
          if (!t.each_once()) ++wrong;
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
