// Blocks, privacy settings and the relay's copy of the contact list, each request signed
// by the account key and each refusal reported.
#include "commands/services/service_call.h"
#include "mavo/wire/services_auth.h"

namespace mavo::desktop {

using nlohmann::json;
using services::identity_then;
using services::path_id;
using services::speak;

namespace {

// Sends block, privacy and contact-list requests to the relay, signed for the loaded account. The
// functions share one path: speak() signs the fields and yields the identity, the URL is built
// from that same identity, and send_write() delivers a change. block_list() does its own fetch,
// since it needs the reply's body. When speak() fails, its error is returned and no request is
// sent.
SessionTask<CommandResult> change_block(core::CoreState& core, ServiceNet net, std::string mavo_id, bool add) {
  auto who = co_await speak(core, wire::kBlocksLabel, identity_then(add ? "add" : "remove", mavo_id));
  if (!who) co_return std::unexpected(who.error());
  auto req = core::http_get(core::relay_base_url(net.relay) + "/v1/blocks/" + path_id(who->identity) + "/" +
                            path_id(mavo_id));
  // http_get served just to build the request; the method set here decides between adding and
  // removing. It must agree with the "add" or "remove" that was signed above.
  req.method = add ? "PUT" : "DELETE";
  co_return co_await services::send_write(net, std::move(req), *who);
}

}  // namespace

SessionTask<CommandResult> block_add(core::CoreState& core, ServiceNet net, std::string mavo_id) {
  co_return co_await change_block(core, net, std::move(mavo_id), true);
}

SessionTask<CommandResult> block_remove(core::CoreState& core, ServiceNet net, std::string mavo_id) {
  co_return co_await change_block(core, net, std::move(mavo_id), false);
}

SessionTask<CommandResult> block_list(core::CoreState& core, ServiceNet net) {
  // Listing has no target, so the place where change_block passes an id stays empty.
  auto who = co_await speak(core, wire::kBlocksLabel, identity_then("list", ""));
  if (!who) co_return std::unexpected(who.error());
  auto req = core::http_get(core::relay_base_url(net.relay) + "/v1/blocks/" + path_id(who->identity));
  core::add_signature_headers(req, who->sig, wire::kHeaderServiceTs, wire::kHeaderServiceSig);
  auto resp = co_await core::relay_fetch(*core::build_http_client(net.proxy), std::move(req), core::kListReply);
  if (!resp) co_return std::unexpected(resp.error());
  auto doc = core::parse_json_body(resp->body);
  // A body that is not JSON and one that is not an array of strings end in the same decode error.
  auto list = doc ? core::read_string_array(*doc) : std::nullopt;
  if (!list) co_return std::unexpected(std::string(core::kDecodeBodyError));
  co_return json(*list);
}

SessionTask<CommandResult> set_privacy(core::CoreState& core, ServiceNet net, uint8_t last_seen, uint8_t photo) {
  // Serialised once, and this same text is both signed and sent. Building it a second time for the
  // request would risk bytes that differ from the signed ones. With 1 and 2 it is
  // {"lastSeen":1,"photo":2}.
  const std::string body = json{{"lastSeen", last_seen}, {"photo", photo}}.dump();
  auto who = co_await speak(core, wire::kPrivacyLabel, identity_then(body));
  if (!who) co_return std::unexpected(who.error());
  auto req = core::http_get(core::relay_base_url(net.relay) + "/v1/privacy/" + path_id(who->identity));
  req.method = "PUT";
  core::set_json_body(req, body);
  co_return co_await services::send_write(net, std::move(req), *who);
}

SessionTask<CommandResult> set_contacts(core::CoreState& core, ServiceNet net, std::vector<std::string> ids) {
  // The whole list goes out in the caller's order, and an empty one becomes "[]". As in
  // set_privacy, one text serves for the signature and the body.
  const std::string body = json(ids).dump();
  auto who = co_await speak(core, wire::kContactsLabel, identity_then(body));
  if (!who) co_return std::unexpected(who.error());
  auto req = core::http_get(core::relay_base_url(net.relay) + "/v1/contacts/" + path_id(who->identity));
  req.method = "PUT";
  core::set_json_body(req, body);
  co_return co_await services::send_write(net, std::move(req), *who);
}

}  // namespace mavo::desktop
