// When the store cannot delete what went out (a full disk), nothing is handed out twice
// and nothing acknowledged is lost; and emptied mailboxes leave nothing in memory.
#include <sqlite3.h>

#include "relay_fixture.h"

namespace mavo::relay::test {
namespace {

// Makes every delete from `table` fail, as a full disk would, from outside the relay.
class FailingDeletes {
 public:
  FailingDeletes(const std::filesystem::path& db, std::string table) : table_(std::move(table)) {
    EXPECT_EQ(sqlite3_open(db.c_str(), &db_), SQLITE_OK);
    sqlite3_busy_timeout(db_, 5000);
    exec("CREATE TRIGGER fail_" + table_ + " BEFORE DELETE ON " + table_ +
         " BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;");
  }
  void heal() { exec("DROP TRIGGER IF EXISTS fail_" + table_); }
  ~FailingDeletes() {
    heal();
    sqlite3_close(db_);
  }

 private:
  void exec(const std::string& sql) { EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK); }
  sqlite3* db_ = nullptr;
  std::string table_;
};

TEST_F(RelayTest, AFailedDeleteStopsItsMailboxUntilADeleteSucceeds) {
  for (auto s : {"a", "b"}) post("/v1/queue/link:disk", s);
  post("/v1/queue/link:other", "fine");
  FailingDeletes full(dir.path / "relay.db", "blobs");
  EXPECT_EQ(get("/v1/queue/link:disk").body, "a");  // went out; its delete failed
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(get("/v1/queue/link:disk").status, 500);  // never "a" again, nor "b" past it
    EXPECT_EQ(frames_request(frames_port(), wire::Dequeue{"link:disk", {}}), wire::RelayReply{wire::ReplyNack{}});
  }
  // Enqueues are still taken: nothing acknowledged is lost.
  EXPECT_EQ(post("/v1/queue/link:disk", "c").status, 200);
  full.heal();
  EXPECT_EQ(get("/v1/queue/link:disk").body, "b");
  EXPECT_EQ(get("/v1/queue/link:disk").body, "c");
  EXPECT_EQ(get("/v1/queue/link:disk").status, 204);
  EXPECT_EQ(get("/v1/queue/link:other").body, "fine");
  restart();  // "a" was deleted for good once the disk had room
  EXPECT_EQ(get("/v1/queue/link:disk").status, 204);
}

TEST_F(RelayTest, AKeyPackageWhoseDeleteFailedIsNotHandedOutAgain) {
  post("/v1/keypackages/k", "kp-1");
  post("/v1/keypackages/k", "kp-2");
  FailingDeletes full(dir.path / "relay.db", "key_packages");
  EXPECT_EQ(get("/v1/keypackages/k").body, "kp-1");
  EXPECT_EQ(get("/v1/keypackages/k").status, 500);
  EXPECT_EQ(frames_request(frames_port(), wire::FetchKeyPackage{"k"}), wire::RelayReply{wire::ReplyNack{}});
  full.heal();
  EXPECT_EQ(get("/v1/keypackages/k").body, "kp-2");
  EXPECT_EQ(get("/v1/keypackages/k/count").body, "0");
}

TEST(RelayStore, EmptiedMailboxesLeaveNoCounters) {
  TempDir dir;
  auto store = std::move(*Store::open(dir.path / "relay.db"));
  for (int i = 0; i < 500; ++i) {
    std::string mailbox = "link:" + std::to_string(i);
    ASSERT_EQ(*store->enqueue(mailbox, base::to_bytes("x")), Put::Stored);
    ASSERT_EQ(*store->enqueue(mailbox, base::to_bytes("y")), Put::Stored);
  }
  EXPECT_EQ(store->counted_mailboxes(), 500u);
  for (int i = 0; i < 500; ++i) {
    std::string mailbox = "link:" + std::to_string(i);
    for (int k = 0; k < 2; ++k) {
      auto taken = std::move(**store->take_blob(mailbox));
      ASSERT_TRUE(store->remove(taken).has_value());
    }
  }
  EXPECT_EQ(store->counted_mailboxes(), 0u);
  // Counting starts again from the table when a mailbox fills anew.
  ASSERT_EQ(*store->enqueue("link:0", base::to_bytes("z")), Put::Stored);
  EXPECT_EQ(store->counted_mailboxes(), 1u);
}

}  // namespace
}  // namespace mavo::relay::test
