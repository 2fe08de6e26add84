// Opening: a new file, a second opening, keys, an upgrade from an earlier version's file,
// failing migrations, and what survives a crash.
#include <signal.h>
#include <sqlcipher/sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "store_fixture.h"

namespace mavo::core {
namespace {

using namespace mavo::core::testing;

// Names come in the table's own column order, which the back() and last-two checks below rely on.
// The table name is pasted into the SQL, so it must be a plain name without quotes.
std::vector<std::string> column_names(Store& store, std::string_view table) {
  return texts(store, "SELECT name FROM pragma_table_info('" + std::string(table) + "')");
}

// Takes a message out of the full-text index behind the triggers' back, so a later rebuild
// shows by bringing it back.
void drop_from_index(Store& store, std::string_view body) {
  // FTS5's 'delete' command takes terms out by the text it is handed, because the index keeps no
  // copy of the body. The body must therefore still be the one that was indexed. The row in
  // messages stays, ready for a rebuild to read.
  const std::array<SqlValue, 1> p{body};
  auto r = store.connection().sql_execute(
      "INSERT INTO messages_fts(messages_fts, rowid, body) "
      "SELECT 'delete', id, body FROM messages WHERE body = ?1",
      p);
  ASSERT_TRUE(r) << r.error().message();
}

using StoreOpen = StoreTest;

TEST_F(StoreOpen, NewFileGetsSchemaIndexAndFlag) {
  auto store = open();
  ASSERT_TRUE(store);
  // In LIKE an underscore stands for exactly one character, so 'messages_fts_%' hides FTS5's
  // helper tables but keeps messages_fts itself, which has nothing after its name.
  auto tables = texts(*store,
                      "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE "
                      "'sqlite_%' AND name NOT LIKE 'messages_fts_%' ORDER BY name");
  EXPECT_EQ(tables, (std::vector<std::string>{"authority_ts", "chats", "contacts", "devices", "kv",
                                              "message_devices", "messages", "messages_fts", "revoked_devices", "revoked_leaves",
                                              "scheduled", "stories", "story_views"}));
  EXPECT_EQ(texts(*store, "SELECT name FROM sqlite_master WHERE type = 'trigger' ORDER BY name"),
            (std::vector<std::string>{"message_devices_gone", "messages_fts_ad", "messages_fts_ai", "messages_fts_au"}));
  // Indexes that SQLite makes by itself for PRIMARY KEY and UNIQUE have a NULL sql, so only those
  // created by a statement are listed.
  EXPECT_EQ(texts(*store,
                  "SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL "
                  "ORDER BY name"),
            (std::vector<std::string>{"messages_chat_msg", "messages_chat_ts", "messages_expiring",
                                      "messages_visible"}));

  // The columns that only migrations add stand last.
  EXPECT_EQ(column_names(*store, "chats").back(), "hidden");
  EXPECT_EQ(column_names(*store, "messages").back(), "album");
  auto devices = column_names(*store, "devices");
  EXPECT_EQ(std::vector<std::string>(devices.end() - 2, devices.end()),
            (std::vector<std::string>{"device_fpr", "revoked_at"}));
  // These are the 17 columns that kHistory reads, plus id.
  EXPECT_EQ(column_names(*store, "messages").size(), 18u);

  auto flag = store->kv_get("fts5_built_v2");
  // The first test is whether the read succeeded, the second whether the key has a row.
  ASSERT_TRUE(flag && *flag);
  EXPECT_EQ(**flag, base::to_bytes("1"));
  EXPECT_EQ(integer(*store, "PRAGMA auto_vacuum"), 1);  // FULL

  // The file is encrypted: its header is not SQLite's plain one.
  store.reset();
  EXPECT_FALSE(file_bytes().starts_with("SQLite format 3"));
}

TEST_F(StoreOpen, ReopeningRebuildsTheIndexOnlyWithoutTheFlag) {
  auto store = open();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->insert_text_message("c", "m1", "alice", "needle in hay", 1, ""));
  // The insert trigger has just indexed this message. With the entry gone, search() finds nothing
  // until a rebuild reads the body from messages again, so a hit later means that a rebuild ran.
  drop_from_index(*store, "needle in hay");
  EXPECT_TRUE(search(*store, "needle").empty());
  auto schema = texts(*store, "SELECT sql FROM sqlite_master WHERE sql IS NOT NULL ORDER BY name");

  // The flag is present: no rebuild, and nothing about the schema changes.
  store = open();
  // The new store was opened in full before the assignment destroyed the old one, so for a moment
  // two connections held the file.
  ASSERT_TRUE(store);
  EXPECT_TRUE(search(*store, "needle").empty());
  EXPECT_EQ(texts(*store, "SELECT sql FROM sqlite_master WHERE sql IS NOT NULL ORDER BY name"),
            schema);

  // Any value counts as present, the empty one too.
  ASSERT_TRUE(store->kv_set("fts5_built_v2", {}));
  store = open();
  ASSERT_TRUE(store);
  EXPECT_TRUE(search(*store, "needle").empty());

  // Without the flag the next opening rebuilds, once.
  ASSERT_TRUE(store->connection().sql_execute("DELETE FROM kv WHERE key = 'fts5_built_v2'"));
  store = open();
  ASSERT_TRUE(store);
  ASSERT_EQ(search(*store, "needle").size(), 1u);
  expect_index_consistent(*store);
  EXPECT_TRUE(store->kv_get("fts5_built_v2").value().has_value());
}

// A store whose index older builds made, without the short-prefix lists, gets them at its
// next opening, with every message still found.
TEST_F(StoreOpen, AnIndexWithoutPrefixListsIsBuiltAgainWithThem) {
  auto store = open();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->insert_text_message("c", "m1", "alice", "needle in hay", 1, ""));
  // Dropping the virtual table drops its helper tables too, while the triggers on messages stay
  // and reach the new table by its name. Storing x'31', the text "1", under the v1 key leaves the
  // file with an old flag but not the one that the opening looks for.
  ASSERT_TRUE(store->connection().batch(
      "DROP TABLE messages_fts;"
      "CREATE VIRTUAL TABLE messages_fts USING fts5(body, content='messages', content_rowid='id',"
      " tokenize='unicode61 remove_diacritics 2');"
      "INSERT INTO messages_fts(messages_fts) VALUES('rebuild');"
      "DELETE FROM kv WHERE key = 'fts5_built_v2';"
      "INSERT INTO kv(key, value) VALUES('fts5_built_v1', x'31');"));
  // sqlite_master keeps the CREATE statement as text, so the options of the index can be read from
  // it.
  const std::string_view definition = "SELECT sql FROM sqlite_master WHERE name = 'messages_fts'";
  ASSERT_EQ(texts(*store, definition).size(), 1u);
  EXPECT_EQ(texts(*store, definition)[0].find("prefix"), std::string::npos);

  store = open();
  ASSERT_TRUE(store);
  ASSERT_EQ(texts(*store, definition).size(), 1u);
  EXPECT_NE(texts(*store, definition)[0].find("prefix='1 2'"), std::string::npos);
  // FTS5 answers prefix queries without prefix lists too, only more slowly. These two searches,
  // one for each listed length, show that the message was indexed again; the definition above
  // shows that the lists exist.
  EXPECT_EQ(search(*store, "\"n\"*").size(), 1u);
  EXPECT_EQ(search(*store, "\"ne\"*").size(), 1u);
  expect_index_consistent(*store);
  EXPECT_TRUE(store->kv_get("fts5_built_v2").value().has_value());
}

TEST_F(StoreOpen, WrongKeyFailsAndLeavesTheFileAlone) {
  const std::string key = "it's a key with 'quotes'";
  {
    auto store = open(key);
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->insert_text_message("c", "m1", "alice", "hello", 1, ""));
  }
  // The block above has closed the store, so these bytes are the finished file and not one still
  // in use.
  std::string before = file_bytes();
  ASSERT_FALSE(before.empty());

  // The first wrong key is the right one cut short, so a key truncated at its inner quotes would
  // show up here. SQLCipher does not check a key when it is set; the mismatch appears at the first
  // read of a page, as SQLite's usual error for a foreign file.
  for (std::string_view wrong : {std::string_view("it's a key"), kKey}) {
    auto s = Store::open(path(), wrong);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind(), CoreError::Storage);
    EXPECT_EQ(s.error().message(), "local storage: file is not a database");
  }
  auto plain = Store::open_without_key(path());
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().detail(), "file is not a database");
  // SQLCipher refuses an empty key outright.
  auto empty = Store::open(path(), "");
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().detail().starts_with("An error occurred with PRAGMA key or rekey."))
      << empty.error().detail();
  // Equal bytes show that no failed opening got as far as writing schema or migrations. A leftover
  // journal could be taken by the next opening for an interrupted transaction.
  EXPECT_EQ(file_bytes(), before);
  EXPECT_FALSE(std::filesystem::exists(path("mavo.db-journal")));

  auto again = open(key);
  ASSERT_TRUE(again);
  EXPECT_EQ(history(*again, "c").size(), 1u);
}

TEST_F(StoreOpen, PathsThatCannotReachSQLite) {
  // The length is given because a view made from the bare literal would end at the NUL. "/tmp/a"
  // fills positions 0 to 5, which puts the NUL at 6.
  auto nul = Store::open(std::string_view("/tmp/a\0b", 8), kKey);
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().detail(), "nul byte found in provided data at position: 6");

  // The byte 0xFF never occurs in UTF-8. The message shows it as the replacement character U+FFFD,
  // encoded EF BF BD.
  auto bad = Store::open("/tmp/bad-\xFF.db", kKey);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().detail(), "Invalid path: /tmp/bad-\xEF\xBF\xBD.db");

  // SQLite creates a missing file but not missing directories.
  auto missing = Store::open((dir_ / "no" / "such" / "dir.db").string(), kKey);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().detail(), "unable to open database file");
}

// Runs statements on a raw keyed connection, as an earlier version of the program would.
void build_file(const std::string& path, std::string_view key, const char* sql) {
  // This goes to SQLite directly because Store::open would create today's schema. The key must be
  // set before the first statement touches the file, and the connection is closed so that the test
  // can open the result.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_key(db, key.data(), static_cast<int>(key.size())), SQLITE_OK);
  char* err = nullptr;
  int rc = sqlite3_exec(db, sql, nullptr, nullptr, &err);
  EXPECT_EQ(rc, SQLITE_OK) << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(db);
}

TEST_F(StoreOpen, EarlierVersionFileIsUpgradedAndItsMessagesBecomeSearchable) {
  build_file(path(), kKey, R"sql(
    CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, chat_id TEXT NOT NULL,
                           sender TEXT NOT NULL, body TEXT NOT NULL, ts INTEGER NOT NULL);
    CREATE TABLE kv (key TEXT PRIMARY KEY, value BLOB NOT NULL);
    CREATE TABLE chats (chat_id TEXT PRIMARY KEY, group_id BLOB NOT NULL,
                        peer_inbox TEXT NOT NULL);
    CREATE TABLE devices (id TEXT PRIMARY KEY, name TEXT NOT NULL, platform TEXT NOT NULL,
                          linked_at INTEGER NOT NULL, last_seen INTEGER NOT NULL,
                          is_self INTEGER NOT NULL DEFAULT 0);
    INSERT INTO messages (chat_id, sender, body, ts) VALUES ('c1', 'alice', 'ancient ruins', 10);
    INSERT INTO messages (chat_id, sender, body, ts) VALUES ('c1', 'bob', 'café olé', 20);
    INSERT INTO chats VALUES ('c1', x'0102', 'inbox');
    INSERT INTO devices (id, name, platform, linked_at, last_seen) VALUES ('d', 'pc', 'win', 1, 2);
  )sql");

  auto store = open();
  ASSERT_TRUE(store);
  auto rows = history(*store, "c1");
  // kHistory names columns that the old table lacked, so it runs only if the migration added them.
  // The old rows show the defaults: empty text, false, and no value for fwd.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].msg_id, "");
  EXPECT_EQ(rows[0].reactions, "");
  EXPECT_FALSE(rows[0].edited);
  EXPECT_EQ(rows[0].album, "");
  EXPECT_FALSE(rows[0].fwd.has_value());

  // Old rows reach the index through the one-time rebuild; diacritics fold away.
  EXPECT_EQ(integer(*store, "SELECT count(*) FROM messages_fts WHERE messages_fts MATCH 'ruins'"), 1);
  // The count asks the index itself because search() leaves out rows with an empty message id, as
  // these old ones have.
  EXPECT_EQ(integer(*store, "SELECT count(*) FROM messages_fts WHERE messages_fts MATCH 'cafe'"), 1);
  expect_index_consistent(*store);
  EXPECT_EQ(column_names(*store, "messages").size(), 18u);
  EXPECT_EQ(column_names(*store, "chats").size(), 17u);

  auto chats = store->list_chats();
  ASSERT_TRUE(chats);
  ASSERT_EQ(chats->size(), 1u);
  EXPECT_EQ(chats->at(0).read_at, 0);
  auto devices = store->list_devices();
  ASSERT_TRUE(devices);
  ASSERT_EQ(devices->size(), 1u);
  EXPECT_EQ(devices->at(0).device_fpr, "");
  EXPECT_EQ(devices->at(0).revoked_at, 0);

  // New messages join the old ones in the index.
  ASSERT_TRUE(store->insert_text_message("c1", "m3", "alice", "new ruins", 30, ""));
  EXPECT_EQ(search(*store, "ruins").size(), 1u);  // the old row has no message id
  EXPECT_EQ(integer(*store, "SELECT count(*) FROM messages_fts WHERE messages_fts MATCH 'ruins'"), 2);
}

TEST_F(StoreOpen, MigrationFailingForAnotherReasonFailsTheOpening) {
  // A devices view where a table should be: adding its columns fails, and not because they
  // exist.
  build_file(path(), kKey,
             "CREATE VIEW devices AS SELECT 1 AS id, 'n' AS name, 'p' AS platform, 0 AS linked_at, "
             "0 AS last_seen, 0 AS is_self;");
  // Store::open is called directly because the fixture's open() would count the expected failure
  // as a test failure.
  auto s = Store::open(path(), kKey);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), CoreError::Storage);
  EXPECT_EQ(s.error().detail(), "Cannot add a column to a view");
}

// A child keeps committing transactions of messages until it is killed; every transaction
// it reported as committed must be there afterwards, and none may be there in part.
TEST_F(StoreOpen, KilledWriterLosesNoCommittedTransaction) {
  constexpr int kPerTx = 5;
  constexpr int kWaitFor = 12;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(fds[0]);
    // The child opens its own store after the fork, since an SQLite connection must not be carried
    // across one. It leaves only through _exit or the kill, so it never returns into the test
    // framework or runs TearDown, which would delete the folder under the parent.
    auto s = Store::open(path(), kKey);
    if (!s) _exit(2);
    Store& store = **s;
    for (int32_t tx = 0;; ++tx) {
      auto r = store.transaction([&]() -> CoreResult<void> {
        for (int j = 0; j < kPerTx; ++j) {
          std::string id = "m" + std::to_string(tx) + "-" + std::to_string(j);
          std::string body = "crash test body " + id + " " + std::string(200, 'x');
          // The transaction number is stored as ts, which lets the parent group the rows by
          // transaction.
          auto ins = store.insert_text_message("chat", id, "alice", body, tx, "");
          if (!ins) return std::unexpected(ins.error());
        }
        return {};
      });
      if (!r) _exit(3);
      // The number is sent only after the transaction has returned, so a reported one is
      // committed. A kill between the two leaves a whole transaction unreported, which the checks
      // below accept. Writes this small to a pipe are never split.
      if (write(fds[1], &tx, sizeof tx) != sizeof tx) _exit(4);
    }
  }
  // While the parent held a writing end, read would never report the end of the pipe, and the loop
  // after the kill, which collects numbers sent in the meantime, would hang.
  close(fds[1]);
  std::set<int32_t> committed;
  int32_t tx;
  while (static_cast<int>(committed.size()) < kWaitFor && read(fds[0], &tx, sizeof tx) == sizeof tx)
    committed.insert(tx);
  ASSERT_EQ(static_cast<int>(committed.size()), kWaitFor) << "the writer stopped early";
  kill(child, SIGKILL);
  int status = 0;
  // Once the child is reaped its file locks are gone and nothing writes to the file any more.
  waitpid(child, &status, 0);
  // An exit with code 2, 3 or 4 would mean that the child failed by itself before the signal came.
  EXPECT_TRUE(WIFSIGNALED(status));
  while (read(fds[0], &tx, sizeof tx) == sizeof tx) committed.insert(tx);
  close(fds[0]);

  // On this opening SQLite discards what the interrupted transaction left behind. SIGKILL ends
  // only the process, so this covers a crash of the program and not a loss of power.
  auto store = open();
  ASSERT_TRUE(store);
  EXPECT_EQ(texts(*store, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  expect_index_consistent(*store);
  auto rows = history(*store, "chat");
  std::map<int64_t, int> per_tx;
  for (const auto& r : rows) ++per_tx[r.ts];
  // This covers unreported transactions too: one with 3 of its 5 rows stored would fail here.
  for (auto [t, n] : per_tx) EXPECT_EQ(n, kPerTx) << "transaction " << t << " stored in part";
  // A reported transaction without rows gets a count of 0 from operator[] and fails. That lookup
  // adds entries to the map, so this loop has to come after the one above.
  for (int32_t c : committed) EXPECT_EQ(per_tx[c], kPerTx) << "committed transaction " << c << " lost";
}

}  // namespace
}  // namespace mavo::core
