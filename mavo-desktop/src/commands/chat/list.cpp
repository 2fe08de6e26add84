// The chat list: every visible chat row with its group record, its last message and the
// number of messages from others since this device last read it, newest activity first.
#include <algorithm>
#include <charconv>

#include "base/encoding.h"
#include "mavo/core/engine/client.h"
#include "mavo/crypto/member.h"
#include "mavo/desktop/commands/chat/chat_local.h"
#include "mavo/desktop/log.h"

namespace mavo::desktop {

using nlohmann::json;

namespace {

json opt(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

// A column that must hold one JSON value of the wanted shape; anything else reads as empty.
json column_as(const std::optional<std::string>& text, bool object) {
  json empty = object ? json::object() : json::array();
  if (!text) return empty;
  json v = json::parse(*text, nullptr, false);
  if (v.is_discarded() || (object ? !v.is_object() : !v.is_array())) return empty;
  for (const auto& item : v) {
    if (!item.is_string()) return empty;
  }
  return v;
}

std::string own_read_key(std::string_view chat_id) { return "read-own:" + std::string(chat_id); }

struct Last {
  std::string id, sender, body;
  int64_t ts = 0;
  bool deleted = false;
  std::optional<std::string> attachment, file, poll;
};

// The newest message of a chat, read backwards along the (chat_id, ts) index.
constexpr std::string_view kLast =
    "SELECT msg_id, sender, body, ts, deleted, attachment IS NOT NULL, file, poll FROM messages "
    "WHERE chat_id = ?1 ORDER BY ts DESC, id DESC LIMIT 1";

core::CoreResult<Last> read_last(const core::SqlRow& r) {
  Last l;
  auto id = core::row_get_string(r, 0);
  auto sender = core::row_get_string(r, 1);
  auto body = core::row_get_string(r, 2);
  auto ts = core::row_get_i64(r, 3);
  auto deleted = core::row_get_flag(r, 4);
  auto attached = core::row_get_flag(r, 5);
  auto file = core::row_get_opt_string(r, 6);
  auto poll = core::row_get_opt_string(r, 7);
  if (!id || !sender || !body || !ts || !deleted || !attached || !file || !poll) {
    return core::core_fail(core::CoreError::Storage, "unreadable message row");
  }
  l = {std::move(*id), std::move(*sender), std::move(*body), *ts, *deleted, std::nullopt, std::move(*file), std::move(*poll)};
  // The picture's bytes stay out of the list: the row only says there is one.
  if (*attached) l.attachment = "";
  return l;
}

// Messages from others after the later of this device's read mark and the own last message.
core::CoreResult<int64_t> unread_count(core::Client& c, const std::string& chat_id) {
  int64_t seen = 0;
  auto mark = c.store->kv_get(own_read_key(chat_id));
  if (!mark) return std::unexpected(mark.error());
  if (*mark) {
    auto text = base::to_string(**mark);
    std::from_chars(text.data(), text.data() + text.size(), seen);
  }
  const core::SqlValue p[] = {std::string_view(chat_id), std::string_view(c.identity), seen};
  auto n = c.store->connection().query_row<int64_t>(
      "SELECT COUNT(*) FROM messages WHERE chat_id = ?1 AND sender != ?2 AND deleted = 0 AND ts > MAX(?3, "
      "COALESCE((SELECT MAX(ts) FROM messages WHERE chat_id = ?1 AND sender = ?2), 0))",
      p, +[](const core::SqlRow& r) { return core::row_get_i64(r, 0); });
  if (!n) return std::unexpected(n.error());
  return n->value_or(0);
}

struct Listed {
  core::ChatRow row;
  std::vector<std::string> members;
  std::optional<Last> last;
  int64_t unread = 0;
};

json write_item(const Listed& l) {
  const auto& c = l.row;
  json item = {{"chatId", c.chat_id},
               {"name", opt(c.name)},
               {"isGroup", c.is_group},
               {"members", l.members},
               {"avatar", opt(c.avatar)},
               {"owner", opt(c.owner)},
               {"roles", column_as(c.admins, true)},
               {"descr", opt(c.descr)},
               {"username", opt(c.username)},
               {"perms", opt(c.perms)},
               {"banned", column_as(c.banned, false)},
               {"isChannel", c.channel},
               {"readAt", c.read_at}};
  if (l.last) {
    item["last"] = {{"id", l.last->id},           {"sender", l.last->sender},   {"body", l.last->body},
                    {"ts", l.last->ts},           {"deleted", l.last->deleted}, {"attachment", opt(l.last->attachment)},
                    {"file", opt(l.last->file)}, {"poll", opt(l.last->poll)}};
  } else {
    item["last"] = nullptr;
  }
  item["unread"] = l.unread;
  return item;
}

}  // namespace

core::CoreResult<void> note_own_read(core::Client& c, std::string_view chat_id, std::string_view msg_id) {
  auto ts = c.store->message_ts(chat_id, msg_id);
  if (!ts) return std::unexpected(ts.error());
  if (!*ts) return {};
  auto key = own_read_key(chat_id);
  auto old = c.store->kv_get(key);
  if (!old) return std::unexpected(old.error());
  int64_t was = 0;
  if (*old) {
    auto text = base::to_string(**old);
    std::from_chars(text.data(), text.data() + text.size(), was);
  }
  if (was >= **ts) return {};
  auto text = std::to_string(**ts);
  return c.store->kv_set(key, base::as_bytes(std::string_view(text)));
}

ChatTask<CommandResult> chat_list(core::CoreState& core) {
  std::vector<Listed> listed;
  {
    auto guard = co_await core.lock();
    if (!guard) co_return std::unexpected(std::string("no account"));
    core::Client& c = *guard.client();
    auto rows = c.store->list_chats();
    if (!rows) co_return std::unexpected(rows.error().message());
    listed.reserve(rows->size());
    for (auto& row : *rows) {
      Listed l{std::move(row), {}, std::nullopt, 0};
      if (auto* open = c.find_open(l.row.chat_id)) {
        l.members = core::member_identities(crypto::group_members(open->group));
      }
      const core::SqlValue p[] = {std::string_view(l.row.chat_id)};
      auto last = c.store->connection().query_row<Last>(kLast, p, &read_last);
      if (!last) co_return std::unexpected(last.error().message());
      l.last = std::move(*last);
      auto unread = unread_count(c, l.row.chat_id);
      if (!unread) co_return std::unexpected(unread.error().message());
      l.unread = *unread;
      listed.push_back(std::move(l));
    }
  }
  // Newest activity first; chats without messages keep the store's order after them.
  std::stable_sort(listed.begin(), listed.end(), [](const Listed& a, const Listed& b) {
    return (a.last ? a.last->ts : INT64_MIN) > (b.last ? b.last->ts : INT64_MIN);
  });
  json out = json::array();
  for (const auto& l : listed) out.push_back(write_item(l));
  // In the debug log, so that the time from start to a usable list can be measured.
  log_line_owned(Level::Debug, "chat", "chat list answered: " + std::to_string(out.size()) + " chats");
  co_return out;
}

}  // namespace mavo::desktop
