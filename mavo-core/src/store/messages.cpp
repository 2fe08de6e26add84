#include <sqlcipher/sqlite3.h>

#include <algorithm>
#include <array>
#include <limits>

#include "mavo/core/store/store.h"
#include "store/columns.h"
#include "store/rank.h"

namespace mavo::core {

// Nothing in the sender's hands stops two senders from using one message id, so a chat keeps
// the first message stored under a non-empty id and later ones are not stored. Every update
// and lookup then addresses that one row (the first by id, also in files written before this
// rule, which may hold duplicates).
namespace {

constexpr std::string_view kGuard =
    "\nWHERE ?2 = '' OR NOT EXISTS (SELECT 1 FROM messages WHERE chat_id = ?1 AND msg_id = ?2)";
constexpr std::string_view kFirstRow =
    " WHERE id = (SELECT id FROM messages WHERE chat_id = ?1 AND msg_id = ?2 ORDER BY id LIMIT 1)";
constexpr std::string_view kFirstMatch =
    " FROM messages WHERE chat_id = ?1 AND msg_id = ?2 ORDER BY id LIMIT 1";

std::string select(std::string_view column) {
  return "SELECT " + std::string(column) + std::string(kFirstMatch);
}

}  // namespace

CoreResult<bool> Store::insert_message(std::string_view columns,
                                       std::initializer_list<SqlValue> params) {
  std::string sql = "INSERT INTO messages (chat_id, msg_id, sender, body, ts, " +
                    std::string(columns) + ")\nSELECT ?1";
  for (size_t i = 2; i <= params.size(); ++i) sql += ", ?" + std::to_string(i);
  sql += kGuard;
  auto r = connection().sql_execute(sql, params);
  if (!r) return std::unexpected(std::move(r.error()));
  return *r > 0;
}

CoreResult<bool> Store::insert_message_row(const MessageRow& m) {
  return insert_message("edited, deleted, reactions, fwd, attachment, reply, expires_at, poll, file, album, mentions, "
                        "view_once",
                        {std::string_view(m.chat_id), std::string_view(m.msg_id), std::string_view(m.sender),
                         std::string_view(m.body), m.ts, sql_flag(m.edited), sql_flag(m.deleted),
                         std::string_view(m.reactions), sql_opt_text(m.fwd), sql_opt_text(m.attachment),
                         sql_opt_text(m.reply), m.expires_at ? SqlValue(*m.expires_at) : SqlValue(std::monostate{}),
                         sql_opt_text(m.poll), sql_opt_text(m.file), std::string_view(m.album),
                         std::string_view(m.mentions), sql_flag(m.view_once)});
}

CoreResult<int64_t> Store::last_message_row() {
  // The sequence outlives deleted rows; a store without any message yet has none.
  auto seq = connection().query_rows("SELECT seq FROM sqlite_sequence WHERE name = 'messages'", {}, col0_i64);
  if (!seq) return std::unexpected(seq.error());
  return seq->empty() ? int64_t{0} : seq->front();
}

CoreResult<bool> Store::insert_text_message(std::string_view chat_id, std::string_view msg_id,
                                            std::string_view sender, std::string_view body,
                                            int64_t ts, std::string_view mentions) {
  return insert_message("mentions", {chat_id, msg_id, sender, body, ts, mentions});
}

CoreResult<bool> Store::insert_reply_message(std::string_view chat_id, std::string_view msg_id,
                                             std::string_view sender, std::string_view body,
                                             int64_t ts, std::string_view reply) {
  return insert_message("reply", {chat_id, msg_id, sender, body, ts, reply});
}

CoreResult<bool> Store::insert_forward_message(std::string_view chat_id, std::string_view msg_id,
                                               std::string_view sender, std::string_view body,
                                               int64_t ts, std::string_view fwd) {
  return insert_message("fwd", {chat_id, msg_id, sender, body, ts, fwd});
}

CoreResult<bool> Store::insert_poll_message(std::string_view chat_id, std::string_view msg_id,
                                            std::string_view sender, std::string_view body,
                                            int64_t ts, std::string_view poll) {
  return insert_message("poll", {chat_id, msg_id, sender, body, ts, poll});
}

CoreResult<bool> Store::insert_file_message(std::string_view chat_id, std::string_view msg_id,
                                            std::string_view sender, std::string_view body,
                                            int64_t ts, std::string_view file) {
  return insert_message("file", {chat_id, msg_id, sender, body, ts, file});
}

CoreResult<bool> Store::insert_media_message(std::string_view chat_id, std::string_view msg_id,
                                             std::string_view sender, std::string_view body,
                                             int64_t ts, std::string_view attachment,
                                             std::string_view album, bool view_once) {
  return insert_message("attachment, album, view_once",
                        {chat_id, msg_id, sender, body, ts, attachment, album, sql_flag(view_once)});
}

CoreResult<void> Store::edit_message(std::string_view chat_id, std::string_view msg_id,
                                     std::string_view body) {
  return exec("UPDATE messages SET body = ?3, edited = 1" + std::string(kFirstRow),
              {chat_id, msg_id, body});
}

CoreResult<void> Store::set_message_reactions(std::string_view chat_id, std::string_view msg_id,
                                              std::string_view reactions) {
  return exec("UPDATE messages SET reactions = ?3" + std::string(kFirstRow),
              {chat_id, msg_id, reactions});
}

CoreResult<void> Store::set_message_poll(std::string_view chat_id, std::string_view msg_id,
                                         std::string_view poll) {
  return exec("UPDATE messages SET poll = ?3" + std::string(kFirstRow), {chat_id, msg_id, poll});
}

CoreResult<void> Store::tombstone_message(std::string_view chat_id, std::string_view msg_id) {
  return exec(
      "UPDATE messages SET deleted = 1, body = '', attachment = NULL, file = NULL, poll = NULL, "
      "reply = NULL" +
          std::string(kFirstRow),
      {chat_id, msg_id});
}

CoreResult<std::optional<int64_t>> Store::message_ts(std::string_view chat_id,
                                                     std::string_view msg_id) {
  const std::array<SqlValue, 2> p{chat_id, msg_id};
  return connection().query_row(select("ts"), p, col0_i64);
}

CoreResult<std::optional<std::string>> Store::message_sender(std::string_view chat_id,
                                                             std::string_view msg_id) {
  const std::array<SqlValue, 2> p{chat_id, msg_id};
  return connection().query_row(select("sender"), p, col0_string);
}

CoreResult<void> Store::note_message_device(std::string_view chat_id, std::string_view msg_id,
                                           std::string_view fpr) {
  const std::array<SqlValue, 3> p{chat_id, msg_id, fpr};
  auto r = connection().sql_execute(
      "INSERT OR IGNORE INTO message_devices (chat_id, msg_id, device_fpr) VALUES (?1, ?2, ?3)", p);
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

CoreResult<std::optional<std::string>> Store::message_device(std::string_view chat_id, std::string_view msg_id) {
  const std::array<SqlValue, 2> p{chat_id, msg_id};
  return connection().query_row("SELECT device_fpr FROM message_devices WHERE chat_id = ?1 AND msg_id = ?2", p,
                                col0_string);
}

CoreResult<std::string> Store::message_reactions(std::string_view chat_id,
                                                 std::string_view msg_id) {
  const std::array<SqlValue, 2> p{chat_id, msg_id};
  auto r = connection().query_row(select("reactions"), p, col0_string);
  if (!r) return std::unexpected(std::move(r.error()));
  return r->value_or(std::string());
}

CoreResult<std::string> Store::message_poll(std::string_view chat_id, std::string_view msg_id) {
  const std::array<SqlValue, 2> p{chat_id, msg_id};
  auto r = connection().query_row(select("poll"), p, col0_opt_string);
  if (!r) return std::unexpected(std::move(r.error()));
  if (!*r || !**r) return std::string();
  return std::move(***r);
}

namespace {

// Every match with its bm25 score, in the index's own order: scored from the index's
// tables alone, and left unsorted, which SQLite's sorter does slowly for many rows. A
// match that cannot enter the page comes with no score, and without its length read.
constexpr std::string_view kScoredMatches =
    "SELECT rowid, mavo_rank(messages_fts) FROM messages_fts WHERE messages_fts MATCH ?1";
// The time of a match that may be shown, from the small index of searchable messages.
constexpr std::string_view kSearchableTs =
    "SELECT ts FROM messages INDEXED BY messages_visible\n"
    "WHERE id = ?1 AND deleted = 0 AND msg_id != ''";
constexpr std::string_view kHitRow =
    "SELECT chat_id, msg_id, sender, body, ts FROM messages WHERE id = ?1";

struct RankedMatch {
  double score;
  int64_t ts, id;
};

// The answer's order: the lower score first, then the newer, then the later stored.
bool ranks_before(const RankedMatch& a, const RankedMatch& b) {
  if (a.score != b.score) return a.score < b.score;
  if (a.ts != b.ts) return a.ts > b.ts;
  return a.id > b.id;
}

}  // namespace

// Keeps the best `limit` matches in a heap whose top is the worst kept. A match scored
// worse than that one cannot enter, so its message is never read: a common word costs
// its scoring in the index and a look-up for the few matches that enter, not a read of
// every matching message nor a sort of all of them.
CoreResult<std::vector<SearchHit>> Store::search_messages(std::string_view match, int64_t limit) {
  std::vector<SearchHit> out;
  if (limit <= 0) return out;
  const auto want = static_cast<size_t>(limit);
  std::vector<RankedMatch> kept;
  RankCutoff cutoff;
  // One read transaction: each statement on its own would take the file's locks again.
  auto read = transaction([&]() -> CoreResult<void> {
    auto c = connection();
    const std::array<SqlValue, 1> m{match};
    auto scored = c.query(kScoredMatches, m, [&](const SqlRow& row) -> CoreResult<bool> {
      auto id = row_get_i64(row, 0);
      if (!id) return std::unexpected(std::move(id.error()));
      if (sqlite3_column_type(row.statement(), 1) == SQLITE_NULL) return true;  // worse than every kept
      const double score = sqlite3_column_double(row.statement(), 1);
      if (kept.size() == want && score > kept.front().score) return true;
      const std::array<SqlValue, 1> p{*id};
      auto ts = c.query_row(kSearchableTs, p, col0_i64);
      if (!ts) return std::unexpected(std::move(ts.error()));
      if (!*ts) return true;  // deleted, or a notice without an id
      const RankedMatch candidate{score, **ts, *id};
      if (kept.size() == want) {
        if (!ranks_before(candidate, kept.front())) return true;
        std::pop_heap(kept.begin(), kept.end(), ranks_before);
        kept.pop_back();
      }
      kept.push_back(candidate);
      std::push_heap(kept.begin(), kept.end(), ranks_before);
      if (kept.size() == want) cutoff.set(kept.front().score);
      return true;
    });
    if (!scored) return std::unexpected(std::move(scored.error()));
    std::sort_heap(kept.begin(), kept.end(), ranks_before);
    out.reserve(kept.size());
    for (const auto& k : kept) {
      const std::array<SqlValue, 1> p{k.id};
      auto hit = c.query_row(kHitRow, p, read_search_hit);
      if (!hit) return std::unexpected(std::move(hit.error()));
      if (*hit) out.push_back(std::move(**hit));
    }
    return {};
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return out;
}

CoreResult<std::vector<MessageRow>> Store::query_messages(std::string_view sql, SqlParams params) {
  return connection().query_rows(sql, params, read_message_row);
}

}  // namespace mavo::core
