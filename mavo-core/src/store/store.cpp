#include "mavo/core/store/store.h"

#include <sqlcipher/sqlite3.h>

#include <array>

#include "event/utf8.h"
#include "store/columns.h"
#include "store/rank.h"
#include "store/schema.h"

namespace mavo::core {
namespace {

constexpr std::string_view kPageCache = "PRAGMA cache_size=-65536;";  // KiB: 64 MiB

std::unexpected<CoreError> storage(std::string text) {
  return std::unexpected(CoreError(CoreError::Storage, std::move(text)));
}

// Steps 1 to 6 of the opening on a raw handle: path checks, open mode, busy time-out, key,
// auto-vacuum and the tables.
CoreResult<sqlite3*> open_connection(std::string_view path, std::optional<std::string_view> key) {
  if (utf8_error_at(path)) return storage("Invalid path: " + utf8_lossy(path));
  if (auto nul = path.find('\0'); nul != std::string_view::npos)
    return storage("nul byte found in provided data at position: " + std::to_string(nul));
  if (sqlite3_threadsafe() == 0)
    return storage("SQLite was compiled or configured for single-threaded use only");

  sqlite3* db = nullptr;
  std::string p(path);
  // The store lock serialises every use, so SQLite's own mutex is off.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(p.c_str(), &db, flags, nullptr);
  auto fail_closed = [&](std::string text) {
    sqlite3_close(db);
    return storage(std::move(text));
  };
  if (rc != SQLITE_OK) return fail_closed(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
  sqlite3_extended_result_codes(db, 1);
  if (sqlite3_busy_timeout(db, 5000) != SQLITE_OK) return fail_closed(sqlite3_errmsg(db));

  // The key in passphrase form through SQLCipher's key call, which is what the key pragma
  // does, without writing the secret into SQL text. SQLCipher checks it at the first read.
  SqlConnection c(std::unique_lock<std::recursive_mutex>(), db);
  if (key && key->empty()) {
    // The pragma refuses an empty key; let it say so in its own words.
    auto r = c.batch("PRAGMA key=''");
    return fail_closed(r ? "empty key" : r.error().detail());
  }
  if (key && sqlite3_key(db, key->data(), static_cast<int>(key->size())) != SQLITE_OK)
    return fail_closed(sqlite3_errmsg(db));

  (void)c.batch("PRAGMA auto_vacuum=FULL;");
  if (auto r = c.batch(kSchema); !r) return fail_closed(r.error().detail());
  // A commit then writes only the changed pages once, into the log, instead of creating,
  // syncing and deleting a rollback journal. A file that cannot switch (another process
  // has it open) keeps working in the journal mode it has.
  (void)c.batch("PRAGMA journal_mode=WAL;");
  // Every page read from the file is decrypted and checked again, so reads stay fast only
  // while the pages a search or a chat's newest page touch stay in SQLite's own cache
  // (memory mapping is off under encryption). Pages are taken as used, up to this much.
  (void)c.batch(kPageCache);
  return db;
}

bool is_duplicate_column(const CoreError& e) {
  return e.detail().starts_with("duplicate column name");
}

}  // namespace

CoreResult<std::unique_ptr<Store>> Store::open(std::string_view path, std::string_view key) {
  return open_with(path, key);
}

CoreResult<std::unique_ptr<Store>> Store::open_without_key(std::string_view path) {
  return open_with(path, std::nullopt);
}

CoreResult<std::unique_ptr<Store>> Store::open_with(std::string_view path,
                                                    std::optional<std::string_view> key) {
  auto db = open_connection(path, key);
  if (!db) return std::unexpected(std::move(db.error()));
  std::unique_ptr<Store> store(new Store(*db));

  for (std::string_view m : kMigrations) {
    if (auto r = store->run_migration(m); !r) return std::unexpected(std::move(r.error()));
  }
  if (!register_search_rank(store->db_)) return storage("the full-text search module is missing");
  // An index built before the prefix tables is dropped and built again with them.
  auto flag = store->kv_get(kIndexFlag);
  if (!flag) return std::unexpected(std::move(flag.error()));
  if (!*flag) {
    if (auto r = store->connection().batch("DROP TABLE IF EXISTS messages_fts;"); !r)
      return std::unexpected(std::move(r.error()));
  }
  if (auto r = store->connection().batch(kFullTextIndex); !r)
    return std::unexpected(std::move(r.error()));

  if (!*flag) {
    if (auto r = store->connection().sql_execute(
            "INSERT INTO messages_fts(messages_fts) VALUES('rebuild')");
        !r)
      return std::unexpected(std::move(r.error()));
    if (auto r = store->kv_set(kIndexFlag, base::as_bytes("1")); !r)
      return std::unexpected(std::move(r.error()));
  }
  return store;
}

Store::~Store() {
  std::lock_guard lock(mu_);
  statements_.clear();
  sqlite3_close(db_);
}

SqlConnection Store::connection() { return SqlConnection(std::unique_lock(mu_), db_, &statements_); }

CoreResult<void> Store::transaction(const std::function<CoreResult<void>()>& body) {
  auto c = connection();
  if (!sqlite3_get_autocommit(c.handle())) {
    // Inside another transaction: a savepoint, so that a failure undoes only this part.
    if (auto r = c.sql_execute("SAVEPOINT nested"); !r) return std::unexpected(r.error());
    auto r = body();
    if (!r) (void)c.sql_execute("ROLLBACK TO nested");
    (void)c.sql_execute("RELEASE nested");
    return r;
  }
  if (auto r = c.begin_transaction(); !r) return r;
  auto r = body();
  if (r) r = c.commit();
  if (!r) c.rollback_transaction();
  return r;
}

CoreResult<void> Store::unsynced_transaction(const std::function<CoreResult<void>()>& body) {
  auto c = connection();
  if (auto r = c.sql_execute("PRAGMA synchronous=NORMAL"); !r) return std::unexpected(r.error());
  CoreResult<void> out = c.begin_transaction();
  if (out) {
    out = body();
    // A failing statement may have ended the transaction itself (a full disk does).
    if (!sqlite3_get_autocommit(db_)) {
      if (auto r = c.commit(); !r && out) out = std::move(r);
    }
    c.rollback_transaction();  // only when the commit failed
  }
  // Back to syncing every commit, whatever happened above.
  (void)c.sql_execute("PRAGMA synchronous=FULL");
  return out;
}

// A column that already exists is the normal case on every opening but the first. Any other
// failure fails the opening, so a store never opens with columns missing.
CoreResult<void> Store::run_migration(std::string_view statement) {
  auto r = connection().sql_execute(statement);
  if (!r && !is_duplicate_column(r.error())) return std::unexpected(std::move(r.error()));
  return {};
}

CoreResult<void> Store::exec(std::string_view sql, std::initializer_list<SqlValue> params) {
  auto r = connection().sql_execute(sql, params);
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

// ---- Key-value entries ----

CoreResult<std::optional<base::Bytes>> Store::kv_get(std::string_view key) {
  const std::array<SqlValue, 1> p{key};
  return connection().query_row("SELECT value FROM kv WHERE key = ?1", p, col0_bytes);
}

CoreResult<void> Store::kv_set(std::string_view key, base::BytesView value) {
  return exec(
      "INSERT INTO kv (key, value) VALUES (?1, ?2)\n"
      "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
      {key, value});
}

CoreResult<std::vector<KvEntry>> Store::kv_scan_prefix(std::string_view prefix) {
  // Backslashes first, so the escapes added for % and _ are not doubled.
  std::string pattern;
  for (char ch : prefix) {
    if (ch == '\\' || ch == '%' || ch == '_') pattern += '\\';
    pattern += ch;
  }
  pattern += '%';
  const std::array<SqlValue, 1> p{std::string_view(pattern)};
  return connection().query_rows(
      "SELECT key, value FROM kv WHERE key LIKE ?1 ESCAPE '\\' ORDER BY key", p, read_kv_entry);
}

// ---- Member lists ----

std::vector<std::string> member_identities(std::span<const base::Bytes> identities) {
  std::vector<std::string> out;
  for (const auto& id : identities) {
    std::string text = base::to_string(id);
    if (!utf8_error_at(text)) out.push_back(std::move(text));
  }
  return out;
}

std::string mailbox_name(std::string_view chat_id, std::string_view identity) {
  std::string out(chat_id);
  out += "::";
  out += identity;
  return out;
}

}  // namespace mavo::core
