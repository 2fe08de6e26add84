#pragma once
// The store's schema: the tables, the additive migrations, the indexes and the full-text
// index with its triggers. Files move forward only: nothing here removes or renames.
#include <array>
#include <string_view>

namespace mavo::core {

// Columns the product gained later exist only through kMigrations, so in a new file they
// stand last in their tables.
inline constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS messages (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  chat_id TEXT NOT NULL,
  msg_id TEXT NOT NULL DEFAULT '',
  sender TEXT NOT NULL,
  body TEXT NOT NULL,
  ts INTEGER NOT NULL,
  edited INTEGER NOT NULL DEFAULT 0,
  deleted INTEGER NOT NULL DEFAULT 0,
  reactions TEXT NOT NULL DEFAULT '',
  fwd TEXT,
  attachment TEXT,
  reply TEXT,
  expires_at INTEGER,
  poll TEXT,
  file TEXT,
  mentions TEXT NOT NULL DEFAULT '',
  view_once INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS kv (
  key TEXT PRIMARY KEY,
  value BLOB NOT NULL
);
CREATE TABLE IF NOT EXISTS chats (
  chat_id TEXT PRIMARY KEY,
  group_id BLOB NOT NULL,
  peer_inbox TEXT NOT NULL,
  pinned TEXT,
  ttl INTEGER,
  name TEXT,
  is_group INTEGER NOT NULL DEFAULT 0,
  avatar TEXT,
  owner TEXT,
  admins TEXT,
  descr TEXT,
  username TEXT,
  perms TEXT,
  banned TEXT,
  channel INTEGER NOT NULL DEFAULT 0,
  read_at INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS scheduled (
  id TEXT PRIMARY KEY,
  chat_id TEXT NOT NULL,
  body TEXT NOT NULL,
  fire_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS contacts (
  mavo_id TEXT PRIMARY KEY,
  added_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS stories (
  poster TEXT NOT NULL,
  story_id TEXT NOT NULL,
  key TEXT NOT NULL,
  mime TEXT NOT NULL,
  w INTEGER NOT NULL,
  h INTEGER NOT NULL,
  caption TEXT NOT NULL DEFAULT '',
  secs INTEGER NOT NULL DEFAULT 5,
  posted_at INTEGER NOT NULL,
  seen INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (poster, story_id)
);
CREATE TABLE IF NOT EXISTS story_views (
  story_id TEXT NOT NULL,
  viewer TEXT NOT NULL,
  viewed_at INTEGER NOT NULL,
  PRIMARY KEY (story_id, viewer)
);
CREATE TABLE IF NOT EXISTS devices (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  platform TEXT NOT NULL,
  linked_at INTEGER NOT NULL,
  last_seen INTEGER NOT NULL,
  is_self INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS authority_ts (
  chat_id TEXT NOT NULL,
  akey TEXT NOT NULL,
  ts INTEGER NOT NULL,
  sender TEXT NOT NULL,
  PRIMARY KEY (chat_id, akey)
);
CREATE TABLE IF NOT EXISTS revoked_devices (
  device_fpr TEXT PRIMARY KEY,
  revoked_at INTEGER NOT NULL
);
-- Which of the account's other devices sent a message of its own; a message this
-- device sent, or one that came with a link's history, has no row.
CREATE TABLE IF NOT EXISTS message_devices (
  chat_id TEXT NOT NULL,
  msg_id TEXT NOT NULL,
  device_fpr TEXT NOT NULL,
  PRIMARY KEY (chat_id, msg_id)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS revoked_leaves (
  account TEXT NOT NULL,
  device_fpr TEXT NOT NULL,
  revoked_at INTEGER NOT NULL,
  PRIMARY KEY (account, device_fpr)
) WITHOUT ROWID;
)sql";

// Run at every opening, in order. An ADD COLUMN fails with "duplicate column name" where
// the column exists already. The indexes come last, once their columns exist: history
// pages read one chat in time order; every message update and lookup goes by chat and
// message id; and the search ranks its matches through the small index of searchable
// messages before it reads the few rows it returns; the expiry sweep, which runs before
// every history read, finds the few messages with a timer without reading the others.
inline constexpr std::array<std::string_view, 35> kMigrations = {
    "ALTER TABLE messages ADD COLUMN msg_id TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE messages ADD COLUMN edited INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE messages ADD COLUMN deleted INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE messages ADD COLUMN reactions TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE messages ADD COLUMN fwd TEXT",
    "ALTER TABLE messages ADD COLUMN attachment TEXT",
    "ALTER TABLE messages ADD COLUMN reply TEXT",
    "ALTER TABLE messages ADD COLUMN expires_at INTEGER",
    "ALTER TABLE messages ADD COLUMN poll TEXT",
    "ALTER TABLE messages ADD COLUMN file TEXT",
    "ALTER TABLE chats ADD COLUMN pinned TEXT",
    "ALTER TABLE chats ADD COLUMN ttl INTEGER",
    "ALTER TABLE chats ADD COLUMN name TEXT",
    "ALTER TABLE chats ADD COLUMN is_group INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE chats ADD COLUMN avatar TEXT",
    "ALTER TABLE chats ADD COLUMN owner TEXT",
    "ALTER TABLE chats ADD COLUMN admins TEXT",
    "ALTER TABLE chats ADD COLUMN descr TEXT",
    "ALTER TABLE chats ADD COLUMN username TEXT",
    "ALTER TABLE chats ADD COLUMN perms TEXT",
    "ALTER TABLE chats ADD COLUMN banned TEXT",
    "ALTER TABLE chats ADD COLUMN channel INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE chats ADD COLUMN read_at INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE chats ADD COLUMN hidden INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE messages ADD COLUMN album TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE messages ADD COLUMN mentions TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE messages ADD COLUMN view_once INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE devices ADD COLUMN device_fpr TEXT",
    "ALTER TABLE devices ADD COLUMN revoked_at INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE scheduled ADD COLUMN error TEXT",
    "CREATE INDEX IF NOT EXISTS messages_chat_ts ON messages(chat_id, ts)",
    "CREATE INDEX IF NOT EXISTS messages_chat_msg ON messages(chat_id, msg_id)",
    "CREATE INDEX IF NOT EXISTS messages_visible ON messages(id, ts) "
    "WHERE deleted = 0 AND msg_id != ''",
    "CREATE INDEX IF NOT EXISTS messages_expiring ON messages(expires_at) "
    "WHERE expires_at IS NOT NULL AND deleted = 0",
    // A message that goes takes the note of its device with it.
    "CREATE TRIGGER IF NOT EXISTS message_devices_gone AFTER DELETE ON messages BEGIN "
    "DELETE FROM message_devices WHERE chat_id = old.chat_id AND msg_id = old.msg_id; END",
};

// External content: the index keeps no copy of the bodies; the triggers keep it in step
// with every insert, delete and update of a messages row.
inline constexpr std::string_view kFullTextIndex = R"sql(
CREATE VIRTUAL TABLE IF NOT EXISTS messages_fts USING fts5(
  body,
  content='messages',
  content_rowid='id',
  tokenize='unicode61 remove_diacritics 2',
  -- A word's first one or two letters have lists of their own: the first letters typed
  -- into the search field read one list, not the lists of every word they begin.
  prefix='1 2'
);
CREATE TRIGGER IF NOT EXISTS messages_fts_ai AFTER INSERT ON messages BEGIN
  INSERT INTO messages_fts(rowid, body) VALUES (new.id, new.body);
END;
CREATE TRIGGER IF NOT EXISTS messages_fts_ad AFTER DELETE ON messages BEGIN
  INSERT INTO messages_fts(messages_fts, rowid, body) VALUES('delete', old.id, old.body);
END;
CREATE TRIGGER IF NOT EXISTS messages_fts_au AFTER UPDATE ON messages BEGIN
  INSERT INTO messages_fts(messages_fts, rowid, body) VALUES('delete', old.id, old.body);
  INSERT INTO messages_fts(rowid, body) VALUES (new.id, new.body);
END;
)sql";

// Present once the index has been rebuilt over every stored message.
inline constexpr std::string_view kIndexFlag = "fts5_built_v2";

}  // namespace mavo::core
