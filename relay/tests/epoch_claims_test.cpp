// The claims of group epochs: the first commit holds an epoch for a while, the same one
// again keeps it, another is refused until the hold runs out or the holder lets go, and
// the claims outlive a restart of the relay.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "mavo/relay/services.h"

namespace fs = std::filesystem;
using mavo::relay::ServiceBook;

TEST(EpochClaims, TheFirstCommitHoldsTheEpochUntilItsHoldRunsOut) {
  const fs::path dir = fs::temp_directory_path() / ("mavo-epochs-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path file = dir / "services.db";
  using Claim = ServiceBook::Claim;
  const std::string e1(64, 'a'), e2(64, 'b'), x(64, '1'), y(64, '2');
  constexpr int64_t t0 = 1'000'000, hold = ServiceBook::kEpochHoldMs;
  struct Step {
    const char* what;
    const std::string& epoch;
    const std::string& digest;
    int64_t at;
    Claim answer;
    bool reopen_first = false;
  };
  const Step steps[] = {
      {"the first commit", e1, x, t0, Claim::Granted},
      {"the same commit again", e1, x, t0 + 10, Claim::Granted},
      {"another commit of the epoch", e1, y, t0 + 20, Claim::Taken},
      {"another epoch", e2, y, t0 + 30, Claim::Granted},
      {"another commit after a restart", e1, y, t0 + hold - 1, Claim::Taken, true},
      {"another commit once the hold ran out", e1, y, t0 + 10 + hold + 1, Claim::Granted},
      {"the first commit, now given way", e1, x, t0 + 10 + hold + 2, Claim::Taken},
  };
  auto book = ServiceBook::open(file);
  ASSERT_TRUE(book.has_value());
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    if (s.reopen_first) {
      book->reset();
      book = ServiceBook::open(file);
      ASSERT_TRUE(book.has_value());
    }
    EXPECT_EQ((*book)->claim_epoch(s.epoch, s.digest, s.at), s.answer);
  }
  // Only the holder's digest lets go of an epoch.
  EXPECT_TRUE((*book)->release_epoch(e2, x));
  EXPECT_EQ((*book)->claim_epoch(e2, x, t0 + 40), Claim::Taken);
  EXPECT_TRUE((*book)->release_epoch(e2, y));
  EXPECT_EQ((*book)->claim_epoch(e2, x, t0 + 50), Claim::Granted);
  book->reset();
  fs::remove_all(dir);
}
