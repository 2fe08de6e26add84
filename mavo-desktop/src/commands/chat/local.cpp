// One chat in the local store: its history, pinned message and timer, and the two wipes.
// No relay traffic; nothing checks that the chat exists or is open.
#include "commands/table.h"
#include "mavo/core/engine/client.h"
#include "mavo/desktop/commands/chat/chat_local.h"
#include "mavo/desktop/states.h"

namespace mavo::desktop {

using nlohmann::json;

namespace {

std::unexpected<std::string> refuse(std::string text) { return std::unexpected(std::move(text)); }

json opt(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

// Columns that hold JSON of their own reach the front end as the stored text.
json history_item(const core::MessageRow& m) {
  return {{"id", m.msg_id},
          {"sender", m.sender},
          {"body", m.body},
          {"ts", m.ts},
          {"edited", m.edited},
          {"deleted", m.deleted},
          {"reactions", m.reactions},
          {"fwd", opt(m.fwd)},
          {"attachment", opt(m.attachment)},
          {"reply", opt(m.reply)},
          {"expires_at", m.expires_at ? json(*m.expires_at) : json(nullptr)},
          {"poll", opt(m.poll)},
          {"file", opt(m.file)},
          {"album", m.album},
          {"mentions", m.mentions},
          {"view_once", m.view_once},
          {"comments", 0}};
}

const std::string kHistory = "SELECT " + std::string(core::kMessageColumns) +
                             " FROM messages\n"
                             "    WHERE chat_id = ?1 ORDER BY ts ASC, id ASC";
// One page: the newest ?2 rows, or the newest ?2 before the message ?3, oldest first. The
// inner order runs backwards along the (chat_id, ts) index, so only the page is read.
const std::string kHistoryPage = "SELECT " + std::string(core::kMessageColumns) +
                                 " FROM (\n"
                                 "  SELECT * FROM messages WHERE chat_id = ?1 AND (?3 IS NULL OR (ts, id) <\n"
                                 "    (SELECT ts, id FROM messages WHERE chat_id = ?1 AND msg_id = ?3 LIMIT 1))\n"
                                 "  ORDER BY ts DESC, id DESC LIMIT ?2)\n"
                                 "ORDER BY ts ASC, id ASC";

// The statements of a wipe in one transaction; the first failure rolls them all back.
core::CoreResult<void> wipe(core::Client& c, const std::string& chat_id, std::initializer_list<std::string_view> sql) {
  return c.store->transaction([&]() -> core::CoreResult<void> {
    auto conn = c.store->connection();
    const core::SqlValue p[] = {std::string_view(chat_id)};
    for (auto statement : sql) {
      if (auto r = conn.sql_execute(statement, p); !r) return std::unexpected(r.error());
    }
    // The saved chat keeps its pinned note beside the chats table.
    if (chat_id == core::kSavedChat) {
      const core::SqlValue k[] = {core::kSavedPinnedKey};
      if (auto r = conn.sql_execute("DELETE FROM kv WHERE key = ?1", k); !r) return std::unexpected(r.error());
    }
    return {};
  });
}

}  // namespace

ChatTask<CommandResult> chat_history(core::CoreState& core, std::string chat_id, std::optional<uint32_t> limit,
                                     std::optional<std::string> before) {
  auto guard = co_await core.lock();
  if (!guard) co_return refuse("no account");
  // Messages past their time are tombstoned first; a failed sweep does not stop the read.
  (void)guard->sweep_expired(core::now_ms());
  const core::SqlValue p[] = {std::string_view(chat_id), int64_t{limit.value_or(0)}, core::sql_opt_text(before)};
  auto rows = limit ? guard->store->query_messages(kHistoryPage, p)
                    : guard->store->query_messages(kHistory, std::span(p, 1));
  if (!rows) co_return refuse(rows.error().message());
  json out = json::array();
  std::optional<std::vector<core::DeviceRow>> devices;
  for (const auto& m : *rows) {
    json item = history_item(m);
    // Which of the account's other devices sent it, for the page to tell when asked.
    if (m.sender == guard->identity) {
      auto fpr = guard->store->message_device(chat_id, m.msg_id);
      if (!fpr) co_return refuse(fpr.error().message());
      if (*fpr) {
        if (!devices) {
          auto listed = guard->store->list_devices();
          if (!listed) co_return refuse(listed.error().message());
          devices = std::move(*listed);
        }
        auto known = std::find_if(devices->begin(), devices->end(),
                                  [&](const core::DeviceRow& d) { return d.device_fpr == **fpr; });
        item["device"] = {{"fpr", **fpr}, {"name", known != devices->end() ? json(known->name) : json(nullptr)}};
      }
    }
    out.push_back(std::move(item));
  }
  co_return out;
}

ChatTask<CommandResult> chat_pinned(core::CoreState& core, std::string chat_id) {
  auto guard = co_await core.lock();
  if (!guard) co_return refuse("no account");
  if (chat_id == core::kSavedChat) {
    auto pin = guard->saved_pinned();
    if (!pin) co_return refuse(pin.error().message());
    co_return opt(*pin);
  }
  const core::SqlValue p[] = {std::string_view(chat_id)};
  auto pin = guard->store->connection().query_row<std::optional<std::string>>(
      "SELECT pinned FROM chats WHERE chat_id = ?1", p, +[](const core::SqlRow& r) { return core::row_get_opt_string(r, 0); });
  if (!pin) co_return refuse(pin.error().message());
  co_return *pin ? opt(**pin) : json(nullptr);
}

ChatTask<CommandResult> chat_timer(core::CoreState& core, std::string chat_id) {
  auto guard = co_await core.lock();
  if (!guard) co_return refuse("no account");
  auto ttl = chat_id == core::kSavedChat ? guard->saved_timer() : guard->store->chat_ttl(chat_id);
  if (!ttl) co_return refuse(ttl.error().message());
  co_return *ttl ? json(**ttl) : json(nullptr);
}

ChatTask<CommandResult> chat_forget(core::CoreState& core, std::string chat_id) {
  auto guard = co_await core.lock();
  if (!guard) co_return refuse("no account");
  auto r = wipe(*guard.client(), chat_id,
                {"DELETE FROM messages WHERE chat_id = ?1", "DELETE FROM scheduled WHERE chat_id = ?1",
                 "UPDATE chats SET hidden = 1, pinned = NULL WHERE chat_id = ?1"});
  if (!r) co_return refuse(r.error().message());
  // The chat stays joined: its next activity shows it again.
  if (auto* open = guard->find_open(chat_id)) open->hidden = true;
  co_return nullptr;
}

ChatTask<CommandResult> chat_clear(core::CoreState& core, std::string chat_id) {
  auto guard = co_await core.lock();
  if (!guard) co_return refuse("no account");
  auto r = wipe(*guard.client(), chat_id,
                {"DELETE FROM messages WHERE chat_id = ?1", "UPDATE chats SET pinned = NULL WHERE chat_id = ?1"});
  if (!r) co_return refuse(r.error().message());
  co_return nullptr;
}

std::vector<CommandEntry> chat_local_commands() {
  return {
      async_command("chat_list", &chat_list, State<CoreState>{"state"}),
      async_command("chat_history", &chat_history, State<CoreState>{"state"}, Arg<std::string>{"chatId"},
                    Opt<uint32_t>{"limit"}, Opt<std::string>{"before"}),
      async_command("chat_pinned", &chat_pinned, State<CoreState>{"state"}, Arg<std::string>{"chatId"}),
      async_command("chat_timer", &chat_timer, State<CoreState>{"state"}, Arg<std::string>{"chatId"}),
      async_command("chat_forget", &chat_forget, State<CoreState>{"state"}, Arg<std::string>{"chatId"}),
      async_command("chat_clear", &chat_clear, State<CoreState>{"state"}, Arg<std::string>{"chatId"}),
  };
}

}  // namespace mavo::desktop
