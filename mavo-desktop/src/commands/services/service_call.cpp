/*
 * Gives the service commands their shared steps: the own identity and, where the account key is
 * loaded, a signature are taken under the core lock, and the request goes out after its release.
 * The caller builds its request from the returned Speaker and hands a write to send_write. A
 * missing key still yields a Speaker; a missing account is an error.
 */
#include "commands/services/service_call.h"

#include "mavo/core/engine/client.h"
#include "mavo/core/transport/url.h"
#include "mavo/wire/services_auth.h"

namespace mavo::desktop::services {

SessionTask<std::expected<Speaker, std::string>> speak(core::CoreState& core, std::string_view label, FieldsOf fields) {
  auto guard = co_await core.lock();
  if (!guard) co_return std::unexpected(std::string("no account"));
  Speaker s{guard->identity, std::nullopt};
  if (guard->account_key) {
    // Called under the lock, so it must not take that lock itself. texts must outlive the views
    // into it.
    const auto texts = fields(s.identity);
    const std::vector<std::string_view> views(texts.begin(), texts.end());
    s.sig = core::sign_request(*guard->account_key, label, views);
  }
  co_return s;
}

FieldsOf identity_then(std::string a) {
  return [a = std::move(a)](const std::string& identity) { return std::vector<std::string>{identity, a}; };
}

FieldsOf identity_then(std::string a, std::string b) {
  return [a = std::move(a), b = std::move(b)](const std::string& identity) {
    return std::vector<std::string>{identity, a, b};
  };
}

SessionTask<CommandResult> send_write(ServiceNet net, core::HttpRequest request, const Speaker& who) {
  core::add_signature_headers(request, who.sig, wire::kHeaderServiceTs, wire::kHeaderServiceSig);
  request.read_body = false;
  auto resp = co_await core::relay_fetch(*core::build_http_client(net.proxy), std::move(request));
  if (!resp) co_return std::unexpected(resp.error());
  if (!core::is_success(resp->status)) co_return std::unexpected(core::server_returned(resp->status));
  co_return nullptr;
}

}  // namespace mavo::desktop::services
