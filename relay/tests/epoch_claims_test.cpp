// The claims of group epochs: the first commit holds an epoch for a while, the same one
// again keeps it, another is refused until the hold runs out or the holder lets go, and
// the claims outlive a restart of the relay. The frames reach the same book as HTTP.
#include <sqlite3.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "mavo/relay/services.h"
#include "relay_fixture.h"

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

namespace mavo::relay::test {

// HTTP and the frames claim in one book, answer alike (200 and Ack, 409 and Taken, 400 or
// 500 and Nack), and a hold runs out by the relay's clock whichever way it was made.
TEST_F(RelayTest, FramesAndHttpClaimEpochsInOneBook) {
  const std::string epoch(64, 'e'), mine(64, '1'), theirs(64, '2');
  auto put = [&](const std::string& name, const std::string& digest) {
    return http_call(http_port(), http::verb::put, "/v1/epochs/" + name, digest).status;
  };
  auto framed_claim = [&](const std::string& name, const std::string& digest) {
    return frames_request(frames_port(), wire::ClaimEpoch{name, digest});
  };
  const wire::RelayReply held = wire::ReplyAck{}, taken = wire::ReplyTaken{};
  EXPECT_EQ(framed_claim(epoch, mine), held);
  EXPECT_EQ(put(epoch, mine), 200u);
  EXPECT_EQ(put(epoch, theirs), 409u);
  EXPECT_EQ(framed_claim(epoch, theirs), taken);
  EXPECT_EQ(frames_request(frames_port(), wire::ReleaseEpoch{epoch, theirs}), held);  // not the holder: nothing
  EXPECT_EQ(framed_claim(epoch, theirs), taken);
  clock.advance(ServiceBook::kEpochHoldMs + 1);
  EXPECT_EQ(framed_claim(epoch, theirs), held);
  EXPECT_EQ(put(epoch, mine), 409u);
  EXPECT_EQ(frames_request(frames_port(), wire::ReleaseEpoch{epoch, theirs}), held);
  EXPECT_EQ(put(epoch, mine), 200u);
  for (const auto& [name, digest] : {std::pair{std::string(65, 'e'), mine}, std::pair{epoch, std::string(64, 'A')},
                                     std::pair{std::string(64, 'g'), mine}, std::pair{epoch, std::string()}}) {
    SCOPED_TRACE(name + "/" + digest);
    EXPECT_EQ(framed_claim(name, digest), kNack);
    EXPECT_EQ(frames_request(frames_port(), wire::ReleaseEpoch{name, digest}), kNack);
  }
  std::lock_guard lock(log_mutex);
  EXPECT_NE(std::find(log.begin(), log.end(), "frames ClaimEpoch " + epoch + " -> Taken"), log.end())
      << "the frame's answer is logged";
}

// A claim the store cannot keep is refused over the frames as over HTTP: never held.
TEST_F(RelayTest, AClaimTheStoreCannotKeepIsRefused) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir.path / "relay-services.db").c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 5000);
  auto exec = [&](const char* sql) { EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK); };
  exec("CREATE TRIGGER full BEFORE INSERT ON epoch_claims BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;");
  const std::string epoch(64, 'f'), digest(64, '3');
  EXPECT_EQ(frames_request(frames_port(), wire::ClaimEpoch{epoch, digest}), kNack);
  EXPECT_EQ(http_call(http_port(), http::verb::put, "/v1/epochs/" + epoch, digest).status, 500u);
  exec("DROP TRIGGER full");
  sqlite3_close(db);
  EXPECT_EQ(frames_request(frames_port(), wire::ClaimEpoch{epoch, digest}), wire::RelayReply{wire::ReplyAck{}});
}

}  // namespace mavo::relay::test
