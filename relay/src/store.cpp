#include "mavo/relay/store.h"

#include <sqlite3.h>

#include <array>

namespace mavo::relay {

namespace {

constexpr const char* kSchema = R"sql(
  PRAGMA journal_mode = WAL;
  PRAGMA synchronous = NORMAL;
  CREATE TABLE IF NOT EXISTS blobs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    mailbox TEXT NOT NULL,
    data BLOB NOT NULL);
  CREATE INDEX IF NOT EXISTS blobs_by_mailbox ON blobs (mailbox, id);
  CREATE TABLE IF NOT EXISTS key_packages (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    identity TEXT NOT NULL,
    data BLOB NOT NULL);
  CREATE INDEX IF NOT EXISTS key_packages_by_identity ON key_packages (identity, id);
  CREATE TABLE IF NOT EXISTS seen_signatures (
    sig BLOB PRIMARY KEY,
    stale_after INTEGER NOT NULL) WITHOUT ROWID;
  CREATE INDEX IF NOT EXISTS seen_signatures_by_age ON seen_signatures (stale_after);
  CREATE TABLE IF NOT EXISTS drafts (
    account TEXT NOT NULL,
    chat_id TEXT NOT NULL,
    blob BLOB NOT NULL,
    ts INTEGER NOT NULL,
    PRIMARY KEY (account, chat_id)) WITHOUT ROWID;
)sql";

// Forgetting stale signatures costs a scan of the old ones; do it now and then.
constexpr unsigned kPruneEvery = 256;

struct Statement {
  sqlite3_stmt* s = nullptr;
  ~Statement() { sqlite3_finalize(s); }
};

// Resets on leaving the scope, so a statement never stays half-stepped.
struct Use {
  sqlite3_stmt* s;
  explicit Use(Statement& st) : s(st.s) {}
  ~Use() {
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
  }
  void text(int i, std::string_view v) {
    sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  }
  void blob(int i, base::BytesView v) {
    // A zero-length blob still binds as a blob, not as NULL.
    sqlite3_bind_blob(s, i, v.empty() ? "" : static_cast<const void*>(v.data()),
                      static_cast<int>(v.size()), SQLITE_TRANSIENT);
  }
  void integer(int i, int64_t v) { sqlite3_bind_int64(s, i, v); }
  base::Bytes column_blob(int i) {
    auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(s, i));
    auto n = static_cast<size_t>(sqlite3_column_bytes(s, i));
    return p ? base::Bytes(p, p + n) : base::Bytes{};
  }
};

}  // namespace

struct Store::Statements {
  Statement insert_blob, next_blob, delete_blob, count_blobs, peek_blobs, ack_blobs;
  Statement insert_kp, next_kp, delete_kp, count_kp, trim_kp;
  Statement insert_sig, prune_sigs;
  Statement put_draft, count_drafts, has_draft, list_drafts;
};

std::expected<std::unique_ptr<Store>, RelayError> Store::open(const std::filesystem::path& file) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(file.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    return std::unexpected(RelayError{"cannot open " + file.string() + ": " + msg});
  }
  std::unique_ptr<Store> store(new Store(db));
  sqlite3_busy_timeout(db, 5000);
  if (sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return std::unexpected(store->fail("schema"));
  }
  if (auto r = store->prepare_all(); !r) return std::unexpected(r.error());
  return store;
}

Store::Store(sqlite3* db) : db_(db) {}

Store::~Store() {
  st_.reset();
  sqlite3_close(db_);
}

RelayError Store::fail(std::string_view what) const {
  return RelayError{"storage: " + std::string(what) + ": " + sqlite3_errmsg(db_)};
}

std::expected<void, RelayError> Store::prepare_all() {
  st_ = std::make_unique<Statements>();
  const std::array<std::pair<Statement*, const char*>, 17> all{{
      {&st_->peek_blobs, "SELECT id, data FROM blobs WHERE mailbox = ?1 AND id > ?2 ORDER BY id LIMIT ?3"},
      {&st_->ack_blobs, "DELETE FROM blobs WHERE mailbox = ?1 AND id <= ?2"},
      {&st_->insert_blob, "INSERT INTO blobs (mailbox, data) VALUES (?1, ?2)"},
      {&st_->next_blob,
       "SELECT id, data FROM blobs WHERE mailbox = ?1 AND id > ?2 ORDER BY id LIMIT 1"},
      {&st_->delete_blob, "DELETE FROM blobs WHERE id = ?1"},
      {&st_->count_blobs, "SELECT count(*) FROM blobs WHERE mailbox = ?1"},
      {&st_->insert_kp, "INSERT INTO key_packages (identity, data) VALUES (?1, ?2)"},
      {&st_->next_kp,
       "SELECT id, data FROM key_packages WHERE identity = ?1 AND id > ?2 ORDER BY id LIMIT 1"},
      {&st_->delete_kp, "DELETE FROM key_packages WHERE id = ?1"},
      {&st_->count_kp, "SELECT count(*) FROM key_packages WHERE identity = ?1"},
      {&st_->trim_kp,
       "DELETE FROM key_packages WHERE identity = ?1 AND id NOT IN "
       "(SELECT id FROM key_packages WHERE identity = ?1 ORDER BY id DESC LIMIT ?2)"},
      {&st_->insert_sig, "INSERT OR IGNORE INTO seen_signatures (sig, stale_after) VALUES (?1, ?2)"},
      {&st_->prune_sigs, "DELETE FROM seen_signatures WHERE stale_after < ?1"},
      {&st_->put_draft,
       "INSERT INTO drafts (account, chat_id, blob, ts) VALUES (?1, ?2, ?3, ?4) "
       "ON CONFLICT(account, chat_id) DO UPDATE SET blob = excluded.blob, ts = excluded.ts "
       "WHERE excluded.ts >= drafts.ts"},
      {&st_->count_drafts, "SELECT count(*) FROM drafts WHERE account = ?1"},
      {&st_->has_draft, "SELECT 1 FROM drafts WHERE account = ?1 AND chat_id = ?2"},
      {&st_->list_drafts, "SELECT chat_id, blob, ts FROM drafts WHERE account = ?1 ORDER BY chat_id"},
  }};
  for (auto [st, sql] : all) {
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &st->s, nullptr) != SQLITE_OK) {
      return std::unexpected(fail("prepare"));
    }
  }
  return {};
}

std::expected<Put, RelayError> Store::enqueue(std::string_view mailbox, base::BytesView blob) {
  auto it = counts_.find(mailbox);
  if (it == counts_.end()) {
    Use q(st_->count_blobs);
    q.text(1, mailbox);
    if (sqlite3_step(q.s) != SQLITE_ROW) return std::unexpected(fail("count"));
    it = counts_.emplace(std::string(mailbox), static_cast<size_t>(sqlite3_column_int64(q.s, 0))).first;
  }
  if (it->second >= kMaxMailboxBlobs) return Put::Full;
  Use q(st_->insert_blob);
  q.text(1, mailbox);
  q.blob(2, blob);
  if (sqlite3_step(q.s) != SQLITE_DONE) {
    auto error = fail("enqueue");
    if (it->second == 0) counts_.erase(it);
    return std::unexpected(error);
  }
  ++it->second;
  return Put::Stored;
}

std::expected<std::optional<Taken>, RelayError> Store::take(Shelf shelf, std::string_view key) {
  // A row that went out but could not be deleted blocks its mailbox: handing out
  // the next one would serve it again after a restart, out of order.
  if (auto r = retry_stuck(shelf, key); !r) return std::unexpected(r.error());
  Statement& next = shelf == Shelf::Blobs ? st_->next_blob : st_->next_kp;
  int64_t after = 0;
  for (;;) {
    Use q(next);
    q.text(1, key);
    q.integer(2, after);
    int rc = sqlite3_step(q.s);
    if (rc == SQLITE_DONE) return std::nullopt;
    if (rc != SQLITE_ROW) return std::unexpected(fail("take"));
    int64_t id = sqlite3_column_int64(q.s, 0);
    if (out_.contains({shelf, id})) {
      after = id;  // on its way to another reader
      continue;
    }
    out_.insert({shelf, id});
    return Taken{shelf, id, std::string(key), q.column_blob(1)};
  }
}

std::expected<std::optional<Taken>, RelayError> Store::take_blob(std::string_view mailbox) {
  return take(Shelf::Blobs, mailbox);
}

std::expected<std::optional<Taken>, RelayError> Store::take_key_package(std::string_view identity) {
  return take(Shelf::KeyPackages, identity);
}

std::expected<std::vector<Taken>, RelayError> Store::peek_blobs(std::string_view mailbox, int64_t after,
                                                                size_t max, size_t max_bytes) {
  if (auto r = retry_stuck(Shelf::Blobs, mailbox); !r) return std::unexpected(r.error());
  std::vector<Taken> out;
  size_t bytes = 0;
  // Rows that a plain dequeue holds are skipped, so ask for a few more than wanted.
  Use q(st_->peek_blobs);
  q.text(1, mailbox);
  q.integer(2, after);
  q.integer(3, static_cast<int64_t>(max + out_.size()));
  while (out.size() < max) {
    int rc = sqlite3_step(q.s);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return std::unexpected(fail("peek"));
    int64_t id = sqlite3_column_int64(q.s, 0);
    if (out_.contains({Shelf::Blobs, id})) continue;
    size_t n = static_cast<size_t>(sqlite3_column_bytes(q.s, 1)) + core::kBatchEntryOverhead;
    if (!out.empty() && bytes + n > max_bytes) break;
    bytes += n;
    out.push_back(Taken{Shelf::Blobs, id, std::string(mailbox), q.column_blob(1)});
  }
  return out;
}

std::expected<void, RelayError> Store::acknowledge(std::string_view mailbox, int64_t through) {
  if (through <= 0) return {};
  Use q(st_->ack_blobs);
  q.text(1, mailbox);
  q.integer(2, through);
  if (sqlite3_step(q.s) != SQLITE_DONE) return std::unexpected(fail("acknowledge"));
  forget_blobs(mailbox, static_cast<size_t>(sqlite3_changes(db_)));
  return {};
}

void Store::forget_blobs(std::string_view mailbox, size_t n) {
  if (n == 0) return;
  auto it = counts_.find(mailbox);
  if (it == counts_.end()) return;
  // An empty mailbox leaves nothing behind.
  if (it->second <= n) {
    counts_.erase(it);
  } else {
    it->second -= n;
  }
}

std::expected<void, RelayError> Store::delete_row(Shelf shelf, int64_t id, std::string_view key) {
  bool blob = shelf == Shelf::Blobs;
  Use q(blob ? st_->delete_blob : st_->delete_kp);
  q.integer(1, id);
  if (sqlite3_step(q.s) != SQLITE_DONE) return std::unexpected(fail("delete"));
  out_.erase({shelf, id});
  if (blob) forget_blobs(key, static_cast<size_t>(sqlite3_changes(db_)));
  return {};
}

std::expected<void, RelayError> Store::remove(const Taken& taken) {
  auto done = delete_row(taken.shelf, taken.id, taken.key);
  // Still marked as out, so it is not offered again; the next take retries the delete.
  if (!done) stuck_[{taken.shelf, taken.key}].push_back(taken.id);
  return done;
}

std::expected<void, RelayError> Store::retry_stuck(Shelf shelf, std::string_view key) {
  if (stuck_.empty()) return {};
  auto it = stuck_.find({shelf, std::string(key)});
  if (it == stuck_.end()) return {};
  auto& ids = it->second;
  while (!ids.empty()) {
    if (auto r = delete_row(shelf, ids.back(), key); !r) return r;
    ids.pop_back();
  }
  stuck_.erase(it);
  return {};
}

std::expected<bool, RelayError> Store::remember_signature(base::BytesView sig, int64_t stale_after,
                                                          int64_t now) {
  if (++since_prune_ >= kPruneEvery) {
    since_prune_ = 0;
    Use prune(st_->prune_sigs);
    prune.integer(1, now);
    if (sqlite3_step(prune.s) != SQLITE_DONE) return std::unexpected(fail("prune"));
  }
  Use q(st_->insert_sig);
  q.blob(1, sig);
  q.integer(2, stale_after);
  if (sqlite3_step(q.s) != SQLITE_DONE) return std::unexpected(fail("remember"));
  return sqlite3_changes(db_) > 0;
}

void Store::release(const Taken& taken) { out_.erase({taken.shelf, taken.id}); }

std::expected<void, RelayError> Store::publish_key_package(std::string_view identity,
                                                           base::BytesView kp) {
  {
    Use q(st_->insert_kp);
    q.text(1, identity);
    q.blob(2, kp);
    if (sqlite3_step(q.s) != SQLITE_DONE) return std::unexpected(fail("publish"));
  }
  Use trim(st_->trim_kp);
  trim.text(1, identity);
  trim.integer(2, static_cast<int64_t>(kMaxKeyPackages));
  if (sqlite3_step(trim.s) != SQLITE_DONE) return std::unexpected(fail("trim"));
  return {};
}

std::expected<uint64_t, RelayError> Store::key_package_count(std::string_view identity) {
  Use q(st_->count_kp);
  q.text(1, identity);
  if (sqlite3_step(q.s) != SQLITE_ROW) return std::unexpected(fail("count"));
  return static_cast<uint64_t>(sqlite3_column_int64(q.s, 0));
}

std::expected<Put, RelayError> Store::put_draft(std::string_view account, std::string_view chat_id,
                                                base::BytesView blob, int64_t ts) {
  {
    Use known(st_->has_draft);
    known.text(1, account);
    known.text(2, chat_id);
    int rc = sqlite3_step(known.s);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return std::unexpected(fail("draft"));
    if (rc == SQLITE_DONE) {
      Use count(st_->count_drafts);
      count.text(1, account);
      if (sqlite3_step(count.s) != SQLITE_ROW) return std::unexpected(fail("count"));
      if (static_cast<size_t>(sqlite3_column_int64(count.s, 0)) >= kMaxDraftsPerAccount) return Put::Full;
    }
  }
  Use q(st_->put_draft);
  q.text(1, account);
  q.text(2, chat_id);
  q.blob(3, blob);
  q.integer(4, ts);
  if (sqlite3_step(q.s) != SQLITE_DONE) return std::unexpected(fail("draft"));
  return Put::Stored;
}

std::expected<std::vector<StoredDraft>, RelayError> Store::drafts(std::string_view account) {
  std::vector<StoredDraft> out;
  Use q(st_->list_drafts);
  q.text(1, account);
  for (;;) {
    int rc = sqlite3_step(q.s);
    if (rc == SQLITE_DONE) return out;
    if (rc != SQLITE_ROW) return std::unexpected(fail("drafts"));
    const auto* chat = reinterpret_cast<const char*>(sqlite3_column_text(q.s, 0));
    std::string chat_id = chat ? std::string(chat, static_cast<size_t>(sqlite3_column_bytes(q.s, 0))) : "";
    out.push_back({std::move(chat_id), q.column_blob(1), sqlite3_column_int64(q.s, 2)});
  }
}

std::string Store::engine_version() {
  std::string v = sqlite3_libversion();
  if (sqlite3_compileoption_used("SQLITE_HAS_CODEC")) v += " (with codec)";
  return v;
}

}  // namespace mavo::relay
