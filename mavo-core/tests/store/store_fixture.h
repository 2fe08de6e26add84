#pragma once
// A fresh folder per test, stores opened in it, and a few statements the tests share.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "mavo/core/store/store.h"

namespace mavo::core::testing {

inline constexpr std::string_view kKey =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The search in its plain form, to check the store's own form against.
inline constexpr std::string_view kPlainSearch =
    "SELECT m.chat_id, m.msg_id, m.sender, m.body, m.ts FROM messages_fts f\n"
    "JOIN messages m ON m.id = f.rowid\n"
    "WHERE messages_fts MATCH ?1 AND m.deleted = 0 AND m.msg_id != ''\n"
    "ORDER BY bm25(messages_fts), m.ts DESC LIMIT ?2";

inline constexpr std::string_view kHistory =
    "SELECT chat_id, msg_id, sender, body, ts, edited, deleted, reactions, fwd, attachment, "
    "reply, expires_at, poll, file, album, mentions, view_once FROM messages\n"
    "WHERE chat_id = ?1 ORDER BY ts ASC, id ASC";

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = std::filesystem::temp_directory_path() /
           ("mavo-store-" + std::string(info->test_suite_name()) + "-" + info->name() + "-" +
            std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string path(std::string_view name = "mavo.db") const { return (dir_ / name).string(); }

  std::unique_ptr<Store> open(std::string_view key = kKey, std::string_view name = "mavo.db") {
    auto s = Store::open(path(name), key);
    EXPECT_TRUE(s) << s.error().message();
    return s ? std::move(*s) : nullptr;
  }

  // A store in memory: the same schema and statements without a file's costs.
  static std::unique_ptr<Store> memory_store() {
    auto s = Store::open(":memory:", kKey);
    EXPECT_TRUE(s) << s.error().message();
    return s ? std::move(*s) : nullptr;
  }

  std::string file_bytes(std::string_view name = "mavo.db") const {
    std::ifstream in(path(name), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  std::filesystem::path dir_;
};

// A test on one store in memory, with a way to run a statement of its own.
class MemoryStoreTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    store_ = memory_store();
    ASSERT_TRUE(store_);
  }
  void raw(std::string_view sql) {
    auto r = store_->connection().sql_execute(sql);
    ASSERT_TRUE(r) << r.error().message();
  }
  std::unique_ptr<Store> store_;
};

// Runs the store's search, and the plain form, which must agree with it.
inline std::vector<SearchHit> search(Store& store, std::string_view expr, int64_t limit = 50) {
  const std::array<SqlValue, 2> p{expr, limit};
  auto r = store.search_messages(expr, limit);
  EXPECT_TRUE(r) << r.error().message();
  auto plain = store.connection().query_rows(kPlainSearch, p, read_search_hit);
  EXPECT_TRUE(plain) << plain.error().message();
  if (r && plain) {
    EXPECT_EQ(*r, *plain) << expr;
  }
  return r ? *r : std::vector<SearchHit>{};
}

inline std::vector<MessageRow> history(Store& store, std::string_view chat_id) {
  const std::array<SqlValue, 1> p{chat_id};
  auto r = store.query_messages(kHistory, p);
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r : std::vector<MessageRow>{};
}

// FTS5's own check of the index against the messages table.
inline void expect_index_consistent(Store& store) {
  auto r = store.connection().sql_execute(
      "INSERT INTO messages_fts(messages_fts, rank) VALUES('integrity-check', 1)");
  EXPECT_TRUE(r) << r.error().message();
}

inline CoreResult<std::string> col0_text(const SqlRow& row) { return row_get_string(row, 0); }
inline CoreResult<int64_t> col0_int(const SqlRow& row) { return row_get_i64(row, 0); }

inline std::vector<std::string> texts(Store& store, std::string_view sql) {
  auto r = store.connection().query_rows(sql, {}, col0_text);
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r : std::vector<std::string>{};
}

inline int64_t integer(Store& store, std::string_view sql) {
  auto r = store.connection().query_row(sql, {}, col0_int);
  EXPECT_TRUE(r && *r) << sql;
  return r && *r ? **r : -1;
}

}  // namespace mavo::core::testing
