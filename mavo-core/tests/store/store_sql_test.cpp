// The rules of the connection: parameters, strict column reads, transactions; and the
// key-value table with its prefix scan.
#include "store_fixture.h"

namespace mavo::core {
namespace {

using namespace mavo::core::testing;

using StoreSql = MemoryStoreTest;

TEST_F(StoreSql, ExecuteAndItsFailures) {
  auto c = store_->connection();
  auto sel = c.sql_execute("SELECT 1");
  ASSERT_FALSE(sel);
  EXPECT_EQ(sel.error().detail(), "Execute returned results - did you mean to call query?");

  // A count mismatch runs nothing; the count given is told up to one more than needed.
  const std::array<SqlValue, 3> three{std::string_view("a"), std::string_view("b"), int64_t{1}};
  auto two = c.sql_execute("INSERT INTO contacts (mavo_id, added_at) VALUES (?1, 5)",
                           std::span(three).first(2));
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().detail(), "Wrong number of parameters passed to query. Got 2, needed 1");
  auto many = c.sql_execute("INSERT INTO contacts (mavo_id, added_at) VALUES (?1, 5)", three);
  EXPECT_EQ(many.error().detail(), "Wrong number of parameters passed to query. Got 2, needed 1");
  auto none = c.sql_execute("INSERT INTO contacts (mavo_id, added_at) VALUES (?1, ?2)");
  EXPECT_EQ(none.error().detail(), "Wrong number of parameters passed to query. Got 0, needed 2");
  EXPECT_EQ(integer(*store_, "SELECT count(*) FROM contacts"), 0);

  auto ok = c.sql_execute("INSERT INTO contacts (mavo_id, added_at) VALUES (?1, ?2)",
                          std::span(three).subspan(1));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 1);
  auto dup = c.sql_execute("INSERT INTO contacts (mavo_id, added_at) VALUES ('b', 1)");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "local storage: UNIQUE constraint failed: contacts.mavo_id");
  EXPECT_FALSE(c.sql_execute("NOT SQL"));
}

CoreResult<std::string> read_text(const SqlRow& r) { return row_get_string(r, 0); }
CoreResult<std::optional<std::string>> read_opt_text(const SqlRow& r) { return row_get_opt_string(r, 0); }
CoreResult<std::optional<int64_t>> read_opt_int(const SqlRow& r) { return row_get_opt_i64(r, 0); }
CoreResult<base::Bytes> read_blob(const SqlRow& r) { return row_get_bytes(r, 0); }
CoreResult<int64_t> read_past_end(const SqlRow& r) { return row_get_i64(r, 3); }

TEST_F(StoreSql, ColumnReadsAreStrict) {
  auto c = store_->connection();
  auto fails = [&](auto reader, std::string_view sql, std::string_view text) {
    auto r = c.query_row(sql, {}, reader);
    ASSERT_FALSE(r) << sql;
    EXPECT_EQ(r.error().kind(), CoreError::Storage);
    EXPECT_EQ(r.error().detail(), text) << sql;
  };
  fails(read_text, "SELECT 5 AS n", "Invalid column type Integer at index: 0, name: n");
  fails(read_text, "SELECT x'00' AS b", "Invalid column type Blob at index: 0, name: b");
  fails(read_text, "SELECT NULL AS z", "Invalid column type Null at index: 0, name: z");
  fails(read_opt_text, "SELECT 1.5 AS r", "Invalid column type Real at index: 0, name: r");
  fails(col0_int, "SELECT '5' AS t", "Invalid column type Text at index: 0, name: t");
  fails(col0_int, "SELECT NULL AS z", "Invalid column type Null at index: 0, name: z");
  fails(read_opt_int, "SELECT 2.0 AS r", "Invalid column type Real at index: 0, name: r");
  fails(read_blob, "SELECT '' AS t", "Invalid column type Text at index: 0, name: t");
  fails(read_past_end, "SELECT 1, 2", "Invalid column index: 3");
  fails(read_text, "SELECT CAST(x'61ff62' AS TEXT) AS bad",
        "Conversion error from type Text at index: 0, invalid utf-8 sequence from index 1");

  EXPECT_EQ(c.query_row("SELECT NULL", {}, read_opt_text).value(),
            std::optional<std::optional<std::string>>(std::optional<std::string>()));
  EXPECT_EQ(c.query_row("SELECT x''", {}, read_blob).value(), std::optional(base::Bytes{}));
  EXPECT_EQ(c.query_row("SELECT 1 WHERE 0", {}, col0_int).value(), std::nullopt);
  EXPECT_EQ(c.query_row("SELECT -9223372036854775808", {}, col0_int).value(), INT64_MIN);
}

TEST_F(StoreSql, TransactionsCommitWholeOrNotAtAll) {
  auto insert = [&](std::string_view id) {
    const std::array<SqlValue, 1> p{id};
    auto r = store_->connection().sql_execute(
        "INSERT INTO contacts (mavo_id, added_at) VALUES (?1, 0)", p);
    if (!r) return CoreResult<void>(std::unexpected(r.error()));
    return CoreResult<void>();
  };
  auto both = [&](std::string_view a, std::string_view b) {
    return [&, a, b]() -> CoreResult<void> {
      if (auto r = insert(a); !r) return r;
      return insert(b);
    };
  };
  ASSERT_TRUE(store_->transaction(both("a", "b")));
  EXPECT_EQ(integer(*store_, "SELECT count(*) FROM contacts"), 2);

  // The second insert collides: the first one is rolled back with it.
  auto r = store_->transaction(both("c", "a"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail(), "UNIQUE constraint failed: contacts.mavo_id");
  EXPECT_EQ(integer(*store_, "SELECT count(*) FROM contacts"), 2);

  // Rolling back outside a transaction sends nothing and does no harm.
  auto c = store_->connection();
  c.rollback_transaction();
  ASSERT_TRUE(c.begin_transaction());
  ASSERT_TRUE(c.sql_execute("DELETE FROM contacts"));
  c.rollback_transaction();
  EXPECT_EQ(integer(*store_, "SELECT count(*) FROM contacts"), 2);
}

TEST_F(StoreSql, KeyValueEntries) {
  EXPECT_EQ(store_->kv_get("never").value(), std::nullopt);
  ASSERT_TRUE(store_->kv_set("empty", {}));
  EXPECT_EQ(store_->kv_get("empty").value(), std::optional(base::Bytes{}));
  ASSERT_TRUE(store_->kv_set("k", base::as_bytes("one")));
  ASSERT_TRUE(store_->kv_set("k", base::as_bytes("two")));
  EXPECT_EQ(store_->kv_get("k").value(), std::optional(base::to_bytes("two")));
  EXPECT_EQ(store_->kv_get("K").value(), std::nullopt);
  EXPECT_EQ(integer(*store_, "SELECT count(*) FROM kv WHERE key = 'k'"), 1);
  EXPECT_EQ(integer(*store_, "SELECT typeof(value) = 'blob' FROM kv WHERE key = 'empty'"), 1);

  // A value that kv_set did not write (text) is refused.
  ASSERT_TRUE(store_->connection().sql_execute("INSERT INTO kv VALUES ('text', 'abc')"));
  auto bad = store_->kv_get("text");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().detail(), "Invalid column type Text at index: 0, name: value");
}

TEST_F(StoreSql, PrefixScanMatchesItsPrefixLiterally) {
  for (auto key : {"app:theme", "APP:Lang", "app;x", "apple", "a_bc", "axbc", "a%c", "a\\c", "b"})
    ASSERT_TRUE(store_->kv_set(key, base::as_bytes(key)));
  auto keys = [&](std::string_view prefix) {
    std::vector<std::string> out;
    auto entries = store_->kv_scan_prefix(prefix).value();
    for (auto& e : entries) {
      if (e.key != "fts5_built_v2") {
        EXPECT_EQ(base::to_string(e.value), e.key);
      }
      out.push_back(e.key);
    }
    return out;
  };
  // LIKE folds ASCII case; the order is the keys' byte order.
  EXPECT_EQ(keys("app:"), (std::vector<std::string>{"APP:Lang", "app:theme"}));
  EXPECT_EQ(keys("a_b"), std::vector<std::string>{"a_bc"});
  EXPECT_EQ(keys("a%"), std::vector<std::string>{"a%c"});
  EXPECT_EQ(keys("a\\"), std::vector<std::string>{"a\\c"});
  EXPECT_EQ(keys("").size(), 10u);  // with the index flag
  EXPECT_EQ(keys("").front(), "APP:Lang");
  EXPECT_TRUE(keys("zzz").empty());

  // One unreadable entry fails the whole scan.
  ASSERT_TRUE(store_->connection().sql_execute("INSERT INTO kv VALUES ('app:n', 5)"));
  EXPECT_FALSE(store_->kv_scan_prefix("app:"));
}

}  // namespace
}  // namespace mavo::core
