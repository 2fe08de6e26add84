// Replies, forwards, polls and votes, reactions, edits and deletes, pins, read markers,
// the disappearing-message timer and bot buttons: each one event through the send frame.
#include <charconv>

#include "base/bytes.h"
#include "commands/chat/chat_frame.h"
#include "commands/table.h"
#include "mavo/core/transport/url.h"
#include "mavo/desktop/commands/chat/chat_local.h"
#include "mavo/desktop/commands/chat/chat_send.h"

namespace mavo::desktop {

using nlohmann::json;

namespace {

using chat::refuse;
using chat::Rule;

// An edit or delete that the other members would drop is refused here as well, so the
// own store never shows what nobody else sees.
Task<CommandResult> change_message(core::CoreState& core, std::string chat_id, std::string target,
                                   core::ChatEvent event, std::string_view refusal) {
  // The body owns its copies of the id and the event, so they last as long as the function object
  // that in_open_chat keeps. The refusal text is held as a view only: pass constants such as
  // kEditRefused, not a string built for the call.
  chat::SendBody body = [target = std::move(target), event = std::move(event), refusal](
                  core::Client& client, core::OpenChat& open) -> Task<CommandResult> {
    // This runs once the frame holds the lock and has found the chat, so the verdict and the send
    // see the same state. The result has two layers: an error means the question could not be
    // answered, false means the change is not allowed, and each gets its own text.
    auto may = client.may_change_message(open.chat_id, client.identity, target);
    if (!may) co_return refuse(may.error().message());
    if (!*may) co_return refuse(std::string(refusal));
    // The lambda is not mutable, so the captured event is const here; a named copy is what can be
    // moved into the send.
    core::ChatEvent copy = event;
    json answer = nullptr;
    co_return co_await chat::send_and_answer(client, open, std::move(copy), std::move(answer));
  };
  // Rule::None, because permission depends on the single message and is settled in the body. With
  // no saved branch, the id "saved" is looked up among the open chats like any other.
  co_return co_await chat::in_open_chat(core, std::move(chat_id), Rule::None, std::move(body));
}

}  // namespace

// Answers the id of the new message, which send_new makes; the caller supplies only the id of the
// message replied to.
Task<CommandResult> chat_reply(core::CoreState& core, std::string chat_id, std::string text, std::string reply_to,
                               std::string preview, std::string from) {
  // The maker refers to the parameters in this coroutine's frame, which outlive it because
  // send_new is awaited to its end before the frame goes away. It moves them out, so it gives a
  // whole event only once; the body in send_new calls it once.
  chat::EventMaker make = [&](std::string id) -> core::ChatEvent {
    return core::ChatEvent::Reply{std::move(id), std::move(text), std::move(reply_to), std::move(preview),
                                  std::move(from), std::nullopt};
  };
  co_return co_await chat::send_new(core, std::move(chat_id), Rule::Post, std::move(make));
}

Task<CommandResult> chat_forward(core::CoreState& core, std::string chat_id, std::string text,
                                 std::optional<std::string> from) {
  // An absent `from` is passed on as absent, not turned into an empty string. As in chat_reply,
  // the maker empties the parameters and may run only once.
  chat::EventMaker make = [&](std::string id) -> core::ChatEvent {
    return core::ChatEvent::Forward{std::move(id), std::move(text), std::move(from), std::nullopt};
  };
  co_return co_await chat::send_new(core, std::move(chat_id), Rule::Post, std::move(make));
}

Task<CommandResult> chat_create_poll(core::CoreState& core, std::string chat_id, std::string question,
                                     std::vector<std::string> options, bool anonymous) {
  // Trimming comes before the checks, so a question of nothing but blanks counts as empty.
  question = core::trim_unicode(question);
  std::vector<std::string> kept;
  // Blank options are dropped and the rest close up, which moves later positions: "Yes", " ", "No
  // " becomes "Yes", "No", with "No" at index 1 instead of 2.
  for (const auto& o : options) {
    std::string t = core::trim_unicode(o);
    if (!t.empty()) kept.push_back(std::move(t));
  }
  // Counts what was kept, not what was passed in: "Yes" and "" leave one option and are refused.
  // This happens before the lock is taken and before an id is made.
  if (question.empty() || kept.size() < 2) co_return refuse(std::string(kBadPoll));
  chat::EventMaker make = [&](std::string id) -> core::ChatEvent {
    return core::ChatEvent::Poll{std::move(id), std::move(question), std::move(kept), anonymous};
  };
  co_return co_await chat::send_new(core, std::move(chat_id), Rule::Post, std::move(make));
}

// Rule::None means the frame does not put a vote through the posting check. The answer is null,
// since the event carries only the poll's id and no new one.
Task<CommandResult> chat_vote_poll(core::CoreState& core, std::string chat_id, std::string poll_id, uint32_t option) {
  core::ChatEvent event = core::ChatEvent::PollVote{std::move(poll_id), option};
  co_return co_await chat::send_plain(core, std::move(chat_id), Rule::None, std::move(event));
}

Task<CommandResult> chat_react(core::CoreState& core, std::string chat_id, std::string target, std::string emoji,
                               bool add) {
  // Adding and taking back a reaction are the same event, told apart by `add` alone.
  core::ChatEvent event = core::ChatEvent::React{std::move(target), std::move(emoji), add};
  co_return co_await chat::send_plain(core, std::move(chat_id), Rule::None, std::move(event));
}

Task<CommandResult> chat_edit(core::CoreState& core, std::string chat_id, std::string target, std::string text) {
  // The target is copied here, not moved, because change_message needs it again for its permission
  // check; moved, it would leave that check with an emptied id.
  core::ChatEvent event = core::ChatEvent::Edit{target, std::move(text)};
  co_return co_await change_message(core, std::move(chat_id), std::move(target), std::move(event), kEditRefused);
}

Task<CommandResult> chat_delete(core::CoreState& core, std::string chat_id, std::string target) {
  // Copied for the same reason as in chat_edit: the event and the permission check must name the
  // same message.
  core::ChatEvent event = core::ChatEvent::Delete{target};
  co_return co_await change_message(core, std::move(chat_id), std::move(target), std::move(event), kDeleteRefused);
}

// Rule::Pin makes the frame ask may_pin under the lock, before it looks for the open chat.
Task<CommandResult> chat_pin(core::CoreState& core, std::string chat_id, std::string target) {
  core::ChatEvent event = core::ChatEvent::Pin{std::move(target)};
  co_return co_await chat::send_plain(core, std::move(chat_id), Rule::Pin, std::move(event));
}

Task<CommandResult> chat_unpin(core::CoreState& core, std::string chat_id) {
  core::ChatEvent event = core::ChatEvent::Unpin{};
  co_return co_await chat::send_plain(core, std::move(chat_id), Rule::None, std::move(event));
}

Task<CommandResult> chat_mark_read(core::CoreState& core, std::string chat_id, std::string id) {
  // This device has read the chat whether or not the marker reaches the peer.
  {
    // The inner block ends the guard's life before send_plain, which locks the core again through
    // in_open_chat. Do not widen this scope over the send.
    auto guard = co_await core.lock();
    if (!guard) co_return refuse("no account");
    // If the note cannot be stored, nothing is sent. If the send fails later, the note stays and
    // the command still answers the error.
    if (auto r = note_own_read(*guard.client(), chat_id, id); !r) co_return refuse(r.error().message());
  }
  // The id is moved only now, after note_own_read has used it.
  core::ChatEvent event = core::ChatEvent::Read{std::move(id)};
  co_return co_await chat::send_plain(core, std::move(chat_id), Rule::None, std::move(event));
}

Task<CommandResult> chat_set_timer(core::CoreState& core, std::string chat_id, uint64_t secs) {
  // Receivers refuse a longer one, so it is never sent.
  if (secs > core::kMaxTimerSecs) co_return refuse(std::string(core::kTimerTooLong));
  // Both functions below refer to this one event, and neither moves from it; in_open_chat runs at
  // most one of them.
  core::ChatEvent event = core::ChatEvent::SetTimer{secs};
  // The saved chat has no chat row to hold a timer: it is kept as an account-local value,
  // which new saved notes read for their expiry.
  chat::SavedBranch saved = [&](core::Client& client) -> CommandResult {
    // The event is applied first, under the own identity and the current time; if that fails, the
    // stored timer value is left untouched.
    if (auto r = client.apply_event(core::kSavedChat, client.identity, event, core::unix_time_ms()); !r)
      return refuse(r.error().message());
    // The largest uint64_t has 20 digits, so 24 characters cannot run out.
    char digits[24];
    // std::to_chars writes no terminating zero, so the length comes from `end`: 86400 gives `end -
    // digits` = 5, and five bytes are stored.
    auto end = std::to_chars(digits, digits + sizeof digits, secs).ptr;
    // A raw entry, not an "app:" value: the saved-note commands read it from there.
    if (auto r = client.store->kv_set(core::kSavedTimerKey, base::as_bytes(std::string_view(digits, end - digits)));
        !r)
      return refuse(r.error().message());
    return json(nullptr);
  };
  // Not a coroutine itself: it copies the event into the task of send_and_answer and returns that
  // task for the frame to await.
  chat::SendBody body = [&](core::Client& client, core::OpenChat& open) {
    return chat::send_and_answer(client, open, event, json(nullptr));
  };
  co_return co_await chat::in_open_chat(core, std::move(chat_id), Rule::None, std::move(body), std::move(saved));
}

Task<CommandResult> chat_send_callback(core::CoreState& core, std::string chat_id, std::string target,
                                       std::string data) {
  // A button press gets an id of its own and answers it, as a message does, but goes out without
  // the posting check.
  chat::EventMaker make = [&](std::string id) -> core::ChatEvent {
    return core::ChatEvent::Callback{std::move(id), std::move(target), std::move(data)};
  };
  co_return co_await chat::send_new(core, std::move(chat_id), Rule::None, std::move(make));
}

std::vector<CommandEntry> chat_ops_commands() {
  using S = std::string;
  const State<CoreState> st{"state"};
  const Arg<S> chat{"chatId"};
  // In each entry the descriptors stand in the order of the function's parameters, so a new
  // parameter needs its descriptor at the same place. Opt marks the one that may be missing,
  // `from` of chat_forward.
  return {
      async_command("chat_reply", &chat_reply, st, chat, Arg<S>{"text"}, Arg<S>{"replyTo"}, Arg<S>{"preview"},
                    Arg<S>{"from"}),
      async_command("chat_forward", &chat_forward, st, chat, Arg<S>{"text"}, Opt<S>{"from"}),
      async_command("chat_create_poll", &chat_create_poll, st, chat, Arg<S>{"question"},
                    Arg<std::vector<S>>{"options"}, Arg<bool>{"anonymous"}),
      async_command("chat_vote_poll", &chat_vote_poll, st, chat, Arg<S>{"pollId"}, Arg<uint32_t>{"option"}),
      async_command("chat_react", &chat_react, st, chat, Arg<S>{"target"}, Arg<S>{"emoji"}, Arg<bool>{"add"}),
      async_command("chat_edit", &chat_edit, st, chat, Arg<S>{"target"}, Arg<S>{"text"}),
      async_command("chat_delete", &chat_delete, st, chat, Arg<S>{"target"}),
      async_command("chat_pin", &chat_pin, st, chat, Arg<S>{"target"}),
      async_command("chat_unpin", &chat_unpin, st, chat),
      async_command("chat_mark_read", &chat_mark_read, st, chat, Arg<S>{"id"}),
      async_command("chat_set_timer", &chat_set_timer, st, chat, Arg<uint64_t>{"secs"}),
      async_command("chat_send_callback", &chat_send_callback, st, chat, Arg<S>{"target"}, Arg<S>{"data"}),
  };
}

}  // namespace mavo::desktop
