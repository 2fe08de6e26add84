#pragma once
// The encrypted local database of one account: one SQLCipher connection behind one lock,
// and one method per query of the core. Every failure is CoreError::Storage.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "mavo/core/error.h"
#include "mavo/core/store/rows.h"
#include "mavo/core/store/sql.h"

namespace mavo::core {

using OptText = std::optional<std::string_view>;

class Store {
 public:
  // Opens or creates the file at `path` (UTF-8) with `key` as SQLCipher passphrase, creates
  // or upgrades the schema and sets up the full-text index.
  static CoreResult<std::unique_ptr<Store>> open(std::string_view path, std::string_view key);
  // The same opening without encryption. Only for measuring what SQLCipher costs: the
  // program always opens with a key.
  static CoreResult<std::unique_ptr<Store>> open_without_key(std::string_view path);
  ~Store();  // closes the database
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The connection under the store lock, for statements of the caller's own. The lock is
  // held while the returned object lives; the same thread may still call store methods.
  SqlConnection connection();
  // Runs `body` between "BEGIN DEFERRED" and "COMMIT" with the lock held throughout; when
  // the body or the commit fails, the transaction is rolled back and the failure returned.
  CoreResult<void> transaction(const std::function<CoreResult<void>()>& body);
  // Runs `body` in one transaction that is committed whatever the body answers (what it
  // wrote stays, as it would statement by statement) and that does not wait for the
  // disk: a crashed process loses nothing of it, a power cut may lose the last such
  // commits (never one made before a later ordinary commit). Answers the body's failure,
  // else the commit's.
  CoreResult<void> unsynced_transaction(const std::function<CoreResult<void>()>& body);

  // ---- Key-value entries ----
  CoreResult<std::optional<base::Bytes>> kv_get(std::string_view key);
  CoreResult<void> kv_set(std::string_view key, base::BytesView value);
  // The entries whose keys begin with `prefix` (LIKE, so ASCII letters match in either
  // case), in key order.
  CoreResult<std::vector<KvEntry>> kv_scan_prefix(std::string_view prefix);

  // ---- Chats ----
  CoreResult<void> upsert_chat(std::string_view chat_id, base::BytesView group_id,
                               std::string_view peer_inbox);
  CoreResult<void> set_chat_name(std::string_view chat_id, OptText name, bool is_group);
  CoreResult<void> set_chat_avatar(std::string_view chat_id, OptText avatar);
  CoreResult<void> set_chat_owner(std::string_view chat_id, std::string_view owner);
  CoreResult<void> set_chat_admins(std::string_view chat_id, std::string_view admins_json);
  CoreResult<void> set_chat_descr(std::string_view chat_id, OptText descr);
  CoreResult<void> set_chat_username(std::string_view chat_id, OptText username);
  CoreResult<void> set_chat_perms(std::string_view chat_id, OptText perms_json);
  CoreResult<void> set_chat_banned(std::string_view chat_id, std::string_view banned_json);
  CoreResult<void> set_chat_channel(std::string_view chat_id);
  CoreResult<void> set_chat_pinned(std::string_view chat_id, OptText msg_id);
  // 0 turns the timer off.
  CoreResult<void> set_chat_ttl(std::string_view chat_id, uint64_t secs);
  // The read marker only moves forward.
  CoreResult<void> mark_chat_read(std::string_view chat_id, int64_t read_at);

  CoreResult<std::optional<std::pair<base::Bytes, std::string>>> chat_group(
      std::string_view chat_id);
  CoreResult<std::optional<std::string>> chat_name(std::string_view chat_id);
  CoreResult<std::optional<std::string>> chat_owner(std::string_view chat_id);
  // The next three answer the empty text when nothing is stored.
  CoreResult<std::string> chat_admins(std::string_view chat_id);
  CoreResult<std::string> chat_perms(std::string_view chat_id);
  CoreResult<std::string> chat_banned(std::string_view chat_id);
  CoreResult<bool> chat_is_channel(std::string_view chat_id);
  // Present only for a positive stored timer.
  CoreResult<std::optional<int64_t>> chat_ttl(std::string_view chat_id);
  // Every chat but "self-group" and the hidden ones, in no particular order.
  CoreResult<std::vector<ChatRow>> list_chats();

  // ---- Messages ----
  // A chat holds at most one message per non-empty message id: the first one stored. The
  // inserts answer whether the message was stored (false: the id was taken already).
  CoreResult<bool> insert_text_message(std::string_view chat_id, std::string_view msg_id,
                                       std::string_view sender, std::string_view body, int64_t ts,
                                       std::string_view mentions);
  CoreResult<bool> insert_reply_message(std::string_view chat_id, std::string_view msg_id,
                                        std::string_view sender, std::string_view body,
                                        int64_t ts, std::string_view reply);
  CoreResult<bool> insert_forward_message(std::string_view chat_id, std::string_view msg_id,
                                          std::string_view sender, std::string_view body,
                                          int64_t ts, std::string_view fwd);
  CoreResult<bool> insert_poll_message(std::string_view chat_id, std::string_view msg_id,
                                       std::string_view sender, std::string_view body, int64_t ts,
                                       std::string_view poll);
  CoreResult<bool> insert_file_message(std::string_view chat_id, std::string_view msg_id,
                                       std::string_view sender, std::string_view body, int64_t ts,
                                       std::string_view file);
  CoreResult<bool> insert_media_message(std::string_view chat_id, std::string_view msg_id,
                                        std::string_view sender, std::string_view body,
                                        int64_t ts, std::string_view attachment,
                                        std::string_view album, bool view_once);

  // Changes of one message, addressed by chat and message id; no match changes nothing.
  CoreResult<void> edit_message(std::string_view chat_id, std::string_view msg_id,
                                std::string_view body);
  CoreResult<void> set_message_reactions(std::string_view chat_id, std::string_view msg_id,
                                         std::string_view reactions);
  CoreResult<void> set_message_poll(std::string_view chat_id, std::string_view msg_id,
                                    std::string_view poll);
  CoreResult<void> tombstone_message(std::string_view chat_id, std::string_view msg_id);

  CoreResult<std::optional<int64_t>> message_ts(std::string_view chat_id, std::string_view msg_id);
  // The account's other device that sent one of its messages; the first note stays.
  CoreResult<void> note_message_device(std::string_view chat_id, std::string_view msg_id, std::string_view fpr);
  CoreResult<std::optional<std::string>> message_device(std::string_view chat_id, std::string_view msg_id);
  CoreResult<std::optional<std::string>> message_sender(std::string_view chat_id,
                                                        std::string_view msg_id);
  CoreResult<std::string> message_reactions(std::string_view chat_id, std::string_view msg_id);
  CoreResult<std::string> message_poll(std::string_view chat_id, std::string_view msg_id);
  // Matches of the FTS5 expression `match` among messages that are not deleted and have an
  // id, by bm25 score and then newest first, at most `limit` (none for 0 or less).
  CoreResult<std::vector<SearchHit>> search_messages(std::string_view match, int64_t limit);
  // A caller's SELECT of the 17 columns of kMessageColumns, in that order.
  CoreResult<std::vector<MessageRow>> query_messages(std::string_view sql, SqlParams params = {});
  // A record with every column as another device kept it; like any message, not stored
  // when the chat holds one under its id already. True when stored.
  CoreResult<bool> insert_message_row(const MessageRow& m);
  // The highest row id ever given to a message (ids only grow): what is stored later
  // has a greater one.
  CoreResult<int64_t> last_message_row();

  // ---- Stories, devices, revocations, authority registers ----
  // A new story, or only a new caption for a known one.
  CoreResult<void> upsert_story(const StoryRow& story);
  // The first view of a story by a viewer is kept.
  CoreResult<void> insert_story_view(std::string_view story_id, std::string_view viewer,
                                     int64_t viewed_at);
  // This device first, then the others by link time, newest first.
  CoreResult<std::vector<DeviceRow>> list_devices();
  // The listed device with this fingerprint was active at `ts`; an earlier time is kept.
  CoreResult<void> note_device_seen(std::string_view fpr, int64_t ts);
  CoreResult<std::vector<std::string>> revoked_fingerprints();
  // Last writer wins by (ts, sender): true when the claim was greater than the register's
  // and has been recorded.
  CoreResult<bool> claim_authority(std::string_view chat_id, std::string_view akey, int64_t ts,
                                   std::string_view sender);

 private:
  explicit Store(struct sqlite3* db) : db_(db) {}
  static CoreResult<std::unique_ptr<Store>> open_with(std::string_view path,
                                                      std::optional<std::string_view> key);
  CoreResult<void> run_migration(std::string_view statement);
  CoreResult<void> exec(std::string_view sql, std::initializer_list<SqlValue> params);
  CoreResult<bool> insert_message(std::string_view columns, std::initializer_list<SqlValue> params);

  std::recursive_mutex mu_;
  struct sqlite3* db_;
  StatementCache statements_;  // emptied before db_ closes
};

// The member identities of a group in leaf order (as `group_members` lists them), leaving out
// each that is not UTF-8.
std::vector<std::string> member_identities(std::span<const base::Bytes> identities);
// "{chat id}::{member identity}": that member's mailbox for the chat.
std::string mailbox_name(std::string_view chat_id, std::string_view identity);

}  // namespace mavo::core
