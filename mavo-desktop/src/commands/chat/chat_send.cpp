// The send frame, "chat_send" and the media sends. Media travel as Base64 inside the
// encrypted event; pictures are re-encoded as JPEG before the lock is taken.
#include "commands/chat/chat_frame.h"
#include "commands/table.h"
#include "base/encoding.h"
#include "mavo/core/group/perms.h"
#include "mavo/core/media/image.h"
#include "mavo/desktop/commands/chat/chat_send.h"

namespace mavo::desktop {

using nlohmann::json;

namespace chat {

// The id and both functions are taken by value so that they live in this coroutine's frame across
// every suspension; references to a caller's temporaries could dangle.
Task<CommandResult> in_open_chat(core::CoreState& state, std::string chat_id, Rule rule, SendBody send,
                                 SavedBranch saved) {
  // The client reference and the OpenChat pointer below are used only while this guard lives, so
  // neither may be kept beyond the return.
  auto guard = co_await state.lock();
  if (!guard) co_return refuse("no account");
  core::Client& client = *guard.client();
  // The rule comes before the saved branch and the lookup. It therefore applies to the saved chat
  // too, and a chat that is both restricted and not open answers the restriction.
  if (rule == Rule::Post) {
    if (auto ok = core::check_may_post(client, chat_id); !ok) co_return refuse(ok.error());
  } else if (rule == Rule::Pin) {
    if (!core::may_pin(client, chat_id)) co_return refuse(std::string(kPinRestricted));
  }
  // An empty std::function tests as false, so a command that gave no branch falls through to the
  // lookup even for the saved id.
  if (saved && chat_id == core::kSavedChat) co_return saved(client);
  core::OpenChat* open = client.find_open(chat_id);
  if (!open) co_return refuse("chat not open");
  // Awaited here rather than handed back as a task: `send` may hold a coroutine lambda that reads
  // its captures from the function object, and both that object and the guard must outlive the
  // send.
  co_return co_await send(client, *open);
}

// The answer is prepared beforehand but returned only after the send succeeded, so a caller is not
// given the id of a message that failed to go out.
Task<CommandResult> send_and_answer(core::Client& client, core::OpenChat& chat, core::ChatEvent event, json answer) {
  auto sent = co_await client.send_event(chat, std::move(event));
  if (!sent) co_return refuse(sent.error().message());
  co_return answer;
}

Task<CommandResult> send_new(core::CoreState& core, std::string chat_id, Rule rule, EventMaker make,
                             SavedBranch saved) {
  // A plain function, not a coroutine: its local id may die on return because the event and the
  // answer are passed into the task by value.
  SendBody body = [make = std::move(make)](core::Client& client, core::OpenChat& chat) {
    // Made only after the rule passed and the chat was found, so a refused send uses up no id.
    std::string id = core::new_random_id();
    // The maker gets a copy of the id. The order in which arguments are evaluated is not fixed, so
    // moving it into either one could leave the other empty.
    return send_and_answer(client, chat, make(id), json(id));
  };
  co_return co_await in_open_chat(core, std::move(chat_id), rule, std::move(body), std::move(saved));
}

Task<CommandResult> send_plain(core::CoreState& core, std::string chat_id, Rule rule, core::ChatEvent event) {
  // The captured event is const in this lambda, so the call passes on a copy.
  SendBody body = [event = std::move(event)](core::Client& client, core::OpenChat& chat) {
    return send_and_answer(client, chat, event, json(nullptr));
  };
  co_return co_await in_open_chat(core, std::move(chat_id), rule, std::move(body));
}

}  // namespace chat

namespace {

using chat::refuse;
using chat::Rule;

// Gives the saved chat's result the same shape as send_new, the new id as a JSON string, so the
// caller need not tell the two apart.
CommandResult saved_answer(core::CoreResult<std::string> id) {
  if (!id) return refuse(id.error().message());
  return json(std::move(*id));
}

}  // namespace

Task<CommandResult> chat_send(core::CoreState& core, std::string chat_id, std::string text,
                              std::vector<std::string> mentions, bool silent) {
  // This one does not go through send_new, because send_text hands back the id itself. The lambda
  // is a coroutine whose text and mentions live in the function object, which in_open_chat keeps
  // until the send is done.
  chat::SendBody body = [text = std::move(text), mentions = std::move(mentions), silent](
                  core::Client& client, core::OpenChat& chat) -> Task<CommandResult> {
    auto id = co_await client.send_text(chat, text, mentions, silent);
    if (!id) co_return refuse(id.error().message());
    co_return json(std::move(*id));
  };
  // No saved branch is given, so the saved id is looked up like any other chat here.
  co_return co_await chat::in_open_chat(core, std::move(chat_id), Rule::Post, std::move(body));
}

Task<CommandResult> chat_send_image(core::CoreState& core, std::string chat_id, std::vector<uint8_t> bytes,
                                    std::string caption, std::optional<std::string> album, bool view_once) {
  // Measures the picture as it came in, before any decoding; exactly kMediaLimit bytes still pass.
  // Base64 later turns every 3 bytes into 4 characters, so the text may be longer than the limit.
  if (bytes.size() > kMediaLimit) co_return refuse(std::string(kImageTooLarge));
  auto jpeg = co_await core::media::reencode_image_async(std::move(bytes));
  if (!jpeg) co_return refuse(std::move(jpeg.error()));
  std::string data = base::base64_encode(jpeg->jpeg);
  jpeg->jpeg = {};
  const uint32_t w = jpeg->width, h = jpeg->height;
  // A missing album becomes an empty string, which both the saved chat and the event take for it.
  std::string album_text = album.value_or("");
  // Reads the values without moving them. The maker below does move them, which works because
  // in_open_chat runs either this branch or the send, not both.
  chat::SavedBranch saved = [&](core::Client& client) {
    return saved_answer(client.saved_add_image(data, w, h, caption, album_text));
  };
  chat::EventMaker make = [&](std::string id) -> core::ChatEvent {
    // The type is fixed, since the data is the re-encoded JPEG whatever format came in.
    return core::ChatEvent::Image{std::move(id), std::move(data), "image/jpeg", w, h,
                                  std::move(caption), std::move(album_text), view_once, std::nullopt};
  };
  co_return co_await chat::send_new(core, std::move(chat_id), Rule::Post, std::move(make), std::move(saved));
}

Task<CommandResult> chat_send_file(core::CoreState& core, std::string chat_id, std::string name, std::string mime,
                                   std::vector<uint8_t> bytes) {
  if (bytes.size() > kMediaLimit) co_return refuse(std::string(kFileTooLarge));
  // Must be read before the buffer is emptied below, or the event would state a size of 0. It
  // counts raw bytes, not Base64 characters.
  const uint64_t size = bytes.size();
  std::string data = base::base64_encode(bytes);
  bytes = {};
  // Filled in before the two functions are made, so the saved chat and a sent event get the same
  // type.
  if (mime.empty()) mime = "application/octet-stream";
  chat::SavedBranch saved = [&](core::Client& client) { return saved_answer(client.saved_add_file(name, mime, size, data)); };
  chat::EventMaker make = [&](std::string id) -> core::ChatEvent {
    // The 0 and the empty list stand where chat_send_voice puts its duration and waveform; both
    // commands share the File event.
    return core::ChatEvent::File{std::move(id), std::move(name), std::move(mime), size, std::move(data), 0, {},
                                 std::nullopt};
  };
  co_return co_await chat::send_new(core, std::move(chat_id), Rule::Post, std::move(make), std::move(saved));
}

Task<CommandResult> chat_send_voice(core::CoreState& core, std::string chat_id, std::string mime, uint32_t dur_ms,
                                    std::vector<uint8_t> waveform, std::vector<uint8_t> bytes) {
  if (bytes.size() > kMediaLimit) co_return refuse(std::string(kVoiceTooLarge));
  const uint64_t size = bytes.size();
  std::string data = base::base64_encode(bytes);
  bytes = {};
  // Voice has its own fallback type, again set ahead of both functions.
  if (mime.empty()) mime = "audio/webm";
  chat::SavedBranch saved = [&](core::Client& client) {
    return saved_answer(client.saved_add_voice(mime, size, data, dur_ms, waveform));
  };
  chat::EventMaker make = [&](std::string id) -> core::ChatEvent {
    // A voice message is a File event with an empty name, plus the duration in `dur_ms` and the
    // waveform.
    return core::ChatEvent::File{std::move(id), "", std::move(mime), size, std::move(data), dur_ms,
                                 std::move(waveform), std::nullopt};
  };
  co_return co_await chat::send_new(core, std::move(chat_id), Rule::Post, std::move(make), std::move(saved));
}

std::vector<CommandEntry> chat_send_commands() {
  // The descriptors follow the order of each function's parameters; `album` is the only one that
  // may be left out.
  return {
      async_command("chat_send", &chat_send, State<CoreState>{"state"}, Arg<std::string>{"chatId"},
                    Arg<std::string>{"text"}, Arg<std::vector<std::string>>{"mentions"}, Arg<bool>{"silent"}),
      async_command("chat_send_image", &chat_send_image, State<CoreState>{"state"}, Arg<std::string>{"chatId"},
                    Arg<std::vector<uint8_t>>{"bytes"}, Arg<std::string>{"caption"}, Opt<std::string>{"album"},
                    Arg<bool>{"viewOnce"}),
      async_command("chat_send_file", &chat_send_file, State<CoreState>{"state"}, Arg<std::string>{"chatId"},
                    Arg<std::string>{"name"}, Arg<std::string>{"mime"}, Arg<std::vector<uint8_t>>{"bytes"}),
      async_command("chat_send_voice", &chat_send_voice, State<CoreState>{"state"}, Arg<std::string>{"chatId"},
                    Arg<std::string>{"mime"}, Arg<uint32_t>{"durMs"}, Arg<std::vector<uint8_t>>{"waveform"},
                    Arg<std::vector<uint8_t>>{"bytes"}),
  };
}

}  // namespace mavo::desktop
