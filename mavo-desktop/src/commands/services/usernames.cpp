// Claiming a public username and looking one up.
#include "commands/services/service_call.h"
#include "mavo/core/engine/client.h"
#include "mavo/wire/services_auth.h"
#include "mavo/wire/username_rules.h"

namespace mavo::desktop {

using nlohmann::json;
using services::path_id;

// Claims a name for the loaded account. A 200 gives true and a 409 gives false, so a name that is
// already taken counts as an ordinary answer, while a 400, another status or a failed request
// becomes an error text.
SessionTask<CommandResult> username_set(core::CoreState& core, ServiceNet net, std::string name) {
  const std::string lower = wire::lower_username(name);
  std::string identity, display;
  std::optional<core::RequestSignature> sig;
  {
    // The guard lives only inside this block. Identity, display name and signature are taken out
    // as local values, so the core lock is released before the network request is awaited.
    auto guard = co_await core.lock();
    if (!guard) co_return std::unexpected(std::string("no account"));
    identity = guard->identity;
    display = guard->display_name;
    if (guard->account_key) {
      // The signature covers the lowercase name and the identity, in that order; the display name
      // is sent but not signed. The signed name must stay the same string that goes into the URL.
      // Without an account key, sig stays empty and the request still goes out.
      const std::string_view fields[] = {lower, identity};
      sig = core::sign_request(*guard->account_key, wire::kUsernameClaimLabel, fields);
    }
  }
  auto req = core::http_get(core::relay_base_url(net.relay) + "/v1/usernames/" + path_id(lower));
  req.method = "PUT";
  core::set_json_body(req, json{{"mavo_id", identity}, {"display", display}}.dump());
  core::add_signature_headers(req, sig, wire::kHeaderClaimTs, wire::kHeaderClaimSig);
  req.read_body = false;
  auto resp = co_await core::relay_fetch(*core::build_http_client(net.proxy), std::move(req));
  if (!resp) co_return std::unexpected(resp.error());
  switch (resp->status) {
    case 200: co_return true;
    case 409: co_return false;
    case 400: co_return std::unexpected(std::string("Недопустимый username: 5–32 символа (буквы, цифры, _)"));
    default: co_return std::unexpected(core::server_returned_code(resp->status));
  }
}

SessionTask<CommandResult> username_resolve(ServiceNet net, std::string name) {
  auto url = core::relay_base_url(net.relay) + "/v1/usernames/" + path_id(wire::lower_username(name));
  auto resp = co_await core::relay_fetch(*core::build_http_client(net.proxy), core::http_get(std::move(url)));
  if (!resp) co_return std::unexpected(resp.error());
  // An unknown name is a successful null, which the caller can tell apart from a failed lookup.
  if (resp->status == 404) co_return nullptr;
  auto doc = core::parse_json_body(resp->body);
  // An empty optional is carried through these steps, so bad JSON, a body the reader refuses and a
  // missing mavo_id end in the same decode error. Other statuses are not looked at: a 500 without
  // a mavo_id also ends there.
  auto rec = doc ? core::RecordReader::of(*doc) : std::nullopt;
  auto id = rec ? rec->string("mavo_id") : std::nullopt;
  if (!id) co_return std::unexpected(std::string(core::kDecodeBodyError));
  co_return *id;
}

}  // namespace mavo::desktop
