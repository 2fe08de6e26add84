// What the relay keeps across restarts, its limits, and which SQLite it runs on.
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "mavo/relay/store.h"
#include "relay_fixture.h"

namespace mavo::relay::test {
namespace {

TEST_F(RelayTest, BlobsAndKeyPackagesSurviveARestart) {
  post("/v1/queue/link:r", "first");
  post("/v1/queue/link:r", "second");
  post("/v1/keypackages/k", "kp");
  restart();
  EXPECT_EQ(get("/v1/keypackages/k/count").body, "1");
  EXPECT_EQ(get("/v1/queue/link:r").body, "first");
  restart();
  EXPECT_EQ(get("/v1/queue/link:r").body, "second");
  EXPECT_EQ(get("/v1/queue/link:r").status, 204);
}

TEST_F(RelayTest, AFullMailboxRefusesMoreButOthersStillTake) {
  server.reset();
  {
    auto store = Store::open(dir.path / "relay.db");
    ASSERT_TRUE(store.has_value());
    for (size_t i = 0; i + 1 < kMaxMailboxBlobs; ++i) ASSERT_EQ((*store)->enqueue("link:full", base::to_bytes("x")), Put::Stored);
  }
  start();
  EXPECT_EQ(post("/v1/queue/link:full", "last").status, 200);
  EXPECT_EQ(post("/v1/queue/link:full", "one too many").status, 429);
  EXPECT_EQ(frames_request(frames_port(), wire::Enqueue{"link:full", base::to_bytes("x"), {}}),
            wire::RelayReply{wire::ReplyNack{}});
  EXPECT_EQ(post("/v1/queue/link:other", "fine").status, 200);
  // Taking one makes room for one.
  EXPECT_EQ(get("/v1/queue/link:full").status, 200);
  EXPECT_EQ(post("/v1/queue/link:full", "again").status, 200);
  EXPECT_EQ(post("/v1/queue/link:full", "no").status, 429);
}

// A taken blob stays stored until its reply is written, and goes back when it is not.
TEST(RelayStore, ATakenBlobIsDeletedOnlyOnceWritten) {
  TempDir dir;
  auto file = dir.path / "relay.db";
  {
    auto store = std::move(*Store::open(file));
    store->enqueue("m", base::to_bytes("a"));
    store->enqueue("m", base::to_bytes("b"));
    auto a = std::move(**store->take_blob("m"));
    EXPECT_EQ(base::to_string(a.data), "a");
    // While "a" is on its way, the next reader gets "b".
    auto b = std::move(**store->take_blob("m"));
    EXPECT_EQ(base::to_string(b.data), "b");
    EXPECT_FALSE(store->take_blob("m")->has_value());
    store->release(a);  // its reply could not be written
    ASSERT_TRUE(store->remove(b).has_value());
    auto again = std::move(**store->take_blob("m"));
    EXPECT_EQ(base::to_string(again.data), "a");
    // Taken but never written when the relay stops: still there afterwards.
  }
  auto store = std::move(*Store::open(file));
  auto a = store->take_blob("m");
  ASSERT_TRUE(a.has_value() && a->has_value());
  EXPECT_EQ(base::to_string((*a)->data), "a");
}

TEST(RelayStore, KeepsOnlyTheNewestKeyPackages) {
  TempDir dir;
  auto store = std::move(*Store::open(dir.path / "relay.db"));
  for (size_t i = 0; i < kMaxKeyPackages + 5; ++i) {
    ASSERT_TRUE(store->publish_key_package("id", base::to_bytes(std::to_string(i))).has_value());
  }
  EXPECT_EQ(*store->key_package_count("id"), kMaxKeyPackages);
  EXPECT_EQ(base::to_string((**store->take_key_package("id")).data), "5");
}

// Fan-outs to many mailboxes commit without checkpointing; their log must still reach the
// file (on the store's own thread), and nothing may be lost on the way or at close.
TEST(RelayStore, AFanOutsLogReachesTheFileAndEveryBlobStays) {
  TempDir dir;
  auto file = dir.path / "relay.db";
  std::vector<std::string> boxes;
  for (int i = 0; i < 1000; ++i)
    boxes.push_back("chat-0123456789abcdef0123456789abcdef::member-" + std::to_string(1000000 + i) +
                    "-abcdefghijklmnopqrstuvwxyz");
  constexpr int kRounds = 60;
  {
    auto store = std::move(*Store::open(file));
    for (int r = 0; r < kRounds; ++r) {
      auto put = store->enqueue_shared(boxes, base::Bytes(512, static_cast<uint8_t>(r)));
      ASSERT_TRUE(put.has_value()) << put.error().message;
    }
    // Each round rewrites most pages of the mailbox index (some 5,000 pages of log in
    // all, the store some 2.5 MB); while the store is open, only the checkpoints move them
    // out of the log.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::filesystem::file_size(file) < 1'000'000 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_GE(std::filesystem::file_size(file), 1'000'000u);
  }
  auto store = std::move(*Store::open(file));
  for (size_t i : {size_t{0}, size_t{499}, size_t{999}}) {
    auto kept = store->peek_blobs(boxes[i], 0, 256, 1 << 20);
    ASSERT_TRUE(kept.has_value());
    ASSERT_EQ(kept->size(), static_cast<size_t>(kRounds));
    EXPECT_EQ(kept->back().data, base::Bytes(512, static_cast<uint8_t>(kRounds - 1)));
  }
}

// The relay must run on the system SQLite, never on the SQLCipher build linked elsewhere.
TEST(RelayStore, RunsOnTheSystemSqlite) {
  EXPECT_EQ(Store::engine_version(), SQLITE_VERSION);
  EXPECT_EQ(std::string(sqlite3_libversion()), SQLITE_VERSION);
}

}  // namespace
}  // namespace mavo::relay::test
