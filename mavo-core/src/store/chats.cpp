#include <array>

#include "mavo/core/store/store.h"
#include "store/columns.h"

namespace mavo::core {
namespace {

SqlValue opt(OptText v) {
  if (!v) return std::monostate{};
  return *v;
}

}  // namespace

CoreResult<void> Store::upsert_chat(std::string_view chat_id, base::BytesView group_id,
                                    std::string_view peer_inbox) {
  return exec(
      "INSERT INTO chats (chat_id, group_id, peer_inbox) VALUES (?1, ?2, ?3)\n"
      "                 ON CONFLICT(chat_id) DO UPDATE SET group_id = excluded.group_id,\n"
      "                                                    peer_inbox = excluded.peer_inbox",
      {chat_id, group_id, peer_inbox});
}

CoreResult<void> Store::set_chat_name(std::string_view chat_id, OptText name, bool is_group) {
  return exec("UPDATE chats SET name = ?2, is_group = ?3 WHERE chat_id = ?1",
              {chat_id, opt(name), sql_flag(is_group)});
}

CoreResult<void> Store::set_chat_avatar(std::string_view chat_id, OptText avatar) {
  return exec("UPDATE chats SET avatar = ?2 WHERE chat_id = ?1", {chat_id, opt(avatar)});
}

CoreResult<void> Store::set_chat_owner(std::string_view chat_id, std::string_view owner) {
  return exec("UPDATE chats SET owner = ?2 WHERE chat_id = ?1", {chat_id, owner});
}

CoreResult<void> Store::set_chat_admins(std::string_view chat_id, std::string_view admins_json) {
  return exec("UPDATE chats SET admins = ?2 WHERE chat_id = ?1", {chat_id, admins_json});
}

CoreResult<void> Store::set_chat_descr(std::string_view chat_id, OptText descr) {
  return exec("UPDATE chats SET descr = ?2 WHERE chat_id = ?1", {chat_id, opt(descr)});
}

CoreResult<void> Store::set_chat_username(std::string_view chat_id, OptText username) {
  return exec("UPDATE chats SET username = ?2 WHERE chat_id = ?1", {chat_id, opt(username)});
}

CoreResult<void> Store::set_chat_perms(std::string_view chat_id, OptText perms_json) {
  return exec("UPDATE chats SET perms = ?2 WHERE chat_id = ?1", {chat_id, opt(perms_json)});
}

CoreResult<void> Store::set_chat_banned(std::string_view chat_id, std::string_view banned_json) {
  return exec("UPDATE chats SET banned = ?2 WHERE chat_id = ?1", {chat_id, banned_json});
}

CoreResult<void> Store::set_chat_channel(std::string_view chat_id) {
  return exec("UPDATE chats SET channel = ?2 WHERE chat_id = ?1", {chat_id, int64_t{1}});
}

CoreResult<void> Store::set_chat_pinned(std::string_view chat_id, OptText msg_id) {
  return exec("UPDATE chats SET pinned = ?2 WHERE chat_id = ?1", {chat_id, opt(msg_id)});
}

CoreResult<void> Store::set_chat_ttl(std::string_view chat_id, uint64_t secs) {
  SqlValue ttl = std::monostate{};
  if (secs != 0) ttl = static_cast<int64_t>(secs);  // the same bits
  return exec("UPDATE chats SET ttl = ?2 WHERE chat_id = ?1", {chat_id, ttl});
}

CoreResult<void> Store::mark_chat_read(std::string_view chat_id, int64_t read_at) {
  return exec("UPDATE chats SET read_at = MAX(read_at, ?2) WHERE chat_id = ?1",
              {chat_id, read_at});
}

namespace {

CoreResult<std::pair<base::Bytes, std::string>> read_group(const SqlRow& row) {
  auto group_id = row_get_bytes(row, 0);
  if (!group_id) return std::unexpected(std::move(group_id.error()));
  auto inbox = row_get_string(row, 1);
  if (!inbox) return std::unexpected(std::move(inbox.error()));
  return std::pair{std::move(*group_id), std::move(*inbox)};
}

// An optional column of one chat: none for a missing row as for NULL.
template <typename T>
CoreResult<std::optional<T>> flatten(CoreResult<std::optional<std::optional<T>>> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  if (!*r) return std::optional<T>{};
  return std::move(**r);
}

CoreResult<std::string> or_empty(CoreResult<std::optional<std::string>> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return r->value_or(std::string());
}

}  // namespace

CoreResult<std::optional<std::pair<base::Bytes, std::string>>> Store::chat_group(
    std::string_view chat_id) {
  const std::array<SqlValue, 1> p{chat_id};
  return connection().query_row("SELECT group_id, peer_inbox FROM chats WHERE chat_id = ?1", p,
                                read_group);
}

CoreResult<std::optional<std::string>> Store::chat_name(std::string_view chat_id) {
  const std::array<SqlValue, 1> p{chat_id};
  return flatten(
      connection().query_row("SELECT name FROM chats WHERE chat_id = ?1", p, col0_opt_string));
}

CoreResult<std::optional<std::string>> Store::chat_owner(std::string_view chat_id) {
  const std::array<SqlValue, 1> p{chat_id};
  return flatten(
      connection().query_row("SELECT owner FROM chats WHERE chat_id = ?1", p, col0_opt_string));
}

CoreResult<std::string> Store::chat_admins(std::string_view chat_id) {
  const std::array<SqlValue, 1> p{chat_id};
  return or_empty(flatten(
      connection().query_row("SELECT admins FROM chats WHERE chat_id = ?1", p, col0_opt_string)));
}

CoreResult<std::string> Store::chat_perms(std::string_view chat_id) {
  const std::array<SqlValue, 1> p{chat_id};
  return or_empty(flatten(
      connection().query_row("SELECT perms FROM chats WHERE chat_id = ?1", p, col0_opt_string)));
}

CoreResult<std::string> Store::chat_banned(std::string_view chat_id) {
  const std::array<SqlValue, 1> p{chat_id};
  return or_empty(flatten(
      connection().query_row("SELECT banned FROM chats WHERE chat_id = ?1", p, col0_opt_string)));
}

CoreResult<bool> Store::chat_is_channel(std::string_view chat_id) {
  const std::array<SqlValue, 1> p{chat_id};
  auto r = connection().query_row("SELECT channel FROM chats WHERE chat_id = ?1", p, col0_i64);
  if (!r) return std::unexpected(std::move(r.error()));
  return r->value_or(0) != 0;
}

CoreResult<std::optional<int64_t>> Store::chat_ttl(std::string_view chat_id) {
  const std::array<SqlValue, 1> p{chat_id};
  auto r = flatten(connection().query_row("SELECT ttl FROM chats WHERE chat_id = ?1", p, col0_opt_i64));
  if (!r) return r;
  if (*r && **r <= 0) return std::optional<int64_t>{};
  return r;
}

CoreResult<std::vector<ChatRow>> Store::list_chats() {
  return connection().query_rows(
      "SELECT chat_id, name, is_group, avatar, owner, admins, descr, username, perms, banned, "
      "channel, read_at FROM chats WHERE chat_id != 'self-group' AND hidden = 0",
      {}, read_chat_row);
}

}  // namespace mavo::core
