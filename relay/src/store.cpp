/*
 * Keeps the relay's queued blobs, key packages, drafts, seen signatures and franks in one SQLite
 * database, reached through statements prepared once at opening. A reader either takes one row,
 * which is marked as out in memory until it is removed or released, or peeks at a batch and later
 * acknowledges it by id. Mailbox numbers and row counts are cached beside the tables, so the code
 * changes them only after the matching write has succeeded, or undoes them on rollback. Opening
 * must create tables, migrate, add indexes and prepare statements in that order.
 */
#include "mavo/relay/store.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <charconv>

#include "base/encoding.h"
#include "base/secure.h"
#include "wal_checkpointer.h"

namespace mavo::relay {

namespace {

// Run at each opening, so every statement in it can be repeated. A negative cache_size counts KiB:
// -65536 is 64 MiB. An existing blobs table is left as it is by IF NOT EXISTS, even in its older
// shape; migrate_mailbox_names() reshapes it afterwards. A blobs row with a NULL body carries its
// own bytes in data; otherwise body is the id of a shared_bodies row.
constexpr const char* kSchema = R"sql(
  PRAGMA journal_mode = WAL;
  PRAGMA synchronous = NORMAL;
  PRAGMA cache_size = -65536;
  CREATE TABLE IF NOT EXISTS mailboxes (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL UNIQUE);
  CREATE TABLE IF NOT EXISTS blobs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    box INTEGER NOT NULL,
    data BLOB NOT NULL,
    body INTEGER);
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
  CREATE TABLE IF NOT EXISTS franks (
    commit_hash BLOB PRIMARY KEY,
    sender TEXT NOT NULL,
    chat TEXT NOT NULL,
    mailbox TEXT NOT NULL,
    payload_hash BLOB NOT NULL,
    ts INTEGER NOT NULL,
    kept INTEGER NOT NULL) WITHOUT ROWID;
  CREATE INDEX IF NOT EXISTS franks_by_message ON franks (payload_hash, sender, ts, chat);
  CREATE INDEX IF NOT EXISTS franks_by_age ON franks (kept);
  CREATE TABLE IF NOT EXISTS meta (
    key TEXT PRIMARY KEY,
    value INTEGER NOT NULL) WITHOUT ROWID;
  CREATE TABLE IF NOT EXISTS shared_bodies (
    id INTEGER PRIMARY KEY,
    data BLOB NOT NULL);
)sql";

// A row names its mailbox by number: a fan-out to a thousand mailboxes then touches a few
// index pages rather than one per mailbox. One payload sent to many mailboxes is kept
// once: their rows name it and hold no bytes, and the last row to go takes it along,
// whichever way rows are deleted.
constexpr const char* kSharedBodies = R"sql(
  CREATE INDEX IF NOT EXISTS blobs_by_box ON blobs (box, id);
  CREATE INDEX IF NOT EXISTS blobs_by_body ON blobs (body) WHERE body IS NOT NULL;
  CREATE TRIGGER IF NOT EXISTS blobs_drop_body AFTER DELETE ON blobs WHEN old.body IS NOT NULL
  BEGIN
    DELETE FROM shared_bodies WHERE id = old.body AND NOT EXISTS (SELECT 1 FROM blobs WHERE body = old.body);
  END;
)sql";

// Bodies that no row names: only staged payloads are, and only while their handles live.
constexpr const char* kDropUnnamedBodies =
    "DELETE FROM shared_bodies WHERE NOT EXISTS (SELECT 1 FROM blobs WHERE body = shared_bodies.id)";

// A store whose rows named their mailboxes in full gets the numbered form, its rows'
// ids and the sequence they came from kept: an id handed out is never handed out again.
constexpr const char* kNumberMailboxes = R"sql(
  INSERT OR IGNORE INTO mailboxes (name) SELECT mailbox FROM blobs GROUP BY mailbox ORDER BY min(id);
  DROP TRIGGER IF EXISTS blobs_drop_body;
  ALTER TABLE blobs RENAME TO blobs_named;
  CREATE TABLE blobs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    box INTEGER NOT NULL,
    data BLOB NOT NULL,
    body INTEGER);
  INSERT INTO blobs (id, box, data, body)
    SELECT o.id, m.id, o.data, o.body FROM blobs_named o JOIN mailboxes m ON m.name = o.mailbox ORDER BY o.id;
  INSERT INTO sqlite_sequence (name, seq) SELECT 'blobs', 0
    WHERE NOT EXISTS (SELECT 1 FROM sqlite_sequence WHERE name = 'blobs');
  UPDATE sqlite_sequence SET seq = max(seq, coalesce((SELECT max(seq) FROM sqlite_sequence WHERE name = 'blobs_named'), 0))
    WHERE name = 'blobs';
  DROP TABLE blobs_named;
)sql";

// Past this many mailboxes, the ids handed out are forgotten and every id given so far
// counts as handed out; memory stays bounded, and no acknowledgement of a real read is
// refused.
constexpr size_t kMaxHandedOutKept = 100'000;

// Mailboxes whose number and count are held in memory at most; past it they are all
// forgotten and read again from the table as they are used.
constexpr size_t kMaxKnownMailboxes = 100'000;

// Forgetting stale signatures costs a scan of the old ones; do it now and then.
constexpr unsigned kPruneEvery = 256;

// Owns a prepared statement. Finalizing a null pointer does nothing, so one whose prepare failed
// needs no special care. It must not be copied, since both copies would finalize the same pointer.
struct Statement {
  sqlite3_stmt* s = nullptr;
  ~Statement() { sqlite3_finalize(s); }
};

// Resets on leaving the scope, so a statement never stays half-stepped.
struct Use {
  // Borrowed from the Statement, which must outlive this. Two uses of one statement must not
  // overlap: the end of the inner one would reset the outer one.
  sqlite3_stmt* s;
  explicit Use(Statement& st) : s(st.s) {}
  ~Use() {
    // A read statement left standing on a row keeps its read transaction open, and that holds back
    // WAL checkpoints. The bindings are cleared as well because blob() leaves pointers to the
    // caller's memory in them.
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
  }
  // Copied by SQLite, unlike blob(), so the text may go away before the statement is stepped.
  // Parameter numbers start at 1, column numbers at 0.
  void text(int i, std::string_view v) {
    sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  }
  // Bound in place, not copied: the bytes outlive the use, whose end clears the bindings.
  // (A Welcome of half a megabyte copied into fresh memory cost more than a millisecond.)
  void blob(int i, base::BytesView v) {
    // A zero-length blob still binds as a blob, not as NULL.
    sqlite3_bind_blob(s, i, v.empty() ? "" : static_cast<const void*>(v.data()),
                      static_cast<int>(v.size()), SQLITE_STATIC);
  }
  void integer(int i, int64_t v) { sqlite3_bind_int64(s, i, v); }
  // Copies the bytes out, since SQLite's pointer is good only until the next step or reset. SQLite
  // gives a null pointer for a zero-length blob as well as for NULL, so both come back empty.
  base::Bytes column_blob(int i) {
    auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(s, i));
    auto n = static_cast<size_t>(sqlite3_column_bytes(s, i));
    return p ? base::Bytes(p, p + n) : base::Bytes{};
  }
};

// Runs a statement that returns no rows.
bool step_done(Statement& st) {
  // The reset happens on return, so the statement is ready for its next use whether or not it
  // succeeded.
  Use q(st);
  return sqlite3_step(q.s) == SQLITE_DONE;
}

}  // namespace

// Filled by prepare_all() and finalized together when st_ is reset. A statement added here also
// needs its entry in the list there, or its pointer stays null.
struct Store::Statements {
  Statement insert_blob, next_blob, delete_blob, count_blobs, peek_blobs, ack_blobs;
  Statement insert_body, insert_shared, drop_unnamed_body, find_box, insert_box, begin, commit, rollback;
  Statement insert_kp, next_kp, delete_kp, count_kp, trim_kp;
  Statement insert_sig, prune_sigs;
  Statement put_draft, count_drafts, has_draft, list_drafts;
  Statement insert_frank, find_franks, prune_franks;
};

// Each step relies on the one before. The indexes in kSharedBodies need the box and body columns,
// which an older table gains only in the migration; the migration also drops the old table along
// with its indexes. The prepared statements name the new columns, and open_epoch() reads the id
// sequence that the migration carries over.
std::expected<std::unique_ptr<Store>, RelayError> Store::open(const std::filesystem::path& file) {
  sqlite3* db = nullptr;
  // NOMUTEX turns off SQLite's own locking of the connection, so two threads must not use this
  // handle at the same time.
  int rc = sqlite3_open_v2(file.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  // SQLite usually hands back a handle even when opening fails, to carry the error text, and it
  // has to be closed. Without memory for one it is null, and the text then comes from the result
  // code.
  if (rc != SQLITE_OK) {
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    return std::unexpected(RelayError{"cannot open " + file.string() + ": " + msg});
  }
  // From here the store owns the handle, so every early return below closes it through the
  // destructor.
  std::unique_ptr<Store> store(new Store(db));
  // Waits up to five seconds for a lock held by another connection before a statement fails as
  // busy.
  sqlite3_busy_timeout(db, 5000);
  if (sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return std::unexpected(store->fail("schema"));
  }
  if (auto r = store->migrate_mailbox_names(); !r) return std::unexpected(r.error());
  if (sqlite3_exec(db, kSharedBodies, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return std::unexpected(store->fail("schema"));
  }
  if (auto r = store->prepare_all(); !r) return std::unexpected(r.error());
  if (auto r = store->open_epoch(); !r) return std::unexpected(r.error());
  // Payloads staged before a restart: their handles went with the process.
  if (sqlite3_exec(db, kDropUnnamedBodies, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return std::unexpected(store->fail("schema"));
  }
  // The name is null or empty for a database without a file, such as one in memory, which then
  // gets no checkpointer.
  if (const char* name = sqlite3_db_filename(db, "main"); name && *name)
    store->checkpointer_ = std::make_unique<WalCheckpointer>(db, name);
  return store;
}

// Takes over the handle but prepares nothing: until open() has finished, st_ is empty and only the
// destructor and the opening steps may run.
Store::Store(sqlite3* db) : db_(db) {}

// The order matters. The hook is cleared first, so nothing hooked to this connection can run once
// the checkpointer is gone. The statements go before the close, because sqlite3_close() refuses a
// connection that still has unfinalized statements and would leave it open.
Store::~Store() {
  sqlite3_wal_hook(db_, nullptr, nullptr);
  checkpointer_.reset();
  st_.reset();
  sqlite3_close(db_);
}

// Turns a blobs table that holds mailbox names into one that holds their numbers, in a single
// transaction: an interrupted run leaves the old table whole and the next opening starts over. On
// a store already in the new form it changes nothing.
std::expected<void, RelayError> Store::migrate_mailbox_names() {
  {
    Statement probe;
    // Preparing is enough to ask whether the column exists: a statement that names an unknown
    // column does not compile. In the numbered form there is no mailbox column, so there is
    // nothing to migrate.
    if (sqlite3_prepare_v2(db_, "SELECT mailbox FROM blobs LIMIT 0", -1, &probe.s, nullptr) != SQLITE_OK) return {};
  }
  if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) return std::unexpected(fail("schema"));
  bool ok = true;
  // A store made before shared bodies lacks their column too.
  {
    Statement probe;
    // kNumberMailboxes copies body from the old table, so the column must be there first. Rows
    // that lacked it get NULL, which means that they hold their own bytes.
    if (sqlite3_prepare_v2(db_, "SELECT body FROM blobs LIMIT 0", -1, &probe.s, nullptr) != SQLITE_OK)
      ok = sqlite3_exec(db_, "ALTER TABLE blobs ADD COLUMN body INTEGER", nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  ok = ok && sqlite3_exec(db_, kNumberMailboxes, nullptr, nullptr, nullptr) == SQLITE_OK;
  if (ok && sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK) return {};
  // The error text is read before the rollback, which would replace it with its own result.
  auto error = fail("schema");
  sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  return std::unexpected(error);
}

// Reads the connection's latest error, so it has to be called before any other SQLite call on this
// handle.
RelayError Store::fail(std::string_view what) const {
  return RelayError{"storage: " + std::string(what) + ": " + sqlite3_errmsg(db_)};
}

// Compiles every statement the store reuses. Statements that are rarely run, such as those of
// drop_account(), are prepared where they are needed instead.
std::expected<void, RelayError> Store::prepare_all() {
  st_ = std::make_unique<Statements>();
  // The array size has to match the entries. If it were larger, the remaining pairs would hold
  // null pointers, which the loop below would dereference.
  const std::array<std::pair<Statement*, const char*>, 28> all{{
      {&st_->begin, "BEGIN IMMEDIATE"},
      {&st_->commit, "COMMIT"},
      {&st_->rollback, "ROLLBACK"},
      {&st_->insert_body, "INSERT INTO shared_bodies (data) VALUES (?1)"},
      {&st_->drop_unnamed_body,
       "DELETE FROM shared_bodies WHERE id = ?1 AND NOT EXISTS (SELECT 1 FROM blobs WHERE body = ?1)"},
      // OR FAIL: a row that cannot go in ends the statement without taking back the rows
      // before it, which the fan-out's rollback does anyway. SQLite then keeps no statement
      // journal, which wrote every index page the fan-out touched to a temporary file.
      {&st_->insert_shared,
       "INSERT OR FAIL INTO blobs (box, data, body) SELECT value, x'', ?2 FROM json_each(?1) ORDER BY key"},
      {&st_->find_box, "SELECT id FROM mailboxes WHERE name = ?1"},
      {&st_->insert_box, "INSERT INTO mailboxes (name) VALUES (?1)"},
      {&st_->insert_frank,
       "INSERT OR IGNORE INTO franks (commit_hash, sender, chat, mailbox, payload_hash, ts, kept) "
       "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"},
      {&st_->find_franks,
       "SELECT commit_hash, mailbox FROM franks WHERE payload_hash = ?1 AND sender = ?2 AND ts = ?3 AND chat = ?4 "
       "LIMIT ?5"},
      {&st_->prune_franks, "DELETE FROM franks WHERE kept < ?1"},
      {&st_->peek_blobs,
       "SELECT b.id, COALESCE(s.data, b.data) FROM blobs b LEFT JOIN shared_bodies s ON s.id = b.body "
       "WHERE b.box = ?1 AND b.id > ?2 ORDER BY b.id LIMIT ?3"},
      {&st_->ack_blobs, "DELETE FROM blobs WHERE box = ?1 AND id <= ?2"},
      {&st_->insert_blob, "INSERT INTO blobs (box, data) VALUES (?1, ?2)"},
      {&st_->next_blob,
       "SELECT b.id, COALESCE(s.data, b.data) FROM blobs b LEFT JOIN shared_bodies s ON s.id = b.body "
       "WHERE b.box = ?1 AND b.id > ?2 ORDER BY b.id LIMIT 1"},
      {&st_->delete_blob, "DELETE FROM blobs WHERE id = ?1"},
      {&st_->count_blobs, "SELECT count(*) FROM blobs WHERE box = ?1"},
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
      {&st_->count_drafts, "SELECT count(*), COALESCE(sum(length(blob) + length(chat_id)), 0) FROM drafts WHERE account = ?1"},
      {&st_->has_draft, "SELECT ts, length(blob) + length(chat_id) FROM drafts WHERE account = ?1 AND chat_id = ?2"},
      {&st_->list_drafts, "SELECT chat_id, blob, ts FROM drafts WHERE account = ?1 ORDER BY chat_id"},
  }};
  for (auto [st, sql] : all) {
    // PERSISTENT tells SQLite that the statement will be kept for long, so it avoids spending its
    // small pool of lookaside memory on it.
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &st->s, nullptr) != SQLITE_OK) {
      return std::unexpected(fail("prepare"));
    }
  }
  return {};
}

// Call this before taking references from known(), never between taking and using them, since
// clearing destroys every entry. With 99,990 names held and 20 more to come, the sum of 100,010 is
// past the limit and all are forgotten. A single batch larger than the limit still goes in whole.
void Store::make_room(size_t more) {
  // Forgotten, they are read again when needed.
  if (known_.size() + more <= kMaxKnownMailboxes) return;
  // counted_ is the number of entries whose counted flag is set, so it falls to zero with them.
  known_.clear();
  counted_ = 0;
}

// Finds the entry or makes a blank one, with no number and no count. It does not check the limit
// itself; its callers run make_room() first.
Store::Known& Store::known(std::string_view mailbox) {
  auto it = known_.find(mailbox);
  if (it == known_.end()) it = known_.emplace(std::string(mailbox), Known{}).first;
  return it->second;
}

// Gives the mailbox's number, or 0 when it has none. Zero is free for that because the ids SQLite
// assigns here start at 1. Only a number that was found is remembered, so an unknown name is
// looked up again next time.
std::expected<int64_t, RelayError> Store::number(std::string_view mailbox, Known& k) {
  if (k.box != 0) return k.box;
  Use q(st_->find_box);
  q.text(1, mailbox);
  int rc = sqlite3_step(q.s);
  if (rc == SQLITE_DONE) return 0;
  if (rc != SQLITE_ROW) return std::unexpected(fail("mailbox"));
  k.box = sqlite3_column_int64(q.s, 0);
  return k.box;
}

// Counts the rows once and answers from memory afterwards. Every insert and delete of a blob must
// therefore go through count_stored() or forget_blobs(), or the limit on a mailbox would be
// checked against a wrong number.
std::expected<size_t, RelayError> Store::blob_count(std::string_view mailbox, Known& k) {
  if (k.counted) return k.count;
  auto box = number(mailbox, k);
  if (!box) return std::unexpected(box.error());
  if (*box == 0) return size_t{0};
  Use q(st_->count_blobs);
  q.integer(1, *box);
  if (sqlite3_step(q.s) != SQLITE_ROW) return std::unexpected(fail("count"));
  const auto n = static_cast<size_t>(sqlite3_column_int64(q.s, 0));
  // An empty mailbox keeps no counter.
  if (n > 0) {
    k.counted = true;
    k.count = n;
    ++counted_;
  }
  return n;
}

// Call it once per stored row, after the row is there for good. `before` is used only when no
// count is held. If an empty mailbox is named twice in one fan-out, both calls get a `before` of
// 0: the first sets the count to 1, the second raises it to 2.
void Store::count_stored(Known& k, size_t before) {
  if (k.counted) {
    ++k.count;
    return;
  }
  k.counted = true;
  k.count = before + 1;
  ++counted_;
}

// For readers: never creates a mailbox. The lookup runs on a local entry, so asking for names that
// do not exist adds nothing to known_; only a number that was found is stored there.
std::expected<std::optional<int64_t>, RelayError> Store::box_of(std::string_view mailbox) {
  if (auto it = known_.find(mailbox); it != known_.end() && it->second.box != 0) return it->second.box;
  Known found;
  auto box = number(mailbox, found);
  if (!box) return std::unexpected(box.error());
  if (*box == 0) return std::nullopt;
  make_room(1);
  known(mailbox).box = *box;
  return *box;
}

// For writers: gives the mailbox a number if it has none. Inside a transaction the caller passes
// `made`, to learn which cached numbers a rollback makes void. With null the insert commits by
// itself, and the number stays valid even if the blob after it cannot be stored.
std::expected<int64_t, RelayError> Store::make_box(std::string_view mailbox, Known& k, std::vector<Known*>* made) {
  auto known_box = number(mailbox, k);
  if (!known_box) return std::unexpected(known_box.error());
  if (*known_box != 0) return *known_box;
  Use q(st_->insert_box);
  q.text(1, mailbox);
  if (sqlite3_step(q.s) != SQLITE_DONE) return std::unexpected(fail("mailbox"));
  // Has to be read before another insert on this connection changes it.
  k.box = sqlite3_last_insert_rowid(db_);
  // A number given in a transaction that is rolled back belongs to nobody.
  if (made) made->push_back(&k);
  return k.box;
}

std::expected<std::vector<Put>, RelayError> Store::enqueue_shared(const std::vector<std::string>& mailboxes,
                                                                  base::BytesView blob) {
  // The views point into the caller's strings, which outlive this call.
  std::vector<std::string_view> names(mailboxes.begin(), mailboxes.end());
  return enqueue_shared(names, blob);
}

std::expected<std::vector<Put>, RelayError> Store::enqueue_shared(std::span<const std::string_view> mailboxes,
                                                                  base::BytesView blob) {
  return put_rows(mailboxes, blob, 0);
}

// Puts one payload into many mailboxes, all or none of those with room. With `blob` the payload is
// inserted in the same transaction and `body` is ignored; without it, `body` is the id of a
// payload already in shared_bodies. The results stand in the order of `mailboxes`, and a mailbox
// without room stays Full without stopping the others.
std::expected<std::vector<Put>, RelayError> Store::put_rows(std::span<const std::string_view> mailboxes,
                                                            std::optional<base::BytesView> blob, int64_t body) {
  std::vector<Put> out(mailboxes.size(), Put::Full);
  // Each name is looked up once; the entries stay put while the rows go in.
  make_room(mailboxes.size());
  std::vector<Known*> entries;
  entries.reserve(mailboxes.size());
  std::vector<size_t> room;
  std::vector<size_t> before;
  before.reserve(mailboxes.size());
  for (size_t i = 0; i < mailboxes.size(); ++i) {
    Known& k = known(mailboxes[i]);
    entries.push_back(&k);
    auto n = blob_count(mailboxes[i], k);
    if (!n) return std::unexpected(n.error());
    before.push_back(*n);
    if (*n < kMaxMailboxBlobs) room.push_back(i);
  }
  // A single reader needs no shared body, so the bytes go straight into the row. A staged payload
  // does not come this way, as it is already in shared_bodies. enqueue() may clear known_, which
  // leaves `entries` dangling, so nothing after it may touch them.
  if (room.size() == 1 && blob) {
    auto put = enqueue(mailboxes[room[0]], *blob);
    if (!put) return std::unexpected(put.error());
    out[room[0]] = *put;
    return out;
  }
  if (room.empty()) return out;
  if (!step_done(st_->begin)) return std::unexpected(fail("enqueue"));
  std::vector<Known*> made;
  // Called on the spot, so that each failure inside can return early and still reach the rollback
  // below. The statements used in it are reset when it ends, before the commit.
  auto all = [&]() -> std::expected<void, RelayError> {
    int64_t id = body;
    if (blob) {
      Use put(st_->insert_body);
      put.blob(1, *blob);
      if (sqlite3_step(put.s) != SQLITE_DONE) return std::unexpected(fail("enqueue"));
      id = sqlite3_last_insert_rowid(db_);
    }
    // One statement for all the rows: the id sequence is written once, not once a row.
    std::string boxes;
    boxes.reserve(room.size() * 8 + 2);
    // The numbers travel as one JSON array: mailboxes 3 and 17 become [3,17]. json_each gives each
    // element its position as key, and ordering by that key hands out row ids in the order of the
    // list.
    boxes += '[';
    for (size_t i : room) {
      auto box = make_box(mailboxes[i], *entries[i], &made);
      if (!box) return std::unexpected(box.error());
      if (boxes.size() > 1) boxes += ',';
      // Room enough for any 64-bit number, whose longest form is 20 characters with the sign, so
      // to_chars cannot run out of space.
      char digits[24];
      boxes.append(digits, std::to_chars(digits, digits + sizeof digits, *box).ptr);
    }
    boxes += ']';
    Use q(st_->insert_shared);
    q.text(1, boxes);
    q.integer(2, id);
    if (sqlite3_step(q.s) != SQLITE_DONE) return std::unexpected(fail("enqueue"));
    return {};
  }();
  if (all && !step_done(st_->commit)) all = std::unexpected(fail("enqueue"));
  if (!all) {
    // A commit that failed may leave the transaction open, and the next BEGIN would then fail. The
    // error to report was already captured above, before the rollback can replace it.
    step_done(st_->rollback);
    // The rollback removed these mailbox rows. A number left in the cache would send later blobs
    // to a mailbox that has no name.
    for (Known* k : made) k->box = 0;
    return std::unexpected(all.error());
  }
  // Counted only once the rows are there for good.
  for (size_t i : room) {
    count_stored(*entries[i], before[i]);
    out[i] = Put::Stored;
  }
  return out;
}

// Succeeds without deleting when some row names the body; the trigger on blobs then removes it
// along with the last such row.
std::expected<void, RelayError> Store::drop_unnamed_body(int64_t body) {
  Use q(st_->drop_unnamed_body);
  q.integer(1, body);
  if (sqlite3_step(q.s) != SQLITE_DONE) return std::unexpected(fail("staged"));
  return {};
}

// Drops handles whose time has come: one is good while `now` is below `until` and gone once they
// are equal. The byte total is lowered together with the entry, since stage() measures free space
// by it.
void Store::sweep_staged(int64_t now) {
  for (auto it = staged_.begin(); it != staged_.end();) {
    if (it->second.until > now) {
      ++it;
      continue;
    }
    // A body whose delete fails now goes at the next opening.
    (void)drop_unnamed_body(it->second.body);
    staged_bytes_ -= it->second.bytes;
    it = staged_.erase(it);
  }
}

// Stores a payload ahead of its fan-out and returns the handle that names it, or nothing when
// there are too many staged payloads or too few bytes left. The body is on disk at once, but the
// handle lives only in memory.
std::expected<std::optional<std::string>, RelayError> Store::stage(base::BytesView payload, int64_t now) {
  sweep_staged(now);
  // The payload is compared with the space left rather than added to the total, so a huge size
  // cannot overflow. staged_bytes_ never passes the limit, so the subtraction cannot wrap either.
  if (staged_.size() >= kMaxStaged || payload.size() > kMaxStagedBytes - staged_bytes_) return std::nullopt;
  Use put(st_->insert_body);
  put.blob(1, payload);
  if (sqlite3_step(put.s) != SQLITE_DONE) return std::unexpected(fail("staged"));
  const int64_t body = sqlite3_last_insert_rowid(db_);
  // Hex writes two characters for each byte, hence half as many random bytes as the handle is to
  // be long.
  std::string handle = base::hex_encode(base::random_bytes(wire::kStagedHandleBytes / 2));
  staged_bytes_ += payload.size();
  staged_.emplace(handle, StagedBody{body, payload.size(), now + wire::kStagedKeepMs});
  return handle;
}

// Returns nothing when the handle is unknown, used or expired, which is different from a list in
// which every mailbox is Full. The handle is spent even if storing fails, so the payload must then
// be staged again.
std::expected<std::optional<std::vector<Put>>, RelayError> Store::enqueue_staged(
    std::span<const std::string_view> mailboxes, std::string_view handle, int64_t now) {
  sweep_staged(now);
  // Named once: a second fan-out naming it finds nothing.
  const auto held = take_staged(handle);
  if (!held) return std::nullopt;
  auto put = put_rows(mailboxes, std::nullopt, held->body);
  // With no row stored, because of an error, full mailboxes or an empty list, nothing names the
  // body and no trigger would ever remove it, so it is dropped here.
  const bool any = put && std::find(put->begin(), put->end(), Put::Stored) != put->end();
  if (!any) (void)drop_unnamed_body(held->body);
  if (!put) return std::unexpected(put.error());
  return std::optional<std::vector<Put>>(std::move(*put));
}

// An unknown handle counts as success, so dropping one twice does no harm.
std::expected<void, RelayError> Store::drop_staged(std::string_view handle) {
  const auto held = take_staged(handle);
  return held ? drop_unnamed_body(held->body) : std::expected<void, RelayError>{};
}

// Forgets the handle but leaves the body in the table. The caller must then either have rows name
// that body or delete it. The entry is copied first because erasing destroys it.
std::optional<Store::StagedBody> Store::take_staged(std::string_view handle) {
  auto it = staged_.find(handle);
  if (it == staged_.end()) return std::nullopt;
  const StagedBody held = it->second;
  staged_bytes_ -= held.bytes;
  staged_.erase(it);
  return held;
}

// Stores one blob with its bytes in the row itself. Full is a normal answer, not an error, and is
// decided before anything is written.
std::expected<Put, RelayError> Store::enqueue(std::string_view mailbox, base::BytesView blob) {
  make_room(1);
  Known& k = known(mailbox);
  auto n = blob_count(mailbox, k);
  if (!n) return std::unexpected(n.error());
  if (*n >= kMaxMailboxBlobs) return Put::Full;
  auto box = make_box(mailbox, k, nullptr);
  if (!box) return std::unexpected(box.error());
  Use q(st_->insert_blob);
  q.integer(1, *box);
  q.blob(2, blob);
  if (sqlite3_step(q.s) != SQLITE_DONE) return std::unexpected(fail("enqueue"));
  count_stored(k, *n);
  return Put::Stored;
}

// Hands out the oldest row that no other reader holds and marks it as out. The row stays in the
// table until remove() deletes it, and the mark lives only in memory, so a row not removed before
// a restart is offered again. Each Taken has to end in remove() or release(), or its row stays
// hidden from readers as long as the store is open.
std::expected<std::optional<Taken>, RelayError> Store::take(Shelf shelf, std::string_view key) {
  // A row that went out but could not be deleted blocks its mailbox: handing out
  // the next one would serve it again after a restart, out of order.
  if (auto r = retry_stuck(shelf, key); !r) return std::unexpected(r.error());
  Statement& next = shelf == Shelf::Blobs ? st_->next_blob : st_->next_kp;
  std::optional<int64_t> box;
  if (shelf == Shelf::Blobs) {
    // Blobs are found by mailbox number, key packages by the identity text itself. A mailbox
    // without a number has never held a row, so there is nothing to take.
    auto b = box_of(key);
    if (!b) return std::unexpected(b.error());
    if (!*b) return std::nullopt;
    box = *b;
  }
  int64_t after = 0;
  for (;;) {
    // A fresh use in each round resets the statement, so it can be bound again with the new
    // `after`. With rows 4, 5 and 6 where 4 is out, the first round finds 4 and the second asks
    // for ids above 4 and gets 5.
    Use q(next);
    if (box) {
      q.integer(1, *box);
    } else {
      q.text(1, key);
    }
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

// Copies up to `max` blobs with ids above `after`, oldest first, without marking them as out:
// calling again with the same `after` gives them again until acknowledge() deletes them.
std::expected<std::vector<Taken>, RelayError> Store::peek_blobs(std::string_view mailbox, int64_t after,
                                                                size_t max, size_t max_bytes) {
  if (auto r = retry_stuck(Shelf::Blobs, mailbox); !r) return std::unexpected(r.error());
  std::vector<Taken> out;
  auto box = box_of(mailbox);
  if (!box) return std::unexpected(box.error());
  if (!*box) return out;
  size_t bytes = 0;
  // Rows that a plain dequeue holds are skipped, so ask for a few more than wanted.
  Use q(st_->peek_blobs);
  q.integer(1, **box);
  q.integer(2, after);
  // out_ covers every mailbox and both shelves, so its size is an upper bound on the rows skipped
  // here. Asking for that many extra ensures that the skipped ones cannot make the batch come up
  // short.
  q.integer(3, static_cast<int64_t>(max + out_.size()));
  while (out.size() < max) {
    int rc = sqlite3_step(q.s);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return std::unexpected(fail("peek"));
    int64_t id = sqlite3_column_int64(q.s, 0);
    if (out_.contains({Shelf::Blobs, id})) continue;
    size_t n = static_cast<size_t>(sqlite3_column_bytes(q.s, 1)) + wire::kBatchEntryOverhead;
    // The first blob goes in whatever its size; otherwise one larger than the limit would block
    // its mailbox for good. With a limit of 100, entries of 80 and 30 give a batch of one, since
    // 110 is too much.
    if (!out.empty() && bytes + n > max_bytes) break;
    bytes += n;
    out.push_back(Taken{Shelf::Blobs, id, std::string(mailbox), q.column_blob(1)});
  }
  return out;
}

// Deletes every blob of the mailbox up to and including `through`. Ids come from one sequence
// shared by all mailboxes, so the statement has to name the mailbox too. A mailbox that is
// unknown, or a `through` of zero or less, is no error.
std::expected<void, RelayError> Store::acknowledge(std::string_view mailbox, int64_t through) {
  if (through <= 0) return {};
  auto box = box_of(mailbox);
  if (!box) return std::unexpected(box.error());
  if (!*box) return {};
  Use q(st_->ack_blobs);
  q.integer(1, **box);
  q.integer(2, through);
  if (sqlite3_step(q.s) != SQLITE_DONE) return std::unexpected(fail("acknowledge"));
  // sqlite3_changes() counts only the rows this statement deleted itself, not the shared bodies
  // removed by its trigger, so the number fits the mailbox's count.
  forget_blobs(mailbox, static_cast<size_t>(sqlite3_changes(db_)));
  return {};
}

// Lowers the cached count after `n` rows were deleted. A mailbox without a held count needs
// nothing, as its next count is read from the table.
void Store::forget_blobs(std::string_view mailbox, size_t n) {
  if (n == 0) return;
  auto it = known_.find(mailbox);
  if (it == known_.end() || !it->second.counted) return;
  Known& k = it->second;
  // An empty mailbox keeps no counter.
  if (k.count <= n) {
    k.counted = false;
    k.count = 0;
    --counted_;
  } else {
    k.count -= n;
  }
}

// The mark in out_ goes only after the delete has succeeded, so a failed one leaves the row hidden
// from other readers. If the row was already acknowledged away, no row changes and the count is
// not lowered a second time.
std::expected<void, RelayError> Store::delete_row(Shelf shelf, int64_t id, std::string_view key) {
  bool blob = shelf == Shelf::Blobs;
  Use q(blob ? st_->delete_blob : st_->delete_kp);
  q.integer(1, id);
  if (sqlite3_step(q.s) != SQLITE_DONE) return std::unexpected(fail("delete"));
  out_.erase({shelf, id});
  if (blob) forget_blobs(key, static_cast<size_t>(sqlite3_changes(db_)));
  return {};
}

// Ends a take whose row was delivered. On failure the id is kept in stuck_, and both take() and
// peek_blobs() try it again before they serve anything more from the same key.
std::expected<void, RelayError> Store::remove(const Taken& taken) {
  auto done = delete_row(taken.shelf, taken.id, taken.key);
  // Still marked as out, so it is not offered again; the next take retries the delete.
  if (!done) stuck_[{taken.shelf, taken.key}].push_back(taken.id);
  return done;
}

// Each id leaves the list only after its row is gone, so a failure halfway keeps the rest for the
// next call. The first failure is returned, and the caller then hands out nothing.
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

// True when the signature is new, false when it was already there. The primary key decides this
// within a single insert, so no separate lookup is needed.
std::expected<bool, RelayError> Store::remember_signature(base::BytesView sig, int64_t stale_after,
                                                          int64_t now) {
  // Every 256th call prunes first. Rows whose stale_after is below `now` go; one equal to `now`
  // stays. If pruning fails, the call returns the error before the signature is recorded.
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
  // An insert that OR IGNORE skipped changes no row. The count has to be read before another write
  // on this connection replaces it.
  return sqlite3_changes(db_) > 0;
}

// Files a frank under its commitment hash. If that hash is already there, the first row stays as
// it was and the call still succeeds.
std::expected<void, RelayError> Store::keep_frank(base::BytesView commit, std::string_view sender,
                                                  std::string_view chat, std::string_view mailbox,
                                                  base::BytesView payload_hash, int64_t ts, int64_t now) {
  if (++since_frank_prune_ >= kPruneEvery) {
    since_frank_prune_ = 0;
    Use prune(st_->prune_franks);
    // Age is measured from `kept`, the relay's `now` when the row was stored, and not from the
    // `ts` that came with the message.
    prune.integer(1, now - kFrankKeepMs);
    if (sqlite3_step(prune.s) != SQLITE_DONE) return std::unexpected(fail("prune"));
  }
  Use q(st_->insert_frank);
  q.blob(1, commit);
  q.text(2, sender);
  q.text(3, chat);
  q.text(4, mailbox);
  q.blob(5, payload_hash);
  q.integer(6, ts);
  q.integer(7, now);
  if (sqlite3_step(q.s) != SQLITE_DONE) return std::unexpected(fail("keep commitment"));
  return {};
}

// Finds the commitments whose payload hash, sender, time and chat all match exactly, at most
// kMaxFranksPerMessage of them. No match gives an empty list, not an error.
std::expected<std::vector<KeptFrank>, RelayError> Store::franks(base::BytesView payload_hash, std::string_view sender,
                                                                int64_t ts, std::string_view chat) {
  std::vector<KeptFrank> out;
  Use q(st_->find_franks);
  q.blob(1, payload_hash);
  q.text(2, sender);
  q.integer(3, ts);
  q.text(4, chat);
  q.integer(5, static_cast<int64_t>(kMaxFranksPerMessage));
  for (int rc; (rc = sqlite3_step(q.s)) != SQLITE_DONE;) {
    if (rc != SQLITE_ROW) return std::unexpected(fail("commitments"));
    out.push_back(KeptFrank{q.column_blob(0),
                            std::string(reinterpret_cast<const char*>(sqlite3_column_text(q.s, 1)),
                                        static_cast<size_t>(sqlite3_column_bytes(q.s, 1)))});
  }
  return out;
}

// Ends a take that was not delivered. The row never left the table, so clearing the mark is
// enough, and its low id puts it ahead of newer rows again.
void Store::release(const Taken& taken) { out_.erase({taken.shelf, taken.id}); }

// Adds a key package, then trims the identity to its newest kMaxKeyPackages. If the limit were 3
// and rows 1 to 3 were there, adding 4 would delete 1.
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

// Counts rows in the table, so packages that were taken but not yet removed are included.
std::expected<uint64_t, RelayError> Store::key_package_count(std::string_view identity) {
  Use q(st_->count_kp);
  q.text(1, identity);
  if (sqlite3_step(q.s) != SQLITE_ROW) return std::unexpected(fail("count"));
  return static_cast<uint64_t>(sqlite3_column_int64(q.s, 0));
}

// Lists the distinct identities with key packages that are the account itself or begin with its
// name and a tilde.
std::expected<std::vector<std::string>, RelayError> Store::key_package_shelves(std::string_view account) {
  Statement q;
  // The range of "{account}~" and everything after it, without LIKE's wildcards.
  const std::string low = std::string(account) + "~", high = std::string(account) + "\x7f";
  if (sqlite3_prepare_v2(db_,
                         "SELECT DISTINCT identity FROM key_packages WHERE identity = ?1 OR "
                         "(identity > ?2 AND identity < ?3) ORDER BY identity",
                         -1, &q.s, nullptr) != SQLITE_OK)
    return std::unexpected(fail("shelves"));
  // The byte after '~' (0x7e) is 0x7f, so the open range between the two strings holds exactly the
  // longer names that start with the prefix. For "bob" it takes in "bob~phone" but not "bobby",
  // because 'b' sorts below '~'.
  sqlite3_bind_text(q.s, 1, account.data(), static_cast<int>(account.size()), SQLITE_TRANSIENT);
  sqlite3_bind_text(q.s, 2, low.data(), static_cast<int>(low.size()), SQLITE_TRANSIENT);
  sqlite3_bind_text(q.s, 3, high.data(), static_cast<int>(high.size()), SQLITE_TRANSIENT);
  std::vector<std::string> out;
  int rc;
  while ((rc = sqlite3_step(q.s)) == SQLITE_ROW) {
    out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(q.s, 0)));
  }
  if (rc != SQLITE_DONE) return std::unexpected(fail("shelves"));
  return out;
}

// Keeps one draft per account and chat, the newest by `ts`. An older one is answered with Stale
// and the time of the draft that is kept; an equal time overwrites. Full comes back with a time of
// 0.
std::expected<DraftPut, RelayError> Store::put_draft(std::string_view account, std::string_view chat_id,
                                                     base::BytesView blob, int64_t ts) {
  const int64_t size = static_cast<int64_t>(blob.size() + chat_id.size());
  {
    int64_t replaced = 0;
    bool known = false;
    // These reads sit in their own block, so both statements are reset before the write below.
    Use kept(st_->has_draft);
    kept.text(1, account);
    kept.text(2, chat_id);
    int rc = sqlite3_step(kept.s);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return std::unexpected(fail("draft"));
    if (rc == SQLITE_ROW) {
      known = true;
      const int64_t kept_ts = sqlite3_column_int64(kept.s, 0);
      if (ts < kept_ts) return DraftPut{Put::Stale, kept_ts};
      replaced = sqlite3_column_int64(kept.s, 1);
    }
    Use count(st_->count_drafts);
    count.text(1, account);
    if (sqlite3_step(count.s) != SQLITE_ROW) return std::unexpected(fail("count"));
    const auto drafts = static_cast<size_t>(sqlite3_column_int64(count.s, 0));
    const int64_t bytes = sqlite3_column_int64(count.s, 1);
    // Replacing a draft does not raise their number, so this limit applies only to a new chat.
    if (!known && drafts >= kMaxDraftsPerAccount) return DraftPut{Put::Full, 0};
    // The draft being replaced gives its space back first. With 900 bytes in use, a kept draft of
    // 300 and a new one of 350, the total to check is 950, not 1250.
    if (bytes - replaced + size > static_cast<int64_t>(kMaxDraftBytesPerAccount)) return DraftPut{Put::Full, 0};
  }
  Use q(st_->put_draft);
  q.text(1, account);
  q.text(2, chat_id);
  q.blob(3, blob);
  q.integer(4, ts);
  if (sqlite3_step(q.s) != SQLITE_DONE) return std::unexpected(fail("draft"));
  return DraftPut{Put::Stored, ts};
}

// Returns the account's drafts in the order of their chat ids; an account without any gets an
// empty list.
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

// Settles the store's epoch and the floor for handed-out ids. A new random value is offered at
// each opening, but OR IGNORE keeps the one already in the table, so the value is read back rather
// than used directly.
std::expected<void, RelayError> Store::open_epoch() {
  // A random epoch, made with the store's file; a store made anew gets another one.
  uint64_t fresh = 0;
  sqlite3_randomness(sizeof fresh, &fresh);
  // The shift clears the top bit, so the value fits SQLite's signed integer as a positive number;
  // setting the lowest bit rules out zero. A draw of 0 becomes 1.
  fresh = (fresh >> 1) | 1;  // positive and never 0, which means "not marked"
  {
    Statement ins;
    if (sqlite3_prepare_v2(db_, "INSERT OR IGNORE INTO meta (key, value) VALUES ('epoch', ?1)", -1, &ins.s,
                           nullptr) != SQLITE_OK) {
      return std::unexpected(fail("epoch"));
    }
    sqlite3_bind_int64(ins.s, 1, static_cast<int64_t>(fresh));
    if (sqlite3_step(ins.s) != SQLITE_DONE) return std::unexpected(fail("epoch"));
  }
  Statement sel;
  if (sqlite3_prepare_v2(db_, "SELECT value FROM meta WHERE key = 'epoch'", -1, &sel.s, nullptr) != SQLITE_OK ||
      sqlite3_step(sel.s) != SQLITE_ROW) {
    return std::unexpected(fail("epoch"));
  }
  epoch_ = static_cast<uint64_t>(sqlite3_column_int64(sel.s, 0));
  auto given = highest_blob_id();
  if (!given) return std::unexpected(given.error());
  // Which ids went out before this opening is not recorded, so every id given so far counts as
  // handed out.
  given_before_ = *given;
  return {};
}

// Reads the sequence rather than the largest id in the table: it keeps the highest id ever given,
// even after that row is deleted. SQLite adds the sequence row at the first insert, so a missing
// one means 0.
std::expected<int64_t, RelayError> Store::highest_blob_id() {
  Statement q;
  if (sqlite3_prepare_v2(db_, "SELECT seq FROM sqlite_sequence WHERE name = 'blobs'", -1, &q.s, nullptr) != SQLITE_OK) {
    return std::unexpected(fail("sequence"));
  }
  int rc = sqlite3_step(q.s);
  if (rc == SQLITE_DONE) return int64_t{0};
  if (rc != SQLITE_ROW) return std::unexpected(fail("sequence"));
  return sqlite3_column_int64(q.s, 0);
}

// The highest id that counts as handed out for this mailbox. given_before_ is a floor for all
// mailboxes, and a mailbox's own entry matters only when it is higher.
int64_t Store::handed_out(std::string_view mailbox) const {
  auto it = handed_.find(mailbox);
  return it == handed_.end() ? given_before_ : std::max(it->second, given_before_);
}

// Raises the mailbox's mark and never lowers it, so notes may come in any order.
void Store::note_handed_out(std::string_view mailbox, int64_t id) {
  auto it = handed_.find(mailbox);
  if (it != handed_.end()) {
    it->second = std::max(it->second, id);
    return;
  }
  // Clearing loses no mark, because the floor rises to the highest id given so far, which covers
  // `id` too. If that id cannot be read, nothing is cleared and the new entry is added past the
  // limit instead.
  if (handed_.size() >= kMaxHandedOutKept) {
    if (auto given = highest_blob_id()) {
      handed_.clear();
      given_before_ = std::max(given_before_, *given);
      return;
    }
  }
  handed_.emplace(std::string(mailbox), id);
}

// Deletes the mailboxes that `owned` picks, with their blobs, and the account's key packages and
// drafts. The rows go in one transaction, and the memory follows only after the commit, so a
// failure leaves both as they were.
std::expected<void, RelayError> Store::drop_account(const std::string& account,
                                                    const std::function<bool(std::string_view)>& owned) {
  std::vector<std::string> mailboxes;
  std::vector<int64_t> boxes;
  {
    // The names are collected before anything is deleted, and this block ends the read before the
    // transaction begins.
    Statement q;
    if (sqlite3_prepare_v2(db_, "SELECT id, name FROM mailboxes", -1, &q.s, nullptr) != SQLITE_OK) {
      return std::unexpected(fail("drop"));
    }
    for (int rc; (rc = sqlite3_step(q.s)) != SQLITE_DONE;) {
      if (rc != SQLITE_ROW) return std::unexpected(fail("drop"));
      std::string name(reinterpret_cast<const char*>(sqlite3_column_text(q.s, 1)),
                       static_cast<size_t>(sqlite3_column_bytes(q.s, 1)));
      if (!owned(name)) continue;
      boxes.push_back(sqlite3_column_int64(q.s, 0));
      mailboxes.push_back(std::move(name));
    }
  }
  auto run_id = [&](const char* sql, int64_t id) -> std::expected<void, RelayError> {
    Statement q;
    if (sqlite3_prepare_v2(db_, sql, -1, &q.s, nullptr) != SQLITE_OK) return std::unexpected(fail("drop"));
    sqlite3_bind_int64(q.s, 1, id);
    if (sqlite3_step(q.s) != SQLITE_DONE) return std::unexpected(fail("drop"));
    return {};
  };
  auto run = [&](const char* sql, std::string_view key) -> std::expected<void, RelayError> {
    Statement q;
    if (sqlite3_prepare_v2(db_, sql, -1, &q.s, nullptr) != SQLITE_OK) return std::unexpected(fail("drop"));
    sqlite3_bind_text(q.s, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(q.s) != SQLITE_DONE) return std::unexpected(fail("drop"));
    return {};
  };
  if (sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) return std::unexpected(fail("drop"));
  auto all = [&]() -> std::expected<void, RelayError> {
    // The names go too: they tell who was in which chat.
    for (int64_t b : boxes) {
      // Shared bodies need no step of their own: the trigger on blobs removes each one along with
      // the last row that names it.
      if (auto r = run_id("DELETE FROM blobs WHERE box = ?1", b); !r) return r;
      if (auto r = run_id("DELETE FROM mailboxes WHERE id = ?1", b); !r) return r;
    }
    if (auto r = run("DELETE FROM key_packages WHERE identity = ?1", account); !r) return r;
    // Compares the start of the identity as plain text, so a '%' or '_' in an account name has no
    // special meaning. For "bob" the first four characters must be "bob~", which leaves "bobby"
    // alone.
    if (auto r = run("DELETE FROM key_packages WHERE substr(identity, 1, length(?1) + 1) = ?1 || '~'", account); !r)
      return r;
    return run("DELETE FROM drafts WHERE account = ?1", account);
  }();
  if (!all) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return all;
  }
  if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    // Captured before the rollback, which would overwrite the connection's error text.
    auto e = fail("drop");
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return std::unexpected(e);
  }
  // Their numbers go from memory too: a name used again is numbered anew.
  for (const auto& m : mailboxes) {
    handed_.erase(m);
    if (auto it = known_.find(m); it != known_.end()) {
      // counted_ has to follow the entries that carry a count, so it is lowered before the entry
      // is erased.
      if (it->second.counted) --counted_;
      known_.erase(it);
    }
  }
  return {};
}

// Gives the version of the SQLite library in use at run time, which can differ from the header
// compiled against, and notes when that library was built with the codec option.
std::string Store::engine_version() {
  std::string v = sqlite3_libversion();
  if (sqlite3_compileoption_used("SQLITE_HAS_CODEC")) v += " (with codec)";
  return v;
}

}  // namespace mavo::relay
