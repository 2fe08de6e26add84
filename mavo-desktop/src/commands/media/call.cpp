// Call events travel through the chat like any other event and are never stored; the
// media token comes from the relay, asked for under a signature of the account key.
#include "base/encoding.h"
#include "base/secure.h"
#include "commands/chat/chat_frame.h"
#include "commands/services/service_call.h"
#include "mavo/desktop/commands/media/media_web.h"
#include "mavo/wire/services_auth.h"

namespace mavo::desktop {

using nlohmann::json;

namespace {

// Sends the call events of one chat and obtains the media token for a call room. The invite makes
// up the call's id and key and hands them back to the caller, while accept, decline and end carry
// the call id they are given. These four go out through the chat helpers with no posting rule
// applied. The token request instead goes to the relay over HTTP, signed over the same identity,
// name and room that its body carries.
std::string new_call_key() {
  auto key = base::random_array<32>();
  std::string hex = base::hex_encode(key);
  base::secure_zero(key);
  return hex;
}

}  // namespace

SessionTask<CommandResult> call_invite(core::CoreState& core, std::string chat_id, std::string media) {
  // Call events pass whatever the chat's posting rules: a member who may not post may still call.
  chat::SendBody body = [media = std::move(media)](core::Client& client, core::OpenChat& chat) {
    core::ChatEvent::CallInvite invite;
    // The room name is derived from this id, so an id of "ab12" gives the room "call-ab12".
    invite.call_id = core::new_random_id();
    invite.key = new_call_key();
    invite.room = "call-" + invite.call_id;
    invite.media = media;
    // The answer takes its copies before the invite is moved into the event below. Filled after
    // that move, it would read strings that may already be emptied.
    json answer = json::object();
    answer["call_id"] = invite.call_id;
    answer["room"] = invite.room;
    answer["key"] = invite.key;
    answer["media"] = invite.media;
    core::ChatEvent event = std::move(invite);
    return chat::send_and_answer(client, chat, std::move(event), std::move(answer));
  };
  co_return co_await chat::in_open_chat(core, std::move(chat_id), chat::Rule::None, std::move(body));
}

SessionTask<CommandResult> call_accept(core::CoreState& core, std::string chat_id, std::string call_id) {
  core::ChatEvent event = core::ChatEvent::CallAccept{std::move(call_id)};
  co_return co_await chat::send_plain(core, std::move(chat_id), chat::Rule::None, std::move(event));
}

SessionTask<CommandResult> call_decline(core::CoreState& core, std::string chat_id, std::string call_id,
                                        std::string reason) {
  core::ChatEvent event = core::ChatEvent::CallDecline{std::move(call_id), std::move(reason)};
  co_return co_await chat::send_plain(core, std::move(chat_id), chat::Rule::None, std::move(event));
}

SessionTask<CommandResult> call_end(core::CoreState& core, std::string chat_id, std::string call_id) {
  core::ChatEvent event = core::ChatEvent::CallEnd{std::move(call_id)};
  co_return co_await chat::send_plain(core, std::move(chat_id), chat::Rule::None, std::move(event));
}

SessionTask<CommandResult> call_token(core::CoreState& core, ServiceNet net, std::string room,
                                      std::optional<std::string> name, std::optional<bool> screen) {
  const std::string display = name.value_or("");
  const bool for_screen = screen.value_or(false);
  std::string participant;
  // The callback learns the identity only while the request is being signed, and leaves the
  // participant name behind for the body. For identity "x" with screen set, both the signature and
  // the body say "x-screen". It captures locals by reference, which live in the coroutine frame
  // across the wait.
  services::FieldsOf fields = [&](const std::string& identity) {
    participant = for_screen ? identity + "-screen" : identity;
    return std::vector<std::string>{participant, display, room};
  };
  auto who = co_await services::speak(core, wire::kCallTokenLabel, std::move(fields));
  if (!who) co_return std::unexpected(who.error());
  // Covers the case where the callback left the name empty, by applying the same suffix rule to
  // the identity in the result.
  if (participant.empty()) participant = for_screen ? who->identity + "-screen" : who->identity;
  json body = json::object();
  body["identity"] = participant;
  body["name"] = display;
  body["room"] = room;
  auto req = core::http_post(core::relay_base_url(net.relay) + "/v1/call/token", {});
  core::set_json_body(req, body.dump());
  core::add_signature_headers(req, who->sig, wire::kHeaderServiceTs, wire::kHeaderServiceSig);
  auto http = core::build_http_client(net.proxy);
  auto resp = co_await core::relay_fetch(*http, std::move(req));
  if (!resp) co_return std::unexpected(resp.error());
  if (!core::is_success(resp->status)) co_return std::unexpected(core::status_text(resp->status));
  auto doc = core::parse_json_body(resp->body);
  // Each step yields nothing when the one before it did, so a body that is not JSON, is not a
  // record or lacks either string ends in the same decode error.
  auto rec = doc ? core::RecordReader::of(*doc) : std::nullopt;
  auto token = rec ? rec->string("token") : std::nullopt;
  auto url = rec ? rec->string("url") : std::nullopt;
  if (!token || !url) co_return std::unexpected(std::string(core::kDecodeBodyError));
  json out = json::object();
  out["token"] = std::move(*token);
  out["url"] = std::move(*url);
  co_return out;
}

}  // namespace mavo::desktop
