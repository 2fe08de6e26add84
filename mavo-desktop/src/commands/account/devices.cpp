// The account's devices: this device's own row, revocation signed by the account key, and
// the revocations the relay knows.
#include <set>

#include "base/encoding.h"
#include "commands/table.h"
#include "mavo/core/devices/revocations.h"
#include "mavo/core/engine/client.h"
#include "mavo/core/transport/http_client.h"
#include "mavo/core/transport/relay_request.h"
#include "mavo/core/transport/url.h"
#include "mavo/wire/account_auth.h"
#include "mavo/crypto/ed25519.h"
#include "mavo/desktop/commands/account/session.h"
#include "mavo/desktop/states.h"
#include "mavo/wire/account_auth.h"

namespace mavo::desktop {

using nlohmann::json;

namespace {

std::unexpected<std::string> refuse(std::string text) { return std::unexpected(std::move(text)); }

// The fixed id 'self' keeps this device to a single row. On conflict linked_at is left out of the
// update: a first call at 1000 and another at 5000 leave linked_at 1000 and last_seen 5000.
constexpr std::string_view kOwnRow =
    "INSERT INTO devices (id, name, platform, linked_at, last_seen, is_self, device_fpr)\n"
    "                 VALUES ('self', ?1, ?2, ?3, ?3, 1, ?4)\n"
    "                 ON CONFLICT(id) DO UPDATE SET name = ?1, platform = ?2, last_seen = ?3, device_fpr = ?4";

}  // namespace

// Writes this device's own row before reading the table, so the list includes it with a fresh
// last_seen. A listing is therefore also a write, and fails if that write fails.
SessionTask<CommandResult> list_devices(core::CoreState& core) {
  auto guard = co_await core.lock();
  if (!guard) co_return refuse("no account");
  // A named local, because the parameters below hold only a view of it until the statement has
  // run.
  const std::string fpr = core::device_fingerprint(guard->member.signature_key);
  const core::SqlValue params[] = {std::string_view("Mavo для ПК"), std::string_view("Linux"), core::now_ms(),
                                   std::string_view(fpr)};
  if (auto r = guard->store->connection().sql_execute(kOwnRow, params); !r) co_return refuse(r.error().message());
  auto rows = guard->store->list_devices();
  if (!rows) co_return refuse(rows.error().message());
  json out = json::array();
  for (const auto& d : *rows) {
    out.push_back({{"id", d.id}, {"name", d.name}, {"platform", d.platform}, {"linkedAt", d.linked_at},
                   {"lastSeen", d.last_seen}, {"isSelf", d.is_self}, {"fpr", d.device_fpr},
                   {"revokedAt", d.revoked_at}});
  }
  co_return out;
}

// Works in three steps: sign under the core lock, send without it, then record the revocation
// locally under the lock again. The relay comes first, so a request it rejects leaves the local
// state unchanged.
SessionTask<CommandResult> revoke_device(core::CoreState& core, const core::RelayState& relay,
                                         const core::ProxyState& proxy, std::string fpr) {
  // npos here means the text is empty or nothing but whitespace.
  if (fpr.find_first_not_of(" \t\n\r\v\f") == std::string::npos) {
    co_return refuse("this device has no fingerprint to revoke (re-link it first)");
  }
  std::string id;
  int64_t ts = 0;
  base::Bytes sig;
  {
    // The scope ends before the network call, so a slow relay does not hold up other users of the
    // core. What the request needs is copied out for that reason.
    auto guard = co_await core.lock();
    if (!guard) co_return refuse("no account");
    if (!guard->account_key) co_return refuse("this device can't revoke (no recovery phrase here)");
    id = guard->identity;
    ts = core::now_ms();
    // The signature covers the account id, the fingerprint and the time. The body must carry the
    // same ts and fpr, so the clock is read once and its value used for both.
    sig = crypto::sign_ed25519(*guard->account_key, wire::device_revoke_signed_bytes(id, fpr, static_cast<uint64_t>(ts)));
  }
  json body = {{"device_fpr", fpr}, {"ts", ts}, {"sig", base::base64_encode(sig)}};
  auto req = core::http_post(core::relay_base_url(relay) + "/v1/devices/" + id + "/revoke", base::to_bytes(body.dump()));
  req.headers.emplace_back("content-type", "application/json");
  // The status alone decides the outcome, so the reply's body is not read.
  req.read_body = false;
  auto resp = co_await core::relay_fetch(*core::build_http_client(proxy), std::move(req));
  if (!resp) co_return refuse(resp.error());
  if (resp->status < 200 || resp->status > 299) {
    // "relay returned 404 Not Found" → "сервер вернул 404 Not Found".
    std::string status = core::status_text(resp->status);
    // Cuts off the 15 characters of "relay returned ", which leaves "404 Not Found" in the
    // example. It relies on status_text starting with that prefix; a text shorter than that would
    // make substr throw.
    co_return refuse("сервер вернул " + status.substr(std::string_view("relay returned ").size()));
  }
  auto guard = co_await core.lock();
  // The account may have gone while the request ran. The relay has accepted the revocation by
  // then, so the command still reports success.
  if (guard) {
    if (auto r = guard->revoke_device({fpr}); !r) co_return refuse(r.error().message());
  }
  co_return nullptr;
}

namespace {

// The fingerprints one account revoked and signed, as the relay keeps them; none for a
// failed request or a list that is not the account's own signed list.
SessionTask<std::optional<std::vector<std::string>>> fetch_revoked(const core::ProxyState& proxy,
                                                                   const std::string& base, const std::string& id) {
  // At most 256 signed entries of an account, about 90 KB.
  auto resp = co_await core::relay_fetch(*core::build_http_client(proxy),
                                         core::http_get(base + "/v1/revoked-devices/" + core::encode_path_segment(id)),
                                         core::ReplyLimits{256 * 1024, core::kSmallReply.deadline});
  // An answer outside 200 to 299 is treated like a failed request, so an error page is not parsed
  // as a list.
  if (!resp || resp->status < 200 || resp->status > 299) co_return std::nullopt;
  // The account id goes in with the body, which ties the check to the account that was asked
  // about.
  co_return core::verified_revocations(id, resp->body);
}

}  // namespace

// Returns how many revocations were added. Ids are gathered under the core lock, the lists fetched
// without it, and the results stored under a second lock.
SessionTask<CommandResult> refresh_revocations(core::CoreState& core, const core::RelayState& relay,
                                               const core::ProxyState& proxy) {
  // The own account first, then every account met in an open chat: a peer's revoked
  // device must be refused here too, not only on the peer's other devices. Each list
  // counts only for its own account's devices.
  std::vector<std::string> ids;
  {
    auto guard = co_await core.lock();
    if (!guard) co_return refuse("no account");
    ids.push_back(guard->identity);
    // A set, since the same person may sit in several chats: a peer met in three of them is asked
    // about once.
    std::set<std::string> others;
    for (const auto& [chat_id, chat] : guard->chats)
      for (auto& m : core::other_members(guard->identity, chat.group))
        if (core::is_member_id(m)) others.insert(std::move(m));  // it goes into a URL
    ids.insert(ids.end(), others.begin(), others.end());
  }
  const std::string base = core::relay_base_url(relay);
  std::vector<std::pair<std::string, std::vector<std::string>>> lists;
  for (const auto& id : ids) {
    // The requests run one after another. An account whose list could not be fetched or verified
    // is skipped, and the others are still processed.
    auto listed = co_await fetch_revoked(proxy, base, id);
    if (listed && !listed->empty()) lists.emplace_back(id, std::move(*listed));
  }
  // Nothing to store, so the second lock is not taken.
  if (lists.empty()) co_return 0;
  auto guard = co_await core.lock();
  // Checked again, because the account may have been dropped during the fetches.
  if (!guard) co_return refuse("no account");
  uint64_t added = 0;
  for (const auto& [id, fprs] : lists) {
    // The id travels with its list up to this call, so the fingerprints are recorded for the
    // account that signed them.
    auto n = guard->revoke_devices_of(id, fprs);
    if (!n) co_return refuse(n.error().message());
    // Sums what the calls report as added: lists that bring 2 and 1 give 3.
    added += *n;
  }
  // Cleared after the last list is stored and still under the lock, so that an answer cached
  // earlier does not outlive the new entries.
  guard->clear_revoked_cache();
  co_return added;
}

namespace {

// Wraps the SessionTask in the Task type used by the command table. The fingerprint is moved into
// the inner coroutine, which keeps its own copy across its awaits.
Task<CommandResult> revoke_device_cmd(CoreState& core, RelayState& relay, ProxyState& proxy, std::string fpr) {
  co_return co_await revoke_device(core, relay, proxy, std::move(fpr));
}
Task<CommandResult> refresh_revocations_cmd(CoreState& core, RelayState& relay, ProxyState& proxy) {
  co_return co_await refresh_revocations(core, relay, proxy);
}

}  // namespace

// The descriptors follow the parameter order of the functions, and the texts "fpr", "state",
// "relay" and "proxy" are the names under which the values are looked up.
std::vector<CommandEntry> devices_commands() {
  return {
      async_command("list_devices", &list_devices, State<CoreState>{"state"}),
      async_command("revoke_device", &revoke_device_cmd, State<CoreState>{"state"}, State<RelayState>{"relay"},
                    State<ProxyState>{"proxy"}, Arg<std::string>{"fpr"}),
      async_command("refresh_revocations", &refresh_revocations_cmd, State<CoreState>{"state"},
                    State<RelayState>{"relay"}, State<ProxyState>{"proxy"}),
  };
}

}  // namespace mavo::desktop
