// A group's public username, its public profile and the hand-over of both to a new owner:
// requests to the relay signed by the owner's account key.
#include "base/encoding.h"
#include "mavo/core/engine/core_state.h"
#include "mavo/core/group/groups.h"
#include "mavo/core/group/perms.h"
#include "mavo/core/transport/relay_request.h"
#include "mavo/core/transport/url.h"
#include "mavo/wire/services_auth.h"
#include "mavo/wire/username_rules.h"

namespace mavo::core {

namespace {

using Json = nlohmann::json;

// Serves both the local rank check and the relay's 403, so the caller reads the same refusal
// whichever side makes it.
constexpr std::string_view kNotOwner = "not allowed: only the owner can change the group's public name";

// The request starts as a GET for the relay's base URL plus the path and is then turned into a
// PUT. The caller makes the signature beforehand, over its own list of fields, so a value that
// stands in both that list and the JSON body must be the same in the two.
HttpRequest signed_put(const GroupNet& net, std::string path, const Json& body, const RequestSignature& sig) {
  auto req = http_get(relay_base_url(net.relay) + path);
  req.method = "PUT";
  set_json_body(req, body.dump());
  add_signature_headers(req, sig, wire::kHeaderServiceTs, wire::kHeaderServiceSig);
  // Callers decide by the status alone.
  req.read_body = false;
  return req;
}

// Only the owner's device signs for the group: the relay keeps its first signer.
std::optional<std::string> not_owner(Client& c, std::string_view chat_id) {
  // my_role answers "member" when the role can't be looked up, so a failed lookup refuses here
  // too.
  if (role_rank(my_role(c, chat_id)) < 3) return std::string(kNotOwner);
  if (!c.account_key) return std::string("not allowed: this device does not hold the account key");
  return std::nullopt;
}

}  // namespace

// Gives true once the name is claimed and announced in the chat, false when the relay answers 409,
// and an error otherwise. The requests are built and signed under the core lock, sent without it,
// and the lock is taken again for the chat event.
Task<GroupResult> group_set_username(CoreState& core, const GroupNet& net, std::string chat_id, std::string name) {
  const std::string lower = wire::lower_username(name);
  // Declared outside the block so that they outlive the guard: the lock is let go before the
  // network is waited on.
  HttpRequest claim, profile;
  {
    auto guard = co_await core.lock();
    if (!guard) co_return std::unexpected(std::string("no account"));
    Client& c = *guard.client();
    if (auto no = not_owner(c, chat_id)) co_return std::unexpected(std::move(*no));
    auto display = c.store->chat_name(chat_id);
    if (!display) co_return std::unexpected(display.error().message());
    auto avatar = c.find_chat(chat_id);
    if (!avatar) co_return std::unexpected(avatar.error().message());
    const std::string shown = display->value_or(""), picture = avatar->value_or("");
    const std::string kind = is_channel(c, chat_id) ? "channel" : "group";
    // The signature covers the raw values in this order, while the path carries them
    // percent-encoded. The array holds views, so the strings behind it must live until
    // sign_request returns.
    const std::string_view claim_fields[] = {chat_id, lower, c.identity};
    claim = signed_put(net, "/v1/groups/" + encode_path_segment(chat_id) + "/username/" + encode_path_segment(lower),
                       Json{{"owner", c.identity}, {"display", shown}},
                       sign_request(*c.account_key, wire::kGroupUsernameLabel, claim_fields));
    // An unset name or picture is signed and sent as the same empty string.
    const std::string_view profile_fields[] = {chat_id, c.identity, shown, picture, kind};
    profile = signed_put(net, "/v1/groups/" + encode_path_segment(chat_id) + "/profile",
                         Json{{"owner", c.identity}, {"display", shown}, {"avatar", picture}, {"kind", kind}},
                         sign_request(*c.account_key, wire::kGroupProfileLabel, profile_fields));
  }
  // The profile goes out only after the claim got its 200, so a refused name leaves the relay's
  // profile as it was.
  auto http = build_http_client(net.proxy);
  auto resp = co_await relay_fetch(*http, std::move(claim));
  if (!resp) co_return std::unexpected(resp.error());
  switch (resp->status) {
    case 200: break;
    // A conflict is an answer rather than a failure, which lets the caller tell it from an error.
    case 409: co_return Json(false);
    case 400: co_return std::unexpected(std::string("Недопустимый @username: 5–32 символа (буквы, цифры, _)"));
    case 403: co_return std::unexpected(std::string(kNotOwner));
    default: co_return std::unexpected(server_returned_code(resp->status));
  }
  (void)co_await relay_fetch(*http, std::move(profile));
  // Ownership, the account key and the open chat may all have changed while the lock was free, so
  // everything is looked up and checked afresh.
  auto guard = co_await core.lock();
  if (!guard) co_return std::unexpected(std::string("no account"));
  Client& c = *guard.client();
  if (auto no = not_owner(c, chat_id)) co_return std::unexpected(std::move(*no));
  auto* chat = c.find_open(chat_id);
  if (!chat) co_return std::unexpected(std::string("chat not open"));
  // The chat gets the name as it was typed; only the relay's claim uses the lowercase form.
  ChatEvent event = ChatEvent::SetGroupUsername{std::move(name)};
  auto sent = co_await c.send_event(*chat, std::move(event));
  if (!sent) co_return std::unexpected(sent.error().message());
  co_return Json(true);
}

// Takes no lock itself and uses `c` only before the first suspension. The two strings are taken by
// value so that the coroutine owns them. A missing key, a failed request and a refusal by the
// relay all give false.
Task<bool> hand_group_over(Client& c, const GroupNet& net, std::string chat_id, std::string next) {
  if (!c.account_key) co_return false;
  const std::string_view fields[] = {chat_id, c.identity, next};
  auto req = signed_put(net, "/v1/groups/" + encode_path_segment(chat_id) + "/owner",
                        Json{{"owner", c.identity}, {"next", next}},
                        sign_request(*c.account_key, wire::kGroupHandoverLabel, fields));
  auto http = build_http_client(net.proxy);
  auto resp = co_await relay_fetch(*http, std::move(req));
  co_return resp && is_success(resp->status);
}

}  // namespace mavo::core
