// The saved-messages chat: notes kept in the local store only, each command one event
// applied with the account as its sender. Nothing is sent or emitted.
#include "commands/table.h"
#include "mavo/core/engine/client.h"
#include "mavo/desktop/commands/chat/chat_local.h"
#include "mavo/desktop/states.h"

namespace mavo::desktop {

namespace {

// Applies `event` to the saved chat; answers `answer` once it is stored. The caller keeps
// both alive across the wait for the lock.
ChatTask<CommandResult> apply_note(core::CoreState& core, const core::ChatEvent& event, const nlohmann::json& answer) {
  // The guard lives until this coroutine ends, so the apply below runs under the lock. While the
  // wait lasts, `event` and `answer` are only references into the caller's frame, which is why
  // each caller awaits this task instead of handing it on.
  auto guard = co_await core.lock();
  if (!guard) co_return std::unexpected(std::string("no account"));
  core::Client& c = *guard.client();
  // The time is read here, after the lock is granted, so a command that waited three seconds
  // carries the moment it was applied and not the moment it was asked for. On failure the caller
  // gets the error's text and `answer` is dropped.
  if (auto r = c.apply_event(core::kSavedChat, c.identity, event, core::unix_time_ms()); !r) {
    co_return std::unexpected(r.error().message());
  }
  // Copied out of a const reference, so the shared `kNull` stays intact for the next command.
  co_return answer;
}

// The answer of commands that have no value to give back. It has static storage, so a reference to
// it outlives any wait in `apply_note`.
const nlohmann::json kNull = nullptr;

}  // namespace

// The id is made before the event because it is needed twice: it is copied into the event and
// becomes the answer, which lets the caller name this note later as a `target`. The text is needed
// once and is moved.
ChatTask<CommandResult> saved_send(core::CoreState& core, std::string text) {
  const std::string id = core::new_random_id();
  const core::ChatEvent e = core::ChatEvent::Text{id, std::move(text), {}, false, std::nullopt};
  const nlohmann::json answer = id;
  co_return co_await apply_note(core, e, answer);
}

ChatTask<CommandResult> saved_reply(core::CoreState& core, std::string text, std::string reply_to,
                                    std::string preview, std::string from) {
  const std::string id = core::new_random_id();
  const core::ChatEvent e = core::ChatEvent::Reply{id, std::move(text), std::move(reply_to), std::move(preview),
                                                   std::move(from), std::nullopt};
  const nlohmann::json answer = id;
  co_return co_await apply_note(core, e, answer);
}

// `target` goes into the event as given; a refusal can only come from the lock or from
// `apply_event`, and success answers null.
ChatTask<CommandResult> saved_edit(core::CoreState& core, std::string target, std::string text) {
  const core::ChatEvent e = core::ChatEvent::Edit{std::move(target), std::move(text)};
  co_return co_await apply_note(core, e, kNull);
}

ChatTask<CommandResult> saved_delete(core::CoreState& core, std::string target) {
  const core::ChatEvent e = core::ChatEvent::Delete{std::move(target)};
  co_return co_await apply_note(core, e, kNull);
}

ChatTask<CommandResult> saved_pin(core::CoreState& core, std::string target) {
  const core::ChatEvent e = core::ChatEvent::Pin{std::move(target)};
  co_return co_await apply_note(core, e, kNull);
}

ChatTask<CommandResult> saved_unpin(core::CoreState& core) {
  const core::ChatEvent e = core::ChatEvent::Unpin{};
  co_return co_await apply_note(core, e, kNull);
}

// One command serves both values of `add`; the flag travels inside the event and nothing branches
// on it here.
ChatTask<CommandResult> saved_react(core::CoreState& core, std::string target, std::string emoji, bool add) {
  const core::ChatEvent e = core::ChatEvent::React{std::move(target), std::move(emoji), add};
  co_return co_await apply_note(core, e, kNull);
}

// Descriptors stand in the order of the handler's parameters. The four of `saved_reply` are all
// strings, so swapping two would still compile and put the wrong text in the event.
std::vector<CommandEntry> saved_commands() {
  return {
      async_command("saved_send", &saved_send, State<CoreState>{"state"}, Arg<std::string>{"text"}),
      async_command("saved_reply", &saved_reply, State<CoreState>{"state"}, Arg<std::string>{"text"},
                    Arg<std::string>{"replyTo"}, Arg<std::string>{"preview"}, Arg<std::string>{"from"}),
      async_command("saved_edit", &saved_edit, State<CoreState>{"state"}, Arg<std::string>{"target"},
                    Arg<std::string>{"text"}),
      async_command("saved_delete", &saved_delete, State<CoreState>{"state"}, Arg<std::string>{"target"}),
      async_command("saved_pin", &saved_pin, State<CoreState>{"state"}, Arg<std::string>{"target"}),
      async_command("saved_unpin", &saved_unpin, State<CoreState>{"state"}),
      async_command("saved_react", &saved_react, State<CoreState>{"state"}, Arg<std::string>{"target"},
                    Arg<std::string>{"emoji"}, Arg<bool>{"add"}),
  };
}

}  // namespace mavo::desktop
