#pragma once
// The chat commands that work on the local store alone (history, pins, timers, wipes,
// the saved-messages chat, scheduled messages, search) and the drafts kept sealed on
// the relay. Each answers a CommandResult; with no account loaded, "no account".
#include <cstdint>
#include <optional>
#include <string>

#include "mavo/core/engine/core_state.h"
#include "mavo/core/error.h"
#include "mavo/core/transport/relay_state.h"
#include "mavo/desktop/account/account_services.h"
#include "mavo/desktop/command_result.h"

namespace mavo::desktop {

template <typename T>
using ChatTask = boost::asio::awaitable<T>;

// ---- Local reads and wipes of one chat.
// Every message, oldest first; with `limit`, only the newest `limit` of them (those
// before the message `before`, when given), still oldest first.
ChatTask<CommandResult> chat_history(core::CoreState& core, std::string chat_id,
                                     std::optional<uint32_t> limit = std::nullopt,
                                     std::optional<std::string> before = std::nullopt);
ChatTask<CommandResult> chat_pinned(core::CoreState& core, std::string chat_id);
ChatTask<CommandResult> chat_timer(core::CoreState& core, std::string chat_id);
ChatTask<CommandResult> chat_forget(core::CoreState& core, std::string chat_id);
ChatTask<CommandResult> chat_clear(core::CoreState& core, std::string chat_id);

// ---- The chat list: every visible chat with its last message ("last", null without one)
// and its count of unread messages from others ("unread"), newest activity first.
ChatTask<CommandResult> chat_list(core::CoreState& core);
// Keeps how far this device has read a chat (the message's time), for the unread counts.
core::CoreResult<void> note_own_read(core::Client& c, std::string_view chat_id, std::string_view msg_id);

// ---- The saved-messages chat.
ChatTask<CommandResult> saved_send(core::CoreState& core, std::string text);
ChatTask<CommandResult> saved_reply(core::CoreState& core, std::string text, std::string reply_to,
                                    std::string preview, std::string from);
ChatTask<CommandResult> saved_edit(core::CoreState& core, std::string target, std::string text);
ChatTask<CommandResult> saved_delete(core::CoreState& core, std::string target);
ChatTask<CommandResult> saved_pin(core::CoreState& core, std::string target);
ChatTask<CommandResult> saved_unpin(core::CoreState& core);
ChatTask<CommandResult> saved_react(core::CoreState& core, std::string target, std::string emoji, bool add);

// ---- Scheduled messages.
inline constexpr std::string_view kFireAtInPast = "Время отправки должно быть в будущем.";
ChatTask<CommandResult> schedule_send(core::CoreState& core, std::string chat_id, std::string text, int64_t fire_at);
ChatTask<CommandResult> scheduled_list(core::CoreState& core, std::string chat_id);
ChatTask<CommandResult> scheduled_cancel(core::CoreState& core, std::string id);

// ---- Message search: terms quoted, the last one a prefix; at most 200 hits (50 unless told).
std::optional<std::string> search_match_expression(std::string_view query);
ChatTask<CommandResult> search_messages(core::CoreState& core, std::string query, std::optional<uint32_t> limit);

// ---- Drafts, sealed under the draft key and kept on the relay.
struct DraftNet {
  const core::RelayState& relay;
  const core::ProxyState& proxy;
};
ChatTask<CommandResult> draft_push(AccountServices& s, core::CoreState& core, DraftNet net, const UnlockState& unlock,
                                   std::string chat_id, std::string text, int64_t ts);
ChatTask<CommandResult> draft_pull(AccountServices& s, core::CoreState& core, DraftNet net, const UnlockState& unlock);

}  // namespace mavo::desktop
