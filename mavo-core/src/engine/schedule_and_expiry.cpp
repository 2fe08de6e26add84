// Scheduled messages' rows, and the sweep that tombstones messages whose timer ran out.
#include "mavo/core/engine/client.h"

namespace mavo::core {

CoreResult<std::string> Client::insert_scheduled(std::string_view chat_id, std::string_view body, int64_t fire_at) {
  std::string id = new_random_id();
  SqlValue p[] = {std::string_view(id), chat_id, body, fire_at};
  auto r = store->connection().sql_execute("INSERT INTO scheduled (id, chat_id, body, fire_at) VALUES (?1, ?2, ?3, ?4)", p);
  if (!r) return std::unexpected(r.error());
  return id;
}

CoreResult<void> Client::delete_scheduled(std::string_view id) {
  SqlValue p[] = {id};
  auto r = store->connection().sql_execute("DELETE FROM scheduled WHERE id = ?1", p);
  if (!r) return std::unexpected(r.error());
  return {};
}

CoreResult<std::vector<std::pair<std::string, std::string>>> Client::sweep_expired(int64_t now) {
  std::vector<std::pair<std::string, std::string>> due;
  {
    SqlValue p[] = {now};
    auto rows = store->connection().query_rows<ExpiredMessage>(
        "SELECT chat_id, msg_id FROM messages WHERE expires_at IS NOT NULL AND expires_at <= ?1 AND deleted = 0 "
        "AND msg_id <> ''",
        p, read_expired_message);
    if (!rows) return std::unexpected(rows.error());
    for (auto& e : *rows) due.emplace_back(std::move(e.chat_id), std::move(e.msg_id));
  }
  if (due.empty()) return due;
  // One commit for all, without waiting for the disk: what was tombstoned before a failure
  // stays, and a tombstone lost to a power cut is made again by the next sweep.
  auto swept = store->unsynced_transaction([&]() -> CoreResult<void> {
    for (const auto& [chat, id] : due) {
      if (auto r = store->tombstone_message(chat, id); !r) return r;
    }
    return {};
  });
  if (!swept) return std::unexpected(swept.error());
  return due;
}

}  // namespace mavo::core
