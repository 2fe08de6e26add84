#pragma once
// The frame every chat send shares: lock CoreState, require the account, apply the
// posting rule, handle the local saved chat where the command has such a branch, find
// the open chat, send, answer. The lock is held to the answer, relay requests included.
// (g++ 12 may destroy a temporary of a co_await expression twice: callers build their
// events and functions as named values first.)
#include <functional>
#include <string>
#include <string_view>

#include "mavo/core/engine/client.h"
#include "mavo/core/engine/core_state.h"
#include "mavo/desktop/command_result.h"
#include "mavo/desktop/dispatcher.h"

namespace mavo::desktop::chat {

inline std::unexpected<std::string> refuse(std::string text) { return std::unexpected(std::move(text)); }

enum class Rule {
  None,  // no posting rule
  Post,  // check_may_post: content that others read
  Pin,   // the pin rule of groups and channels
};

using SavedBranch = std::function<CommandResult(core::Client&)>;
using SendBody = std::function<Task<CommandResult>(core::Client&, core::OpenChat&)>;
using EventMaker = std::function<core::ChatEvent(std::string id)>;

// `saved`, when given, answers for the chat id "saved" without the network.
Task<CommandResult> in_open_chat(core::CoreState& core, std::string chat_id, Rule rule, SendBody send,
                                 SavedBranch saved = {});

// Sends `event` and answers `answer` (the new id, or null) once it went out.
Task<CommandResult> send_and_answer(core::Client& client, core::OpenChat& chat, core::ChatEvent event,
                                    nlohmann::json answer);

// A send that makes a new message id: the event is built from it once the chat is found.
Task<CommandResult> send_new(core::CoreState& core, std::string chat_id, Rule rule, EventMaker make,
                             SavedBranch saved = {});

// A send that answers null.
Task<CommandResult> send_plain(core::CoreState& core, std::string chat_id, Rule rule, core::ChatEvent event);

}  // namespace mavo::desktop::chat
