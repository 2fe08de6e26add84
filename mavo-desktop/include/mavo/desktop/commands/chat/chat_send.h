#pragma once
// The chat commands that put one event into an open chat (texts, message operations,
// media), and starting and accepting one-to-one chats. Each body answers like its IPC
// command; the table in src/commands/ binds them to their names.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mavo/core/engine/core_state.h"
#include "mavo/desktop/command_result.h"
#include "mavo/desktop/dispatcher.h"

namespace mavo::desktop {

// Media travel inside the encrypted message; larger ones are refused before any work.
inline constexpr size_t kMediaLimit = 30 * 1024 * 1024;
inline constexpr std::string_view kImageTooLarge = "Изображение больше 30 МБ — уменьшите перед отправкой";
inline constexpr std::string_view kFileTooLarge = "Файл больше 30 МБ — пока не поддерживается";
inline constexpr std::string_view kVoiceTooLarge = "Голосовое больше 30 МБ — пока не поддерживается";
inline constexpr std::string_view kBadPoll = "опрос: нужен вопрос и минимум 2 варианта";
inline constexpr std::string_view kPinRestricted = "not allowed: pinning is restricted to admins in this group";
inline constexpr std::string_view kEditRefused = "not allowed: only the author or an admin can edit this message";
inline constexpr std::string_view kDeleteRefused = "not allowed: only the author or an admin can delete this message";
// "chat_start" and "chat_accept" on the empty id, "self-group" or "saved".
inline constexpr std::string_view kReservedChatId = "invalid chat id";

Task<CommandResult> chat_send(core::CoreState& core, std::string chat_id, std::string text,
                              std::vector<std::string> mentions, bool silent);

// Message operations.
Task<CommandResult> chat_reply(core::CoreState& core, std::string chat_id, std::string text, std::string reply_to,
                               std::string preview, std::string from);
Task<CommandResult> chat_forward(core::CoreState& core, std::string chat_id, std::string text,
                                 std::optional<std::string> from);
Task<CommandResult> chat_create_poll(core::CoreState& core, std::string chat_id, std::string question,
                                     std::vector<std::string> options, bool anonymous);
Task<CommandResult> chat_vote_poll(core::CoreState& core, std::string chat_id, std::string poll_id, uint32_t option);
Task<CommandResult> chat_react(core::CoreState& core, std::string chat_id, std::string target, std::string emoji,
                               bool add);
Task<CommandResult> chat_edit(core::CoreState& core, std::string chat_id, std::string target, std::string text);
Task<CommandResult> chat_delete(core::CoreState& core, std::string chat_id, std::string target);
Task<CommandResult> chat_pin(core::CoreState& core, std::string chat_id, std::string target);
Task<CommandResult> chat_unpin(core::CoreState& core, std::string chat_id);
Task<CommandResult> chat_mark_read(core::CoreState& core, std::string chat_id, std::string id);
Task<CommandResult> chat_set_timer(core::CoreState& core, std::string chat_id, uint64_t secs);
Task<CommandResult> chat_send_callback(core::CoreState& core, std::string chat_id, std::string target,
                                       std::string data);

// Media sends: pictures are re-encoded as JPEG on the blocking pool before the lock.
Task<CommandResult> chat_send_image(core::CoreState& core, std::string chat_id, std::vector<uint8_t> bytes,
                                    std::string caption, std::optional<std::string> album, bool view_once);
Task<CommandResult> chat_send_file(core::CoreState& core, std::string chat_id, std::string name, std::string mime,
                                   std::vector<uint8_t> bytes);
Task<CommandResult> chat_send_voice(core::CoreState& core, std::string chat_id, std::string mime, uint32_t dur_ms,
                                    std::vector<uint8_t> waveform, std::vector<uint8_t> bytes);

// One-to-one chats: key packages, the initiator's side, the invited side.
Task<CommandResult> chat_register(core::CoreState& core);
Task<CommandResult> chat_start(core::CoreState& core, std::string chat_id, std::string peer);
// Joins only an invitation for `chat_id` from `peer`; others are kept for the receive
// loop. True when the chat is open afterwards, false when no such invitation waits.
Task<CommandResult> chat_accept(core::CoreState& core, std::string chat_id, std::string peer);

}  // namespace mavo::desktop
