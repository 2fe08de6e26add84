#include "mavo/core/client/ephemeral_keys.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <thread>

namespace mavo::core {
namespace {

bool wait_for(const std::function<bool()>& done) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The stock fills behind the caller's back, refills after use, and every key it hands
// out is a different one; a device that stops mid-fill does not wait for it.
TEST(EphemeralKeys, FillInTheBackgroundAndHandOutEachKeyOnce) {
  EphemeralKeys keys;
  keys.want(40);
  ASSERT_TRUE(wait_for([&] { return keys.stock()->size() == 40; }));
  std::set<base::Bytes> seen;
  for (int i = 0; i < 50; ++i) seen.insert(keys.stock()->take().public_key());  // the last ten made on the spot
  EXPECT_EQ(seen.size(), 50u);
  EXPECT_EQ(keys.stock()->size(), 0u);
  keys.want(40);
  ASSERT_TRUE(wait_for([&] { return keys.stock()->size() == 40; }));
  for (int i = 0; i < 40; ++i) EXPECT_TRUE(seen.insert(keys.stock()->take().public_key()).second);

  auto busy = std::make_unique<EphemeralKeys>();
  busy->want(mls::HpkeKeyStock::kMost);
  ASSERT_TRUE(wait_for([&] { return busy->stock()->size() > 0; }));
  auto stock = busy->stock();
  busy.reset();  // stops the fill
  EXPECT_LT(stock->size(), mls::HpkeKeyStock::kMost);
}

}  // namespace
}  // namespace mavo::core
