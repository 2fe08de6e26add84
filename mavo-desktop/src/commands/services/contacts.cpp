// The local contact list of the loaded account.
#include "commands/services/service_call.h"
#include "mavo/core/engine/client.h"
#include "mavo/core/transport/relay_transport.h"

namespace mavo::desktop {

using nlohmann::json;

// Keeps the contact list in the account's own database, with no request to the relay. The three
// coroutines take the core lock first and hold its guard until they return, since the store is
// reached through it. Without a loaded account they answer "no account".
SessionTask<CommandResult> contact_add(core::CoreState& core, std::string mavo_id) {
  auto guard = co_await core.lock();
  if (!guard) co_return std::unexpected(std::string("no account"));
  const core::SqlValue params[] = {std::string_view(mavo_id), core::now_ms()};
  // Adding a known contact is no error: the conflict clause renews its time, which moves it to the
  // front of contact_list().
  auto r = guard->store->connection().sql_execute(
      "INSERT INTO contacts (mavo_id, added_at) VALUES (?1, ?2)\n"
      "ON CONFLICT(mavo_id) DO UPDATE SET added_at = excluded.added_at",
      params);
  if (!r) co_return std::unexpected(r.error().message());
  co_return nullptr;
}

SessionTask<CommandResult> contact_remove(core::CoreState& core, std::string mavo_id) {
  auto guard = co_await core.lock();
  if (!guard) co_return std::unexpected(std::string("no account"));
  const core::SqlValue params[] = {std::string_view(mavo_id)};
  // Removing an id that is not in the table matches no row and still succeeds.
  auto r = guard->store->connection().sql_execute("DELETE FROM contacts WHERE mavo_id = ?1", params);
  if (!r) co_return std::unexpected(r.error().message());
  co_return nullptr;
}

SessionTask<CommandResult> contact_list(core::CoreState& core) {
  auto guard = co_await core.lock();
  if (!guard) co_return std::unexpected(std::string("no account"));
  // Newest first; contacts with the same added_at have no fixed order between them.
  auto rows = guard->store->connection().query_rows<std::string>(
      "SELECT mavo_id FROM contacts ORDER BY added_at DESC", {},
      +[](const core::SqlRow& row) { return core::row_get_string(row, 0); });
  if (!rows) co_return std::unexpected(rows.error().message());
  co_return json(*rows);
}

}  // namespace mavo::desktop
