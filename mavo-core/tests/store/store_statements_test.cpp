// Kept statements and the commits that do not wait for the disk: what the reuse must
// never change (results, open transactions, a clean close) and what the file holds.
#include <sqlcipher/sqlite3.h>

#include "store_fixture.h"

namespace mavo::core {
namespace {

using namespace mavo::core::testing;

// Prepared statements of the connection, and how many of them are stepping.
std::pair<int, int> statements(Store& store) {
  auto c = store.connection();
  int all = 0, busy = 0;
  for (sqlite3_stmt* st = sqlite3_next_stmt(c.handle(), nullptr); st; st = sqlite3_next_stmt(c.handle(), st)) {
    ++all;
    busy += sqlite3_stmt_busy(st) != 0;
  }
  return {all, busy};
}


using StoreStatements = MemoryStoreTest;

TEST_F(StoreStatements, AKeptStatementGivesTheSameResultsAndHoldsNothingOpen) {
  raw("INSERT INTO contacts (mavo_id, added_at) VALUES ('a', 1), ('b', 2), ('c', 3)");
  constexpr std::string_view kSum = "SELECT sum(added_at) FROM contacts WHERE added_at >= ?1";
  for (int64_t from : {1, 2, 3, 1}) {
    const std::array<SqlValue, 1> p{from};
    auto r = store_->connection().query_row(kSum, p, col0_int);
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(**r, from == 1 ? 6 : from == 2 ? 5 : 3);
  }
  // A read stopped after its first row leaves no statement stepping (in WAL mode that
  // would pin an old snapshot of the file) and no transaction open.
  auto first = store_->connection().query_row("SELECT added_at FROM contacts ORDER BY added_at", {}, col0_int);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(statements(*store_).second, 0);
  EXPECT_TRUE(sqlite3_get_autocommit(store_->connection().handle()));

  // A schema change between two uses is seen by the kept statement.
  constexpr std::string_view kColumns = "SELECT count(*) FROM pragma_table_info('contacts')";
  const int64_t before = integer(*store_, kColumns);
  raw("ALTER TABLE contacts ADD COLUMN note TEXT");
  EXPECT_EQ(integer(*store_, kColumns), before + 1);
}

TEST_F(StoreStatements, TheSameTextInsideItsOwnRowsRunsOnItsOwnStatement) {
  raw("INSERT INTO contacts (mavo_id, added_at) VALUES ('a', 1), ('b', 2)");
  constexpr std::string_view kAll = "SELECT added_at FROM contacts ORDER BY added_at";
  std::vector<int64_t> seen;
  auto c = store_->connection();
  auto r = c.query(kAll, {}, [&](const SqlRow& row) -> CoreResult<bool> {
    auto inner = store_->connection().query_rows(kAll, {}, col0_int);
    if (!inner) return std::unexpected(inner.error());
    EXPECT_EQ(inner->size(), 2u);
    seen.push_back(*row_get_i64(row, 0));
    return true;
  });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(seen, (std::vector<int64_t>{1, 2}));
}

TEST_F(StoreStatements, TextsMadeAtRunTimeDoNotGrowTheCacheWithoutBound) {
  const int before = statements(*store_).first;  // the full-text index keeps its own
  for (int i = 0; i < 500; ++i) {
    auto r = store_->connection().query_row("SELECT " + std::to_string(i), {}, col0_int);
    ASSERT_TRUE(r && *r && **r == i);
  }
  EXPECT_LE(statements(*store_).first, before + static_cast<int>(StatementCache::kCapacity));
}

CoreResult<void> insert_contact(Store& store, std::string_view id) {
  const std::array<SqlValue, 1> p{id};
  auto r = store.connection().sql_execute("INSERT INTO contacts (mavo_id, added_at) VALUES (?1, 0)", p);
  if (!r) return std::unexpected(r.error());
  return {};
}

class StoreUnsynced : public StoreTest {};

TEST_F(StoreUnsynced, WritesBeforeAFailureStayAndTheFailureIsAnswered) {
  auto store = open();
  ASSERT_TRUE(store);
  EXPECT_EQ(texts(*store, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  ASSERT_TRUE(store->unsynced_transaction([&] { return insert_contact(*store, "a"); }));
  auto r = store->unsynced_transaction([&]() -> CoreResult<void> {
    if (auto w = insert_contact(*store, "b"); !w) return w;
    return insert_contact(*store, "a");  // taken
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail(), "UNIQUE constraint failed: contacts.mavo_id");
  // Every later commit waits for the disk again, whichever way the body ended.
  EXPECT_EQ(integer(*store, "PRAGMA synchronous"), 2);
  EXPECT_TRUE(sqlite3_get_autocommit(store->connection().handle()));

  // What was committed is in the files a killed process would leave.
  const std::filesystem::path image = dir_ / "image";
  std::filesystem::create_directories(image);
  for (const char* suffix : {"", "-wal"})
    std::filesystem::copy_file(path(std::string("mavo.db") + suffix), image / (std::string("mavo.db") + suffix));
  auto copy = Store::open((image / "mavo.db").string(), kKey);
  ASSERT_TRUE(copy);
  EXPECT_EQ(texts(**copy, "SELECT mavo_id FROM contacts ORDER BY mavo_id"), (std::vector<std::string>{"a", "b"}));
}

TEST_F(StoreUnsynced, AClosedStoreLeavesOnlyItsFile) {
  {
    auto store = open();
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->insert_text_message("c", "m1", "alice", "hello", 1, ""));
    ASSERT_TRUE(store->unsynced_transaction([&] { return insert_contact(*store, "a"); }));
    EXPECT_GT(statements(*store).first, 0);
  }
  // Kept statements are finalised before the close, so the close succeeds and folds the
  // log back into the file.
  EXPECT_FALSE(std::filesystem::exists(path("mavo.db-wal")));
  EXPECT_FALSE(std::filesystem::exists(path("mavo.db-shm")));
  auto again = open();
  ASSERT_TRUE(again);
  EXPECT_EQ(history(*again, "c").size(), 1u);
  EXPECT_EQ(integer(*again, "SELECT count(*) FROM contacts"), 1);
}

}  // namespace
}  // namespace mavo::core
