// The queue of messages to send later. The commands only keep the queue; the engine's
// scheduled-send loop sends what is due, under the posting rules of that moment.
#include "commands/table.h"
#include "mavo/core/engine/client.h"
#include "mavo/core/group/perms.h"
#include "mavo/desktop/commands/chat/chat_local.h"
#include "mavo/desktop/states.h"

namespace mavo::desktop {

using nlohmann::json;

namespace {

struct ListedEntry {
  std::string id, body;
  int64_t fire_at = 0;
  std::optional<std::string> error;
};

core::CoreResult<ListedEntry> read_entry(const core::SqlRow& row) {
  auto base = core::read_scheduled_row(row);
  if (!base) return std::unexpected(base.error());
  auto error = core::row_get_opt_string(row, 3);
  if (!error) return std::unexpected(error.error());
  return ListedEntry{std::move(base->id), std::move(base->body), base->fire_at, std::move(*error)};
}

}  // namespace

ChatTask<CommandResult> schedule_send(core::CoreState& core, std::string chat_id, std::string text, int64_t fire_at) {
  // Before the account check: a time in the past is wrong whoever asks.
  if (fire_at <= core::now_ms()) co_return std::unexpected(std::string(kFireAtInPast));
  auto guard = co_await core.lock();
  if (!guard) co_return std::unexpected(std::string("no account"));
  // What the rules refuse now is refused at once; what they refuse when it is due is
  // kept with the refusal (the loop checks again then).
  if (auto allowed = core::check_may_schedule(*guard.client(), chat_id); !allowed) {
    co_return std::unexpected(allowed.error());
  }
  auto id = guard->insert_scheduled(chat_id, text, fire_at);
  if (!id) co_return std::unexpected(id.error().message());
  co_return *id;
}

// "error" is null, or why the entry did not go when it was due.
ChatTask<CommandResult> scheduled_list(core::CoreState& core, std::string chat_id) {
  auto guard = co_await core.lock();
  if (!guard) co_return std::unexpected(std::string("no account"));
  const core::SqlValue p[] = {std::string_view(chat_id)};
  auto rows = guard->store->connection().query_rows<ListedEntry>(
      "SELECT id, body, fire_at, error FROM scheduled WHERE chat_id = ?1 ORDER BY fire_at ASC", p, read_entry);
  if (!rows) co_return std::unexpected(rows.error().message());
  json out = json::array();
  for (const auto& e : *rows) {
    out.push_back({{"id", e.id}, {"text", e.body}, {"fireAt", e.fire_at},
                   {"error", e.error ? json(*e.error) : json(nullptr)}});
  }
  co_return out;
}

ChatTask<CommandResult> scheduled_cancel(core::CoreState& core, std::string id) {
  auto guard = co_await core.lock();
  if (!guard) co_return std::unexpected(std::string("no account"));
  if (auto r = guard->delete_scheduled(id); !r) co_return std::unexpected(r.error().message());
  co_return nullptr;
}

std::vector<CommandEntry> scheduled_commands() {
  return {
      async_command("schedule_send", &schedule_send, State<CoreState>{"state"}, Arg<std::string>{"chatId"},
                    Arg<std::string>{"text"}, Arg<int64_t>{"fireAt"}),
      async_command("scheduled_list", &scheduled_list, State<CoreState>{"state"}, Arg<std::string>{"chatId"}),
      async_command("scheduled_cancel", &scheduled_cancel, State<CoreState>{"state"}, Arg<std::string>{"id"}),
  };
}

}  // namespace mavo::desktop
