#include "mavo/core/store/sql.h"

#include <sqlcipher/sqlite3.h>

#include <algorithm>

#include "event/utf8.h"

namespace mavo::core {
namespace {

std::unexpected<CoreError> storage(std::string text) {
  return std::unexpected(CoreError(CoreError::Storage, std::move(text)));
}
std::unexpected<CoreError> sqlite_failure(sqlite3* db) { return storage(sqlite3_errmsg(db)); }

// A prepared statement, finalised on every path, or handed back to the cache it came from.
class Statement {
 public:
  Statement() = default;
  explicit Statement(StatementCache* cache) : cache_(cache) {}
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() {
    if (cache_ && st_) cache_->give_back(sql_, st_);
    else sqlite3_finalize(st_);
  }

  // Prepares the first statement of `sql`; `tail` receives what follows it.
  CoreResult<void> prepare(sqlite3* db, std::string_view sql, std::string_view* tail = nullptr) {
    if (cache_ && !tail) {
      sql_ = sql;
      if ((st_ = cache_->take(sql))) return {};
    }
    const char* end = nullptr;
    // Kept statements say so, which lets SQLite plan them for reuse.
    unsigned flags = cache_ && !tail ? SQLITE_PREPARE_PERSISTENT : 0;
    if (sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), flags, &st_, &end) != SQLITE_OK)
      return sqlite_failure(db);
    if (tail) *tail = sql.substr(static_cast<size_t>(end - sql.data()));
    // A text of several statements runs only its first here; it is not kept.
    else if (cache_ && end != sql.data() + sql.size()) cache_ = nullptr;
    return {};
  }
  sqlite3_stmt* get() const { return st_; }

 private:
  StatementCache* cache_ = nullptr;
  std::string_view sql_;
  sqlite3_stmt* st_ = nullptr;
};

CoreResult<void> bind_all(sqlite3* db, sqlite3_stmt* st, SqlParams params) {
  size_t needed = static_cast<size_t>(sqlite3_bind_parameter_count(st));
  if (params.size() != needed) {
    return storage("Wrong number of parameters passed to query. Got " +
                   std::to_string(std::min(params.size(), needed + 1)) + ", needed " +
                   std::to_string(needed));
  }
  for (size_t i = 0; i < params.size(); ++i) {
    int at = static_cast<int>(i) + 1;
    int rc = std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::monostate>) {
            return sqlite3_bind_null(st, at);
          } else if constexpr (std::is_same_v<T, int64_t>) {
            return sqlite3_bind_int64(st, at, v);
          } else if constexpr (std::is_same_v<T, std::string_view>) {
            return sqlite3_bind_text64(st, at, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
          } else if (v.empty()) {
            return sqlite3_bind_zeroblob(st, at, 0);
          } else {
            return sqlite3_bind_blob64(st, at, v.data(), v.size(), SQLITE_TRANSIENT);
          }
        },
        params[i]);
    if (rc != SQLITE_OK) return sqlite_failure(db);
  }
  return {};
}

CoreResult<void> prepare_bound(sqlite3* db, Statement& st, std::string_view sql, SqlParams params) {
  if (auto r = st.prepare(db, sql); !r) return r;
  if (!st.get()) return storage("empty statement");
  return bind_all(db, st.get(), params);
}

const char* class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

// The storage class of a column, after checking the index.
CoreResult<int> column_type(const SqlRow& row, int index) {
  if (index < 0 || index >= sqlite3_column_count(row.statement()))
    return storage("Invalid column index: " + std::to_string(index));
  return sqlite3_column_type(row.statement(), index);
}

std::unexpected<CoreError> wrong_type(const SqlRow& row, int index, int type) {
  const char* name = sqlite3_column_name(row.statement(), index);
  return storage(std::string("Invalid column type ") + class_name(type) + " at index: " +
                 std::to_string(index) + ", name: " + (name ? name : ""));
}

CoreResult<std::string> text_at(const SqlRow& row, int index) {
  const auto* p = sqlite3_column_text(row.statement(), index);
  auto n = static_cast<size_t>(sqlite3_column_bytes(row.statement(), index));
  std::string text(p ? reinterpret_cast<const char*>(p) : "", p ? n : 0);
  if (auto bad = utf8_error_at(text)) {
    return storage("Conversion error from type Text at index: " + std::to_string(index) +
                   ", invalid utf-8 sequence from index " + std::to_string(*bad));
  }
  return text;
}

}  // namespace

sqlite3_stmt* StatementCache::take(std::string_view sql) {
  auto it = idle_.find(sql);
  if (it == idle_.end()) return nullptr;
  sqlite3_stmt* st = it->second;
  idle_.erase(it);
  return st;
}

void StatementCache::give_back(std::string_view sql, sqlite3_stmt* statement) {
  // A statement left stepping would hold its read transaction open.
  sqlite3_reset(statement);
  sqlite3_clear_bindings(statement);
  if (idle_.size() >= kCapacity || !idle_.try_emplace(std::string(sql), statement).second)
    sqlite3_finalize(statement);
}

void StatementCache::clear() {
  for (auto& [sql, st] : idle_) sqlite3_finalize(st);
  idle_.clear();
}

CoreResult<int64_t> row_get_i64(const SqlRow& row, int index) {
  auto type = column_type(row, index);
  if (!type) return std::unexpected(type.error());
  if (*type != SQLITE_INTEGER) return wrong_type(row, index, *type);
  return sqlite3_column_int64(row.statement(), index);
}

CoreResult<std::optional<int64_t>> row_get_opt_i64(const SqlRow& row, int index) {
  auto type = column_type(row, index);
  if (!type) return std::unexpected(type.error());
  if (*type == SQLITE_NULL) return std::optional<int64_t>{};
  if (*type != SQLITE_INTEGER) return wrong_type(row, index, *type);
  return sqlite3_column_int64(row.statement(), index);
}

CoreResult<bool> row_get_flag(const SqlRow& row, int index) {
  auto v = row_get_i64(row, index);
  if (!v) return std::unexpected(v.error());
  return *v != 0;
}

CoreResult<std::string> row_get_string(const SqlRow& row, int index) {
  auto type = column_type(row, index);
  if (!type) return std::unexpected(type.error());
  if (*type != SQLITE_TEXT) return wrong_type(row, index, *type);
  return text_at(row, index);
}

CoreResult<std::optional<std::string>> row_get_opt_string(const SqlRow& row, int index) {
  auto type = column_type(row, index);
  if (!type) return std::unexpected(type.error());
  if (*type == SQLITE_NULL) return std::optional<std::string>{};
  if (*type != SQLITE_TEXT) return wrong_type(row, index, *type);
  return text_at(row, index);
}

CoreResult<base::Bytes> row_get_bytes(const SqlRow& row, int index) {
  auto type = column_type(row, index);
  if (!type) return std::unexpected(type.error());
  if (*type != SQLITE_BLOB) return wrong_type(row, index, *type);
  const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(row.statement(), index));
  auto n = static_cast<size_t>(sqlite3_column_bytes(row.statement(), index));
  return p ? base::Bytes(p, p + n) : base::Bytes{};
}

CoreResult<int64_t> sql_step_done(sqlite3* db, sqlite3_stmt* statement) {
  int rc = sqlite3_step(statement);
  CoreResult<int64_t> out = sqlite3_changes64(db);
  if (rc == SQLITE_ROW) out = storage("Execute returned results - did you mean to call query?");
  else if (rc != SQLITE_DONE) out = sqlite_failure(db);
  sqlite3_reset(statement);
  return out;
}

CoreResult<int64_t> SqlConnection::sql_execute(std::string_view sql, SqlParams params) {
  Statement st(cache_);
  if (auto r = prepare_bound(db_, st, sql, params); !r) return std::unexpected(r.error());
  return sql_step_done(db_, st.get());
}

CoreResult<void> SqlConnection::batch(std::string_view sql) {
  while (!sql.empty()) {
    Statement st;
    std::string_view tail;
    if (auto r = st.prepare(db_, sql, &tail); !r) return r;
    sql = tail;
    if (!st.get()) continue;  // white space or a comment
    int rc = sqlite3_step(st.get());
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) return sqlite_failure(db_);
  }
  return {};
}

CoreResult<bool> SqlConnection::query(std::string_view sql, SqlParams params,
                                      const std::function<CoreResult<bool>(const SqlRow&)>& on_row) {
  Statement st(cache_);
  if (auto r = prepare_bound(db_, st, sql, params); !r) return std::unexpected(r.error());
  bool any = false;
  for (;;) {
    int rc = sqlite3_step(st.get());
    if (rc == SQLITE_DONE) return any;
    if (rc != SQLITE_ROW) return sqlite_failure(db_);
    any = true;
    auto more = on_row(SqlRow(st.get()));
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return any;
  }
}

CoreResult<void> SqlConnection::begin_transaction() {
  if (auto r = sql_execute("BEGIN DEFERRED"); !r) return std::unexpected(r.error());
  return {};
}

CoreResult<void> SqlConnection::commit() {
  if (auto r = sql_execute("COMMIT"); !r) return std::unexpected(r.error());
  return {};
}

void SqlConnection::rollback_transaction() {
  if (sqlite3_get_autocommit(db_)) return;
  (void)sql_execute("ROLLBACK");
}

}  // namespace mavo::core
