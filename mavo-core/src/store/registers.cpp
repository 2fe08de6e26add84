#include <array>

#include "mavo/core/store/store.h"
#include "store/columns.h"

namespace mavo::core {

CoreResult<void> Store::upsert_story(const StoryRow& s) {
  // A repeated story changes only its caption; `seen` survives because the sub-select
  // carries it over, and a new story starts unseen.
  return exec(
      "INSERT INTO stories (poster, story_id, key, mime, w, h, caption, secs, posted_at, seen)\n"
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, COALESCE((SELECT seen FROM stories WHERE "
      "poster=?1 AND story_id=?2), 0))\n"
      "ON CONFLICT(poster, story_id) DO UPDATE SET caption=excluded.caption",
      {s.poster, s.story_id, s.key, s.mime, int64_t{s.w}, int64_t{s.h}, s.caption, int64_t{s.secs},
       s.posted_at});
}

CoreResult<void> Store::insert_story_view(std::string_view story_id, std::string_view viewer,
                                          int64_t viewed_at) {
  return exec(
      "INSERT INTO story_views (story_id, viewer, viewed_at) VALUES (?1, ?2, ?3)\n"
      "ON CONFLICT(story_id, viewer) DO NOTHING",
      {story_id, viewer, viewed_at});
}

CoreResult<std::vector<DeviceRow>> Store::list_devices() {
  return connection().query_rows(
      "SELECT id, name, platform, linked_at, last_seen, is_self,\n"
      "COALESCE(device_fpr, ''), COALESCE(revoked_at, 0) FROM devices\n"
      "ORDER BY is_self DESC, linked_at DESC",
      {}, read_device_row);
}

CoreResult<void> Store::note_device_seen(std::string_view fpr, int64_t ts) {
  const std::array<SqlValue, 2> p{fpr, ts};
  auto r = connection().sql_execute("UPDATE devices SET last_seen = ?2 WHERE device_fpr = ?1 AND last_seen < ?2", p);
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

CoreResult<std::vector<std::string>> Store::revoked_fingerprints() {
  return connection().query_rows("SELECT device_fpr FROM revoked_devices", {}, col0_string);
}

namespace {

struct Claim {
  int64_t ts = 0;
  std::string sender;
};

CoreResult<Claim> read_claim(const SqlRow& row) {
  auto ts = row_get_i64(row, 0);
  if (!ts) return std::unexpected(std::move(ts.error()));
  auto sender = row_get_string(row, 1);
  if (!sender) return std::unexpected(std::move(sender.error()));
  return Claim{*ts, std::move(*sender)};
}

}  // namespace

CoreResult<bool> Store::claim_authority(std::string_view chat_id, std::string_view akey,
                                        int64_t ts, std::string_view sender) {
  // One lock across the lookup and the write makes the compare-and-set atomic for this
  // process.
  auto c = connection();
  const std::array<SqlValue, 2> key{chat_id, akey};
  auto stored = c.query_row("SELECT ts, sender FROM authority_ts WHERE chat_id = ?1 AND akey = ?2",
                            key, read_claim);
  if (!stored) return std::unexpected(std::move(stored.error()));
  // Byte order: char_traits<char> compares as unsigned char.
  if (*stored && !(ts > (*stored)->ts || (ts == (*stored)->ts && sender > (*stored)->sender)))
    return false;
  const std::array<SqlValue, 4> p{chat_id, akey, ts, sender};
  auto w = c.sql_execute(
      "INSERT INTO authority_ts (chat_id, akey, ts, sender) VALUES (?1, ?2, ?3, ?4)\n"
      "ON CONFLICT(chat_id, akey) DO UPDATE SET ts = excluded.ts, sender = excluded.sender",
      p);
  if (!w) return std::unexpected(std::move(w.error()));
  return true;
}

}  // namespace mavo::core
