#include "mavo/core/devices/ephemeral_keys.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <thread>

#include "mls/hpke.h"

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

// Encapsulations asked for are made in the background, one for each recipient, and each
// is one the recipient's own key opens.
TEST(EphemeralKeys, MakeAnEncapsulationAheadForEachRecipientAskedFor) {
  EphemeralKeys keys;
  std::vector<mls::HpkePrivateKey> recipients;
  for (int i = 0; i < 12; ++i) recipients.push_back(mls::HpkePrivateKey::generate());
  std::vector<mls::HpkePublicKeyBytes> asked(recipients.size());
  for (size_t i = 0; i < recipients.size(); ++i) std::ranges::copy(recipients[i].public_key(), asked[i].begin());
  keys.want(0, asked);
  ASSERT_TRUE(wait_for([&] { return keys.settled(); }));
  EXPECT_EQ(keys.stock()->prepared(), recipients.size());
  std::vector<base::BytesView> views;
  for (const auto& a : asked) views.emplace_back(a);
  auto made = keys.stock()->take_for(views);
  ASSERT_EQ(made.size(), recipients.size());
  std::set<base::Bytes> encs;
  for (size_t i = 0; i < made.size(); ++i) {
    ASSERT_TRUE(made[i]) << i;
    encs.insert(made[i]->enc);
    auto sender = mls::hpke::setup_base_s(*made[i], base::as_bytes("info"));
    auto receiver = mls::hpke::setup_base_r(made[i]->enc, recipients[i], base::as_bytes("info"));
    ASSERT_TRUE(sender && receiver);
    auto ct = sender->context.seal({}, base::as_bytes("path secret"));
    ASSERT_TRUE(ct);
    EXPECT_EQ(receiver->open({}, *ct), base::to_bytes("path secret"));
  }
  EXPECT_EQ(encs.size(), recipients.size());
  EXPECT_EQ(keys.stock()->prepared(), 0u);
  for (const auto& again : keys.stock()->take_for(views)) EXPECT_FALSE(again) << "handed out twice";
}

}  // namespace
}  // namespace mavo::core
