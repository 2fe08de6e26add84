#pragma once
// The rules every statement on the store's connection follows: positional parameters bound
// by kind, strict column reads, and every failure as CoreError::Storage with SQLite's text.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "mavo/core/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace mavo::core {

// A value for one positional parameter: NULL, INTEGER, TEXT or BLOB (an empty BLOB stays a
// zero-length BLOB, never NULL). Texts and blobs are views: keep them alive for the call.
using SqlValue = std::variant<std::monostate, int64_t, std::string_view, base::BytesView>;

inline SqlValue sql_opt_text(const std::optional<std::string>& v) {
  if (!v) return std::monostate{};
  return std::string_view(*v);
}
inline SqlValue sql_flag(bool v) { return int64_t{v ? 1 : 0}; }

using SqlParams = std::span<const SqlValue>;

// One result row, valid until its statement steps again.
class SqlRow {
 public:
  explicit SqlRow(sqlite3_stmt* statement) : st_(statement) {}
  sqlite3_stmt* statement() const { return st_; }

 private:
  sqlite3_stmt* st_;
};

// Strict reads: only the storage class asked for is accepted; SQLite never converts.
CoreResult<int64_t> row_get_i64(const SqlRow& row, int index);
CoreResult<std::optional<int64_t>> row_get_opt_i64(const SqlRow& row, int index);
CoreResult<std::string> row_get_string(const SqlRow& row, int index);
CoreResult<std::optional<std::string>> row_get_opt_string(const SqlRow& row, int index);
CoreResult<base::Bytes> row_get_bytes(const SqlRow& row, int index);
// An INTEGER that is true when it is not 0.
CoreResult<bool> row_get_flag(const SqlRow& row, int index);

// Steps a prepared, bound statement once and resets it: the number of rows changed, or a
// failure when it yields a row ("Execute returned results - did you mean to call query?").
CoreResult<int64_t> sql_step_done(sqlite3* db, sqlite3_stmt* statement);

// Prepared statements kept by their SQL text, so that a statement the store runs for
// every message is parsed once per connection. Not thread-safe: it lives under the store
// lock. It must be emptied before its connection is closed.
class StatementCache {
 public:
  StatementCache() = default;
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;
  ~StatementCache() { clear(); }

  // An idle statement for `sql`, taken out of the cache (a nested use of the same text
  // prepares its own), or null.
  sqlite3_stmt* take(std::string_view sql);
  // Resets the statement, drops its bindings and keeps it, or finalises it when the cache
  // is full or already holds one for `sql`.
  void give_back(std::string_view sql, sqlite3_stmt* statement);
  void clear();
  size_t size() const { return idle_.size(); }

  // Dynamic SQL texts must not grow the cache without bound.
  static constexpr size_t kCapacity = 96;

 private:
  std::map<std::string, sqlite3_stmt*, std::less<>> idle_;
};

// The connection while the store lock is held; the lock goes with this object.
class SqlConnection {
 public:
  SqlConnection(std::unique_lock<std::recursive_mutex> lock, sqlite3* db,
                StatementCache* cache = nullptr)
      : lock_(std::move(lock)), db_(db), cache_(cache) {}

  // One statement that returns no rows; the number of rows it changed.
  CoreResult<int64_t> sql_execute(std::string_view sql, SqlParams params = {});
  // One or more statements, nothing bound; rows are ignored; the first failure stops it.
  CoreResult<void> batch(std::string_view sql);
  // Steps through the rows, handing each to on_row until it answers false. The answer is
  // whether any row came back.
  CoreResult<bool> query(std::string_view sql, SqlParams params,
                         const std::function<CoreResult<bool>(const SqlRow&)>& on_row);

  // The first row read by `reader`, or nothing when no row comes back.
  template <typename T>
  CoreResult<std::optional<T>> query_row(std::string_view sql, SqlParams params,
                                         CoreResult<T> (*reader)(const SqlRow&)) {
    std::optional<T> out;
    auto r = query(sql, params, [&](const SqlRow& row) -> CoreResult<bool> {
      auto v = reader(row);
      if (!v) return std::unexpected(std::move(v.error()));
      out = std::move(*v);
      return false;
    });
    if (!r) return std::unexpected(std::move(r.error()));
    return out;
  }
  // Every row read by `reader`; the first failure discards what was read.
  template <typename T>
  CoreResult<std::vector<T>> query_rows(std::string_view sql, SqlParams params,
                                        CoreResult<T> (*reader)(const SqlRow&)) {
    std::vector<T> out;
    auto r = query(sql, params, [&](const SqlRow& row) -> CoreResult<bool> {
      auto v = reader(row);
      if (!v) return std::unexpected(std::move(v.error()));
      out.push_back(std::move(*v));
      return true;
    });
    if (!r) return std::unexpected(std::move(r.error()));
    return out;
  }

  // "BEGIN DEFERRED" and "COMMIT".
  CoreResult<void> begin_transaction();
  CoreResult<void> commit();
  // Ends a transaction that did not commit: "ROLLBACK" unless the connection is in
  // autocommit mode; a failure of it is ignored.
  void rollback_transaction();

  sqlite3* handle() const { return db_; }

 private:
  std::unique_lock<std::recursive_mutex> lock_;
  sqlite3* db_;
  StatementCache* cache_;
};

}  // namespace mavo::core
