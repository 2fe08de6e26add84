/*
 * Keeps the relay's account directory and the records around it in one SQLite file: names,
 * profiles, blocks, contacts, bots, reports, used signatures and claims on epochs. `open` sets up
 * the tables, and the methods then go through two helpers, `exec` for statements that change
 * something and `rows` for queries, which returns columns as text. Accounts are matched by
 * `account_key`, so different spellings of one id meet in the same row; some methods apply it
 * themselves and others expect a key from the caller. Changes that need several statements run in
 * a transaction. Used signatures and epoch claims expire, and are swept during later calls rather
 * than by a timer.
 */
#include <sqlite3.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "mavo/relay/services.h"

#include "base/encoding.h"
#include "mavo/wire/relay_auth.h"
#include "sqlite_file.h"

namespace mavo::relay {

namespace {

// Run in full at each open, hence the IF NOT EXISTS. The `mavo_id` column holds the id as it was
// given in `usernames`, but the account key in `profiles` and `privacy`. The unique `key` in
// `usernames` holds an account to one name. `reports` gets one more column in `open`.
constexpr const char* kServicesSchema[] = {
    // As the queue's store: a crash of the relay loses nothing, and a write costs no sync.
    "PRAGMA journal_mode = WAL",
    "PRAGMA synchronous = NORMAL",
    "CREATE TABLE IF NOT EXISTS usernames (name TEXT PRIMARY KEY, mavo_id TEXT NOT NULL, key TEXT NOT NULL UNIQUE)",
    "CREATE TABLE IF NOT EXISTS profiles (mavo_id TEXT PRIMARY KEY, display TEXT NOT NULL, avatar TEXT NOT NULL, "
    "kind TEXT NOT NULL, emoji_status TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS blocks (owner TEXT NOT NULL, blocked TEXT NOT NULL, blocked_key TEXT NOT NULL, "
    "at INTEGER NOT NULL, PRIMARY KEY (owner, blocked))",
    "CREATE TABLE IF NOT EXISTS privacy (mavo_id TEXT PRIMARY KEY, last_seen INTEGER NOT NULL, photo INTEGER NOT NULL)",
    "CREATE TABLE IF NOT EXISTS contacts (owner TEXT NOT NULL, contact_key TEXT NOT NULL, PRIMARY KEY (owner, contact_key))",
    "CREATE TABLE IF NOT EXISTS bots (bot_id TEXT PRIMARY KEY, owner TEXT NOT NULL, username TEXT NOT NULL, "
    "display TEXT NOT NULL, token_hash TEXT NOT NULL UNIQUE, commands TEXT NOT NULL DEFAULT '', "
    "settings TEXT NOT NULL DEFAULT '', url TEXT NOT NULL DEFAULT '', description TEXT NOT NULL DEFAULT '', "
    "avatar TEXT NOT NULL DEFAULT '', mau INTEGER NOT NULL DEFAULT 0)",
    "CREATE TABLE IF NOT EXISTS reports (id INTEGER PRIMARY KEY, kind TEXT NOT NULL, target TEXT NOT NULL, "
    "reporter TEXT NOT NULL, reason TEXT NOT NULL, ts INTEGER NOT NULL)",
    "CREATE TABLE IF NOT EXISTS group_signers (chat_id TEXT PRIMARY KEY, owner TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS epoch_claims (name TEXT PRIMARY KEY, digest TEXT NOT NULL, at INTEGER NOT NULL)",
    "CREATE INDEX IF NOT EXISTS epoch_claims_by_age ON epoch_claims (at)",
    "CREATE TABLE IF NOT EXISTS last_seen (key TEXT PRIMARY KEY, at INTEGER NOT NULL)",
    "CREATE TABLE IF NOT EXISTS used_signatures (sig TEXT PRIMARY KEY, stale_after INTEGER NOT NULL)",
    "CREATE INDEX IF NOT EXISTS used_signatures_by_age ON used_signatures (stale_after)",
};

// Stale signatures are refused by their time anyway; they are swept out now and then.
constexpr unsigned kSweepEvery = 256;

// The text must be fetched before its byte count, because fetching may convert the value and
// change its length. The count keeps bytes after an embedded NUL, and an SQL NULL becomes an empty
// string.
std::string column_text(sqlite3_stmt* st, int i) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
  return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(st, i))) : std::string();
}

}  // namespace

// An id that carries a public key becomes the hex of that key, and one that does not is kept as it
// stands. Callers also pass values that are already keys (`sees` hands them to `is_blocked`), so a
// key has to map to itself.
std::string account_key(std::string_view id) {
  auto key = wire::identity_public_key(id);
  return key ? base::hex_encode(*key) : std::string(id);
}

std::expected<std::unique_ptr<ServiceBook>, RelayError> ServiceBook::open(const std::filesystem::path& file) {
  auto opened = open_sqlite_file(file);
  if (!opened) return std::unexpected(opened.error());
  sqlite3* db = *opened;
  // The book owns the connection from here on, so each early return below closes it. The error
  // text is built before that happens, while the handle is still open.
  std::unique_ptr<ServiceBook> book(new ServiceBook(db));
  for (const char* sql : kServicesSchema) {
    if (!book->exec(sql, {})) {
      return std::unexpected(RelayError{"cannot set up " + file.string() + ": " + sqlite3_errmsg(db)});
    }
  }
  // A file from before has the column already or gets it; its reports count as filed long ago.
  book->exec("ALTER TABLE reports ADD COLUMN filed_at INTEGER NOT NULL DEFAULT 0", {});
  // Has to follow the ALTER, since the index names the new column. The ALTER's own result is
  // ignored because it fails on a file that has the column; if the column is truly missing, this
  // statement fails instead and `open` reports it.
  if (!book->exec("CREATE INDEX IF NOT EXISTS reports_by_reporter ON reports (reporter, filed_at)", {})) {
    return std::unexpected(RelayError{"cannot set up " + file.string() + ": " + sqlite3_errmsg(db)});
  }
  return book;
}

ServiceBook::~ServiceBook() { sqlite3_close(db_); }

bool ServiceBook::exec(std::string_view sql, std::initializer_list<std::string_view> params) {
  return exec_sql(db_, sql, params);
}

// Runs a query with its parameters bound as text in order, the first as ?1. That is why numbers go
// in as decimal text with a CAST in the SQL and are parsed again by the callers. A statement that
// does not prepare gives no rows, just like a query that matched nothing.
std::vector<std::vector<std::string>> ServiceBook::rows(std::string_view sql,
                                                        std::initializer_list<std::string_view> params) {
  std::vector<std::vector<std::string>> out;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st, nullptr) != SQLITE_OK) return out;
  int i = 1;
  // SQLITE_TRANSIENT makes SQLite take its own copy of the bytes. The length is passed along
  // because a string_view need not end in a NUL.
  for (auto p : params) sqlite3_bind_text(st, i++, p.data(), static_cast<int>(p.size()), SQLITE_TRANSIENT);
  const int n = sqlite3_column_count(st);
  while (sqlite3_step(st) == SQLITE_ROW) {
    auto& row = out.emplace_back();
    for (int c = 0; c < n; ++c) row.push_back(column_text(st, c));
  }
  sqlite3_finalize(st);
  return out;
}

// False while no `deleted_` callback is set, and false for an id that carries no public key. The
// callback receives the canonical key.
bool ServiceBook::account_deleted(std::string_view id) const {
  return deleted_ && wire::identity_public_key(id) && deleted_(account_key(id));
}

// Expects the canonical key. The deletes succeed together or are rolled back together. They match
// the account as owner only, so blocks and contacts in which other accounts name it stay.
bool ServiceBook::drop_account(std::string_view key) {
  if (!exec("BEGIN", {})) return false;
  bool ok = true;
  for (const char* sql : {"DELETE FROM usernames WHERE key = ?1", "DELETE FROM profiles WHERE mavo_id = ?1",
                          "DELETE FROM privacy WHERE mavo_id = ?1", "DELETE FROM contacts WHERE owner = ?1",
                          "DELETE FROM blocks WHERE owner = ?1", "DELETE FROM last_seen WHERE key = ?1"}) {
    // After the first failure the remaining deletes are skipped and `ok` stays false.
    ok = ok && exec(sql, {key});
  }
  if (!ok) {
    exec("ROLLBACK", {});
    return false;
  }
  return exec("COMMIT", {});
}

ServiceBook::Claim ServiceBook::claim_username(std::string_view name, std::string_view id) {
  const std::string key = account_key(id);
  auto held = rows("SELECT key FROM usernames WHERE name = ?1", {name});
  // Claiming a name one already holds is granted without a write, so a repeated claim does no harm
  // and the stored spelling of the id stays as it was.
  if (!held.empty()) return held[0][0] == key ? Claim::Granted : Claim::Taken;
  if (!exec("BEGIN", {})) return Claim::Failed;
  // An account holds one name, so its old one is released first; the unique `key` column would
  // refuse the insert otherwise. The transaction brings the old name back if the insert fails, for
  // instance because the new name is taken.
  bool ok = exec("DELETE FROM usernames WHERE key = ?1", {key}) &&
            exec("INSERT INTO usernames (name, mavo_id, key) VALUES (?1, ?2, ?3)", {name, id, key});
  if (!ok) {
    exec("ROLLBACK", {});
    return Claim::Failed;
  }
  return exec("COMMIT", {}) ? Claim::Granted : Claim::Failed;
}

// Matches the name exactly as passed; folding case is left to the caller.
std::optional<std::string> ServiceBook::username_owner(std::string_view name) {
  auto r = rows("SELECT mavo_id FROM usernames WHERE name = ?1", {name});
  if (r.empty()) return std::nullopt;
  return r[0][0];
}

std::string ServiceBook::username_of(std::string_view id) {
  auto r = rows("SELECT name FROM usernames WHERE key = ?1", {account_key(id)});
  return r.empty() ? std::string() : r[0][0];
}

// Inserts or overwrites every column, so the caller must fill in what should survive, as the
// profile route does with `kind`.
bool ServiceBook::put_profile(std::string_view id, const ProfileRecord& p) {
  return exec("INSERT INTO profiles (mavo_id, display, avatar, kind, emoji_status) VALUES (?1, ?2, ?3, ?4, ?5) "
              "ON CONFLICT(mavo_id) DO UPDATE SET display = ?2, avatar = ?3, kind = ?4, emoji_status = ?5",
              {account_key(id), p.display, p.avatar, p.kind, p.emoji_status});
}

std::optional<ProfileRecord> ServiceBook::profile(std::string_view id) {
  auto r = rows("SELECT display, avatar, kind, emoji_status FROM profiles WHERE mavo_id = ?1", {account_key(id)});
  if (r.empty()) return std::nullopt;
  return ProfileRecord{r[0][0], r[0][1], r[0][2], r[0][3]};
}

std::vector<UserHitRecord> ServiceBook::search(std::string_view q, std::string_view kind) {
  // A name found by its start, a display name anywhere; LIKE's own wildcards in the text
  // are escaped so they match only themselves.
  std::string pattern;
  // For example "a_b" becomes "a\_b", which gives the prefix pattern "a\_b%" and the inner pattern
  // "%a\_b%".
  for (char c : q) {
    if (c == '%' || c == '_' || c == '\\') pattern.push_back('\\');
    pattern.push_back(c);
  }
  const std::string prefix = pattern + "%", anywhere = "%" + pattern + "%", limit = std::to_string(kMaxSearchHits);
  // The left join keeps names without a profile, which count as kind "user" with an empty display
  // name. An empty `kind` turns that filter off. Hits come in name order up to the limit.
  auto r = rows(
      "SELECT u.mavo_id, u.name, COALESCE(p.display, ''), COALESCE(p.kind, 'user') FROM usernames u "
      "LEFT JOIN profiles p ON p.mavo_id = u.key "
      "WHERE (u.name LIKE ?1 ESCAPE '\\' OR p.display LIKE ?2 ESCAPE '\\') "
      "AND (?3 = '' OR COALESCE(p.kind, 'user') = ?3) ORDER BY u.name LIMIT CAST(?4 AS INTEGER)",
      {prefix, anywhere, kind, limit});
  std::vector<UserHitRecord> out;
  for (auto& row : r) out.push_back({row[0], row[1], row[2], row[3]});
  return out;
}

// `owner` must be a canonical key, while `id` is kept as spelled for `blocks` to list, beside its
// key for matching.
ServiceBook::Put ServiceBook::block(std::string_view owner, std::string_view id) {
  // Tested before the limit, so repeating a block still succeeds when the list is full, and a
  // second spelling of a blocked account adds no row.
  if (is_blocked(owner, id)) return Put::Stored;
  auto n = rows("SELECT COUNT(*) FROM blocks WHERE owner = ?1", {owner});
  if (!n.empty() && std::stoull(n[0][0]) >= kMaxBlocksPerAccount) return Put::Full;
  // `at` is a running number for the order of the list, not a time: with rows 1, 2 and 3 the next
  // gets 4, and an owner's first row gets 1.
  return exec("INSERT INTO blocks (owner, blocked, blocked_key, at) VALUES (?1, ?2, ?3, "
              "(SELECT COALESCE(MAX(at), 0) + 1 FROM blocks WHERE owner = ?1))",
              {owner, id, account_key(id)})
             ? Put::Stored
             : Put::Failed;
}

// By the key, so that the other spelling of the blocked account lifts the block too.
bool ServiceBook::unblock(std::string_view owner, std::string_view id) {
  return exec("DELETE FROM blocks WHERE owner = ?1 AND blocked_key = ?2", {owner, account_key(id)});
}

std::vector<std::string> ServiceBook::blocks(std::string_view owner) {
  std::vector<std::string> out;
  for (auto& row : rows("SELECT blocked FROM blocks WHERE owner = ?1 ORDER BY at", {owner})) out.push_back(row[0]);
  return out;
}

// Matches the id as spelled or by its key. `owner` is compared directly, so it must be a key
// already.
bool ServiceBook::is_blocked(std::string_view owner, std::string_view id) {
  return !rows("SELECT 1 FROM blocks WHERE owner = ?1 AND (blocked = ?2 OR blocked_key = ?3)",
               {owner, id, account_key(id)})
              .empty();
}

bool ServiceBook::set_privacy(std::string_view id, uint8_t last_seen, uint8_t photo) {
  const std::string a = std::to_string(last_seen), b = std::to_string(photo);
  // `excluded` is the row that could not be inserted, so both settings are replaced together.
  return exec("INSERT INTO privacy (mavo_id, last_seen, photo) VALUES (?1, CAST(?2 AS INTEGER), CAST(?3 AS INTEGER)) "
              "ON CONFLICT(mavo_id) DO UPDATE SET last_seen = excluded.last_seen, photo = excluded.photo",
              {id, a, b});
}

// Gives the last-seen audience first and the photo audience second. An account without a row is
// open to everyone in both; the casts rely on `set_privacy` having stored values that fit a byte.
std::pair<uint8_t, uint8_t> ServiceBook::privacy(std::string_view id) {
  auto r = rows("SELECT last_seen, photo FROM privacy WHERE mavo_id = ?1", {id});
  if (r.empty()) return {kEveryone, kEveryone};
  return {static_cast<uint8_t>(std::stoul(r[0][0])), static_cast<uint8_t>(std::stoul(r[0][1]))};
}

// Replaces the whole list in one transaction, so a failure midway leaves the old list in place. An
// empty vector clears it.
bool ServiceBook::set_contacts(std::string_view id, const std::vector<std::string>& contacts) {
  if (!exec("BEGIN", {})) return false;
  bool ok = exec("DELETE FROM contacts WHERE owner = ?1", {id});
  for (size_t i = 0; ok && i < contacts.size(); ++i) {
    // Two spellings of one account give the same key; OR IGNORE skips the second instead of
    // failing the whole list on the primary key.
    ok = exec("INSERT OR IGNORE INTO contacts (owner, contact_key) VALUES (?1, ?2)", {id, account_key(contacts[i])});
  }
  if (!ok) {
    exec("ROLLBACK", {});
    return false;
  }
  return exec("COMMIT", {});
}

bool ServiceBook::has_contact(std::string_view owner, std::string_view id) {
  return !rows("SELECT 1 FROM contacts WHERE owner = ?1 AND contact_key = ?2", {owner, account_key(id)}).empty();
}

namespace {

// Many keys as one parameter: a JSON array, which json_each turns back into rows.
std::string key_list(const std::vector<std::string>& keys) {
  // The replace handler puts a substitute character where a key is not valid UTF-8; the default
  // handler would throw. Such a key then just matches no row.
  return nlohmann::json(keys).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

// Gathers in at most three queries what `shown_to` needs for many peers. `observer` must be a
// canonical key, as it is compared with the key columns directly. A peer without a privacy row is
// left out of the map, and the caller supplies the default.
ServiceBook::PresenceFacts ServiceBook::presence_facts(const std::vector<std::string>& peers,
                                                       std::string_view observer) {
  const std::string list = key_list(peers);
  PresenceFacts out;
  for (auto& r : rows("SELECT mavo_id, last_seen FROM privacy WHERE mavo_id IN (SELECT value FROM json_each(?1))",
                      {list})) {
    out.last_seen_audience.emplace(r[0], static_cast<uint8_t>(std::stoul(r[1])));
  }
  // An anonymous observer can be neither blocked nor a contact, so both sets stay empty and two
  // queries are saved.
  if (observer.empty()) return out;
  for (auto& r : rows("SELECT DISTINCT owner FROM blocks WHERE blocked_key = ?2 "
                      "AND owner IN (SELECT value FROM json_each(?1))",
                      {list, observer})) {
    out.blocked_observer.insert(r[0]);
  }
  for (auto& r : rows("SELECT owner FROM contacts WHERE contact_key = ?2 AND owner IN (SELECT value FROM json_each(?1))",
                      {list, observer})) {
    out.have_observer.insert(r[0]);
  }
  return out;
}

void ServiceBook::keep_last_seen(const std::vector<std::pair<std::string, int64_t>>& seen) {
  // One transaction for the whole batch, so a sweep of many beats costs one commit. An empty batch
  // opens none.
  if (seen.empty() || !exec("BEGIN", {})) return;
  for (const auto& [key, at] : seen) {
    // The SELECT yields a row only if the key has a profile or a username, so keys that are merely
    // beating leave no trace. A time stored earlier is overwritten.
    exec("INSERT INTO last_seen (key, at) SELECT ?1, CAST(?2 AS INTEGER) "
         "WHERE EXISTS (SELECT 1 FROM profiles WHERE mavo_id = ?1) OR EXISTS (SELECT 1 FROM usernames WHERE key = ?1) "
         "ON CONFLICT(key) DO UPDATE SET at = excluded.at",
         {key, std::to_string(at)});
  }
  if (!exec("COMMIT", {})) exec("ROLLBACK", {});
}

// Keys never stored are simply absent from the result, so callers must look them up with `find`
// and not expect an entry for each.
std::unordered_map<std::string, int64_t> ServiceBook::last_seen(const std::vector<std::string>& keys) {
  std::unordered_map<std::string, int64_t> out;
  if (keys.empty()) return out;
  for (auto& r : rows("SELECT key, at FROM last_seen WHERE key IN (SELECT value FROM json_each(?1))", {key_list(keys)})) {
    out.emplace(r[0], std::stoll(r[1]));
  }
  return out;
}

// Looks for the id first so that a taken one can be told from a failed write. A token hash already
// in use breaks its unique column and counts as Failed. The columns not named here start at the
// schema's defaults.
ServiceBook::Created ServiceBook::create_bot(const Bot& b, std::string_view token_hash) {
  if (bot(b.bot_id)) return Created::Taken;
  return exec("INSERT INTO bots (bot_id, owner, username, display, token_hash) VALUES (?1, ?2, ?3, ?4, ?5)",
              {b.bot_id, b.owner, b.username, b.display, token_hash})
             ? Created::Made
             : Created::Failed;
}

namespace {
// The order here is the order in which `bots_of` and `bot` fill the fields of `Bot` by position,
// so a new column must be added in all three places. The token hash is left out and never reaches
// a `Bot`.
constexpr std::string_view kBotColumns =
    "SELECT bot_id, owner, username, display, commands, settings, url, description, avatar, mau FROM bots ";
}

std::vector<ServiceBook::Bot> ServiceBook::bots_of(std::string_view owner) {
  std::vector<Bot> out;
  for (auto& r : rows(std::string(kBotColumns) + "WHERE owner = ?1 ORDER BY bot_id", {owner})) {
    out.push_back({r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7], r[8], std::stoull(r[9])});
  }
  return out;
}

std::optional<ServiceBook::Bot> ServiceBook::bot(std::string_view bot_id) {
  auto r = rows(std::string(kBotColumns) + "WHERE bot_id = ?1", {bot_id});
  if (r.empty()) return std::nullopt;
  auto& x = r[0];
  return Bot{x[0], x[1], x[2], x[3], x[4], x[5], x[6], x[7], x[8], std::stoull(x[9])};
}

// Finds the bot by the hash exactly as stored; the caller does the hashing. The column is unique,
// so at most one row matches.
std::optional<std::string> ServiceBook::bot_by_token(std::string_view token_hash) {
  auto r = rows("SELECT bot_id FROM bots WHERE token_hash = ?1", {token_hash});
  if (r.empty()) return std::nullopt;
  return r[0][0];
}

bool ServiceBook::set_bot_fields(std::string_view bot_id,
                                 std::initializer_list<std::pair<std::string_view, std::string_view>> f) {
  static constexpr std::string_view kAllowed[] = {"commands", "settings", "url", "description", "avatar"};
  // A column name cannot be bound as a parameter and is joined into the SQL text, which is why
  // only names from the fixed list get that far. The value is bound as usual.
  for (const auto& [column, value] : f) {
    // Column names come from this file only; the check keeps it that way.
    if (std::find(std::begin(kAllowed), std::end(kAllowed), column) == std::end(kAllowed)) return false;
    if (!exec("UPDATE bots SET " + std::string(column) + " = ?2 WHERE bot_id = ?1", {bot_id, value})) return false;
  }
  return true;
}

// The old hash is overwritten, so `bot_by_token` stops finding the bot by its former token at
// once.
bool ServiceBook::set_bot_token(std::string_view bot_id, std::string_view token_hash) {
  return exec("UPDATE bots SET token_hash = ?2 WHERE bot_id = ?1", {bot_id, token_hash});
}

bool ServiceBook::delete_bot(std::string_view bot_id) { return exec("DELETE FROM bots WHERE bot_id = ?1", {bot_id}); }

// Keeps two times: `ts`, and `filed_at`, which `reports_since` counts by.
bool ServiceBook::add_report(std::string_view kind, std::string_view target, std::string_view reporter,
                             std::string_view reason, int64_t ts, int64_t filed_at) {
  const std::string at = std::to_string(ts), filed = std::to_string(filed_at);
  return exec("INSERT INTO reports (kind, target, reporter, reason, ts, filed_at) "
              "VALUES (?1, ?2, ?3, ?4, CAST(?5 AS INTEGER), CAST(?6 AS INTEGER))",
              {kind, target, reporter, reason, at, filed});
}

// COUNT gives one row even when nothing matches, so an empty result means the read failed; the
// caller gets nothing then instead of a misleading zero. A report filed exactly at `since` is not
// counted.
std::optional<size_t> ServiceBook::reports_since(std::string_view reporter, int64_t since) {
  auto r = rows("SELECT COUNT(*) FROM reports WHERE reporter = ?1 AND filed_at > CAST(?2 AS INTEGER)",
                {reporter, std::to_string(since)});
  if (r.empty()) return std::nullopt;
  return static_cast<size_t>(std::stoull(r[0][0]));
}

bool ServiceBook::first_use(std::string_view sig, int64_t stale_after, int64_t now) {
  const std::string stale = std::to_string(stale_after);
  // Every 256th call sweeps. This stays ahead of the insert, because the delete sets the change
  // count that the last line reads.
  if (++since_sweep_ >= kSweepEvery) {
    since_sweep_ = 0;
    exec("DELETE FROM used_signatures WHERE stale_after < CAST(?1 AS INTEGER)", {std::to_string(now)});
  }
  // One statement: filed now, or filed before (a replay).
  if (!exec("INSERT OR IGNORE INTO used_signatures (sig, stale_after) VALUES (?1, CAST(?2 AS INTEGER))", {sig, stale})) {
    // A failed write answers like a replay, so a signature that could not be filed is not
    // accepted.
    return false;
  }
  // An ignored insert changes no row, so zero means the signature was there before. No other write
  // may come between the two on this connection.
  return sqlite3_changes(db_) > 0;
}

// Only looks and files nothing, so `first_use` must still decide in the end. A row past its time
// no longer counts, whether or not a sweep has removed it.
bool ServiceBook::used(std::string_view sig, int64_t now) {
  return !rows("SELECT 1 FROM used_signatures WHERE sig = ?1 AND stale_after >= CAST(?2 AS INTEGER)",
               {sig, std::to_string(now)})
              .empty();
}

// In the directory means having a profile or a username, the same condition `keep_last_seen` puts
// on the times it stores.
bool ServiceBook::in_directory(std::string_view id) {
  const std::string key = account_key(id);
  return !rows("SELECT 1 WHERE EXISTS (SELECT 1 FROM profiles WHERE mavo_id = ?1) "
               "OR EXISTS (SELECT 1 FROM usernames WHERE key = ?1)",
               {key})
              .empty();
}

std::optional<std::string> ServiceBook::group_signer(std::string_view chat_id) {
  auto r = rows("SELECT owner FROM group_signers WHERE chat_id = ?1", {chat_id});
  if (r.empty()) return std::nullopt;
  return r[0][0];
}

// Both must be 64 lowercase hex digits. Claims are compared as text, so allowing capitals would
// let one value pass as two.
bool ServiceBook::epoch_claim_readable(std::string_view name, std::string_view digest) {
  auto lower_hex = [](std::string_view s) {
    return s.size() == 64 &&
           std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
  };
  return lower_hex(name) && lower_hex(digest);
}

ServiceBook::Claim ServiceBook::claim_epoch(std::string_view name, std::string_view digest, int64_t now) {
  // A claim made at time T gives way only once `now` is past T + `kEpochHoldMs`; at exactly that
  // moment it still stands.
  const std::string expired = std::to_string(now - kEpochHoldMs);
  if (++epochs_since_sweep_ >= kSweepEvery) {
    epochs_since_sweep_ = 0;
    exec("DELETE FROM epoch_claims WHERE at < CAST(?1 AS INTEGER)", {expired});
  }
  // A claim past its hold gives way: a commit that every member refused, or that never
  // left its maker, holds the epoch no longer than that.
  if (!exec("INSERT INTO epoch_claims (name, digest, at) VALUES (?1, ?2, CAST(?3 AS INTEGER)) "
            "ON CONFLICT(name) DO UPDATE SET digest = excluded.digest, at = excluded.at "
            "WHERE epoch_claims.at < CAST(?4 AS INTEGER)",
            {name, digest, std::to_string(now), expired}))
    return Claim::Failed;
  // The upsert succeeds even when a live claim kept its row, so who holds the epoch shows only on
  // reading it back. A repeat within the hold leaves `at` alone and does not lengthen the claim.
  auto r = rows("SELECT digest FROM epoch_claims WHERE name = ?1", {name});
  if (r.empty()) return Claim::Failed;
  // The same commit again (sent once more after a lost answer) keeps its claim.
  return r[0][0] == digest ? Claim::Granted : Claim::Taken;
}

// The digest must match too, so a late release by one claimant cannot remove the claim another has
// taken since.
bool ServiceBook::release_epoch(std::string_view name, std::string_view digest) {
  return exec("DELETE FROM epoch_claims WHERE name = ?1 AND digest = ?2", {name, digest});
}

// The latest call wins, and a chat has one signer at a time. Nothing here asks whether the change
// is allowed; that is for the caller to settle first.
bool ServiceBook::set_group_signer(std::string_view chat_id, std::string_view owner) {
  return exec("INSERT INTO group_signers (chat_id, owner) VALUES (?1, ?2) "
              "ON CONFLICT(chat_id) DO UPDATE SET owner = excluded.owner",
              {chat_id, owner});
}

}  // namespace mavo::relay
