/*
 * Turns result rows of the store's SELECTs into plain records that own their text and bytes, so
 * they outlive the row, which is valid only until its statement steps again. The readers share the
 * signature that query_row and query_rows take as their `reader` argument. A failure from one ends
 * the query and discards the rows read before it. Columns are matched by position, not by name, so
 * a SELECT, its record and its reader must change together.
 */
#pragma once
// The records read from the store's tables, and their row readers. Each reader takes the
// columns of a result row in record order, by the strict rules of sql.h.
#include <cstdint>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "mavo/core/store/sql.h"

namespace mavo::core {

struct KvEntry {
  std::string key{};
  base::Bytes value{};
  bool operator==(const KvEntry&) const = default;
};

struct ChatRow {
  std::string chat_id{};
  std::optional<std::string> name{};
  bool is_group = false;
  // Counting columns from 0, avatar is 3 and banned is 9, with channel and read_at following as 10
  // and 11. An absent value (NULL) stays distinct from an empty text, also in the comparison
  // below.
  std::optional<std::string> avatar{}, owner{}, admins{}, descr{}, username{}, perms{}, banned{};
  bool channel = false;
  int64_t read_at = 0;
  bool operator==(const ChatRow&) const = default;
};

// Fields stand in the order of kMessageColumns, from chat_id at column 0 to view_once at 16; a
// field inserted midway shifts every later index.
struct MessageRow {
  std::string chat_id{}, msg_id{}, sender{}, body{};
  int64_t ts = 0;
  bool edited = false, deleted = false;
  std::string reactions{};
  std::optional<std::string> fwd{}, attachment{}, reply{};
  std::optional<int64_t> expires_at{};
  std::optional<std::string> poll{}, file{};
  std::string album{}, mentions{};
  bool view_once = false;
  bool operator==(const MessageRow&) const = default;
};

struct SearchHit {
  std::string chat_id{}, msg_id{}, sender{}, body{};
  int64_t ts = 0;
  bool operator==(const SearchHit&) const = default;
};

struct ExpiredMessage {
  std::string chat_id{}, msg_id{};
  bool operator==(const ExpiredMessage&) const = default;
};

struct StoryRow {
  std::string poster{}, story_id{}, key{}, mime{};
  // Narrower than the int64_t that row_get_i64 yields, so a stored integer may not fit.
  uint32_t w = 0, h = 0;
  std::string caption{};
  // A record built without a duration gets 5, not 0.
  uint32_t secs = 5;
  int64_t posted_at = 0;
  bool seen = false;
  bool operator==(const StoryRow&) const = default;
};

struct StoryViewRow {
  std::string viewer{};
  int64_t viewed_at = 0;
  bool operator==(const StoryViewRow&) const = default;
};

struct DeviceRow {
  std::string id{}, name{}, platform{};
  int64_t linked_at = 0, last_seen = 0;
  bool is_self = false;
  std::string device_fpr{};  // empty when none was recorded
  int64_t revoked_at = 0;  // 0 while not revoked
  bool operator==(const DeviceRow&) const = default;
};

struct ScheduledRow {
  std::string id{}, body{};
  int64_t fire_at = 0;
  bool operator==(const ScheduledRow&) const = default;
};

// Unlike ScheduledRow, it names its chat and leaves out the time.
struct DueScheduledRow {
  std::string id{}, chat_id{}, body{};
  bool operator==(const DueScheduledRow&) const = default;
};

// The 17 columns "chat_id, msg_id, sender, body, ts, edited, deleted, reactions, fwd,
// attachment, reply, expires_at, poll, file, album, mentions, view_once".
inline constexpr std::string_view kMessageColumns =
    "chat_id, msg_id, sender, body, ts, edited, deleted, reactions, fwd, attachment, reply, "
    "expires_at, poll, file, album, mentions, view_once";

CoreResult<KvEntry> read_kv_entry(const SqlRow& row);
CoreResult<ChatRow> read_chat_row(const SqlRow& row);
CoreResult<MessageRow> read_message_row(const SqlRow& row);
CoreResult<SearchHit> read_search_hit(const SqlRow& row);
CoreResult<ExpiredMessage> read_expired_message(const SqlRow& row);
CoreResult<StoryRow> read_story_row(const SqlRow& row);
CoreResult<StoryViewRow> read_story_view(const SqlRow& row);
CoreResult<DeviceRow> read_device_row(const SqlRow& row);
CoreResult<ScheduledRow> read_scheduled_row(const SqlRow& row);
CoreResult<DueScheduledRow> read_due_scheduled_row(const SqlRow& row);

}  // namespace mavo::core
