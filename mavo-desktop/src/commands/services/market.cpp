// The market: its deep links, the origins they may name, the web login approval and the
// signatures of a username's escrow.
#include "mavo/desktop/commands/services/market.h"

#include <charconv>
#include <map>

#include "base/encoding.h"
#include "commands/services/service_call.h"
#include "mavo/core/engine/client.h"
#include "mavo/wire/relay_auth.h"
#include "mavo/wire/services_auth.h"
#include "mavo/wire/username_rules.h"
#include "mavo/crypto/ed25519.h"
#include "mavo/desktop/log.h"
#include "mavo/desktop/window_events.h"
#include "mavo/wire/relay_auth.h"
#include "mavo/wire/services_auth.h"
#include "mavo/wire/username_rules.h"

#ifndef MAVO_MARKET_ORIGIN
// Handles market links from their arrival to the signed answer. handle_market_deep_link() stores a
// link in PendingLogin and announces it, market_take() hands it out once, and a parse function
// turns it into fields for the front end. The approving calls then check their input again, sign
// under the core lock with the account key, and post to the market after the lock is released.
// Both parsers and both signing calls accept just the origins that is_known_market_origin() lets
// through. The default origin applies when the build defines none.
#define MAVO_MARKET_ORIGIN "https://market.mavo.chat"
#endif

namespace mavo::desktop {

using nlohmann::json;

namespace {

// The held prefixes stop before the version, while the parsed ones demand "v1?". A link with "v2?"
// is therefore still stored and announced, and then refused by the parser with a clear message.
constexpr std::string_view kLoginHeld = "mavo://market-login/";
constexpr std::string_view kTransferHeld = "mavo://market-transfer/";
constexpr std::string_view kLoginParsed = "mavo://market-login/v1?";
constexpr std::string_view kTransferParsed = "mavo://market-transfer/v1?";

constexpr std::string_view kNotLogin = "это не ссылка входа в Mavo Market";
constexpr std::string_view kNotTransfer = "это не ссылка передачи имени";
constexpr std::string_view kUnknownMarket = "неизвестный адрес маркета";
constexpr std::string_view kNoAccount = "нет аккаунта на этом устройстве";

#ifdef MAVO_MARKET_LOCALHOST
// Set at build time, so a running program cannot switch localhost markets on.
constexpr bool kLocalhostMarkets = true;
#else
constexpr bool kLocalhostMarkets = false;
#endif

bool is_host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// The query's items; nothing when one has no "=". A key given twice keeps its last value.
std::optional<std::map<std::string, std::string, std::less<>>> query_items(std::string_view rest) {
  std::map<std::string, std::string, std::less<>> out;
  for (;;) {
    auto cut = rest.find('&');
    // Without a further "&" cut is npos, and substr then takes all that is left.
    std::string_view item = rest.substr(0, cut);
    auto eq = item.find('=');
    // An empty item counts as one without "=", so an empty query or a trailing "&" rejects the
    // whole link.
    if (eq == std::string_view::npos) return std::nullopt;
    // Split at the first "=", so a value may contain more of them: "s=ab==" gives "ab==". Values
    // are kept as written, with no percent-decoding.
    out[std::string(item.substr(0, eq))] = std::string(item.substr(eq + 1));
    if (cut == std::string_view::npos) return out;
    rest.remove_prefix(cut + 1);
  }
}

// Accepts lower-case digits only, so callers pass the text through lower_username first.
bool is_identity_hex(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string trimmed(std::string_view s) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// "@@bob" becomes "bob", and a name made of "@" alone becomes empty, which the callers refuse.
std::string without_leading_ats(std::string_view name) {
  while (name.starts_with('@')) name.remove_prefix(1);
  return wire::lower_username(name);
}

// The account public key as 64 lower-case hex digits, whichever way the identity is written.
std::string account_hex(std::string_view identity) {
  auto key = wire::identity_public_key(identity);
  // An identity that yields no key is returned unchanged instead of raising an error.
  return key ? base::hex_encode(*key) : std::string(identity);
}

// body and refused are borrowed across suspensions, so a caller must await this at once and keep
// both alive until it ends. The refused text opens the error message when the market answers with
// a non-success status.
SessionTask<CommandResult> post_to_market(const core::ProxyState& proxy, std::string url, const json& body,
                                          std::string_view refused) {
  auto req = core::http_post(std::move(url), {});
  core::set_json_body(req, body.dump());
  // The status alone decides the outcome, so the reply's body is not read.
  req.read_body = false;
  auto resp = co_await core::relay_fetch(*core::build_http_client(proxy), std::move(req));
  if (!resp) co_return std::unexpected(resp.error());
  if (!core::is_success(resp->status)) {
    co_return std::unexpected(std::string(refused) + " (" + core::status_line(resp->status) + ")");
  }
  co_return nullptr;
}

}  // namespace

// Splits an origin into scheme, host and optional port, and refuses anything left over. The scheme
// must be lower-case letters and the host must not be empty.
std::optional<MarketOrigin> parse_market_origin(std::string_view origin) {
  auto sep = origin.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  MarketOrigin o;
  o.scheme = std::string(origin.substr(0, sep));
  for (char c : o.scheme) {
    if (!(c >= 'a' && c <= 'z')) return std::nullopt;
  }
  std::string_view rest = origin.substr(sep + 3);
  // Nothing but host and port: an "@", "/", "?", "#" or "\" is user-info or a path.
  auto colon = rest.find(':');
  // Without a colon this takes all the rest, so a trailing "/" lands in the host and fails the
  // character check.
  std::string_view host = rest.substr(0, colon);
  if (host.empty()) return std::nullopt;
  for (char c : host) {
    if (!is_host_char(c)) return std::nullopt;
  }
  o.host = std::string(host);
  if (colon != std::string_view::npos) {
    std::string_view digits = rest.substr(colon + 1);
    // Five digits are enough for 65535 and keep the number small before the range check.
    if (digits.empty() || digits.size() > 5) return std::nullopt;
    unsigned value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The end pointer must reach the last digit, or "80a" would pass as 80. Zero and 65536 are
    // refused as well.
    if (ec != std::errc{} || end != digits.data() + digits.size() || value == 0 || value > 65535) return std::nullopt;
    o.port = static_cast<uint16_t>(value);
  }
  return o;
}

bool is_known_market_origin(std::string_view origin, std::string_view own_origin, bool allow_localhost) {
  auto o = parse_market_origin(origin);
  if (!o) return false;
  // The match is on the exact text, so the own host with an added ":443" is not recognised. An own
  // origin that is not https is refused right here, before the localhost rule.
  if (origin == own_origin) return o->scheme == "https";
  // The port is required: localhost with port 3000 passes when allowed, while localhost without a
  // port does not.
  return allow_localhost && o->scheme == "http" && o->host == "localhost" && o->port.has_value();
}

std::string market_own_origin() { return MAVO_MARKET_ORIGIN; }

bool is_known_market_origin(std::string_view origin) {
  return is_known_market_origin(origin, market_own_origin(), kLocalhostMarkets);
}

// Links of other kinds are ignored. There is one slot for both kinds, so a newer link replaces one
// that was not yet taken.
void handle_market_deep_link(App& app, PendingLogin& pending, const std::string& link) {
  const char* event = nullptr;
  if (link.starts_with(kLoginHeld)) {
    event = "mavo:market-login";
  } else if (link.starts_with(kTransferHeld)) {
    event = "mavo:market-transfer";
  } else {
    return;
  }
  {
    // The link is stored before the event goes out, so a listener that calls market_take() at once
    // finds it. The lock covers just this write and is free again during the window calls and the
    // event.
    std::lock_guard lock(pending.mu);
    pending.url = link;
  }
  // Only the kind: the link carries a session's secrets.
  log_line_owned(Level::Info, "market", std::string(event == std::string_view("mavo:market-login") ? "login" : "transfer") +
                                            " link held");
  // Without a main window the link simply stays held, ready to be taken later.
  if (main_window(app)) {
    (void)app.shell().show(kMainWindow);
    (void)app.shell().unminimize(kMainWindow);
    (void)app.shell().focus(kMainWindow);
  }
  app.emit(event, json(link));
}

CommandResult market_take(PendingLogin& pending, std::string_view prefix) {
  std::lock_guard lock(pending.mu);
  // A link of the other kind stays in its slot, so asking for a login does not consume a transfer.
  if (!pending.url || !pending.url->starts_with(prefix)) return nullptr;
  std::string link = std::move(*pending.url);
  // Moving the string out leaves the optional engaged, so the reset is what makes the next call
  // return null.
  pending.url.reset();
  return json(std::move(link));
}

// Needs the session, nonce and origin items, while extra ones are ignored. A malformed link and an
// unknown market give different messages.
CommandResult market_login_parse(std::string_view uri) {
  const std::string text = trimmed(uri);
  if (!text.starts_with(kLoginParsed)) return std::unexpected(std::string(kNotLogin));
  auto items = query_items(std::string_view(text).substr(kLoginParsed.size()));
  if (!items || !items->contains("s") || !items->contains("n") || !items->contains("o")) {
    return std::unexpected(std::string(kNotLogin));
  }
  if (!is_known_market_origin(items->at("o"))) return std::unexpected(std::string(kUnknownMarket));
  json out = json::object();
  out["session_id"] = items->at("s");
  out["nonce"] = items->at("n");
  out["origin"] = items->at("o");
  return out;
}

CommandResult market_transfer_parse(std::string_view uri) {
  const std::string text = trimmed(uri);
  if (!text.starts_with(kTransferParsed)) return std::unexpected(std::string(kNotTransfer));
  auto items = query_items(std::string_view(text).substr(kTransferParsed.size()));
  if (!items) return std::unexpected(std::string(kNotTransfer));
  // A role other than "claim" or "release" is refused here; a missing one is caught by the loop
  // below.
  if (auto role = items->find("role"); role != items->end() && role->second != "claim" && role->second != "release") {
    return std::unexpected(std::string(kNotTransfer));
  }
  // This must come before the at() calls, which throw on a missing key.
  for (const char* k : {"role", "lot", "name", "from", "to", "o"}) {
    if (!items->contains(k)) return std::unexpected(std::string(kNotTransfer));
  }
  const std::string name = without_leading_ats(items->at("name"));
  // Lowered before the check, so an identity written with upper-case hex digits is accepted and
  // returned in lower case.
  const std::string from = wire::lower_username(items->at("from")), to = wire::lower_username(items->at("to"));
  if (name.empty() || !is_identity_hex(from) || !is_identity_hex(to)) return std::unexpected(std::string(kNotTransfer));
  if (!is_known_market_origin(items->at("o"))) return std::unexpected(std::string(kUnknownMarket));
  // Members in the order the front end reads them.
  json out = json::object();
  out["role"] = items->at("role");
  out["lot"] = items->at("lot");
  out["name"] = name;
  out["from"] = from;
  out["to"] = to;
  out["origin"] = items->at("o");
  return out;
}

SessionTask<CommandResult> market_login_approve(core::CoreState& core, const core::ProxyState& proxy,
                                                std::string session_id, std::string nonce, std::string origin) {
  // The origin arrives as a plain argument, so it is checked again and not presumed to come from
  // market_login_parse().
  if (!is_known_market_origin(origin)) co_return std::unexpected(std::string(kUnknownMarket));
  json body = json::object();
  {
    // The guard's scope ends before the network call, so a slow market does not hold up other
    // users of the core.
    auto guard = co_await core.lock();
    if (!guard) co_return std::unexpected(std::string(kNoAccount));
    if (!guard->account_key) co_return std::unexpected(std::string("это устройство не может подтверждать вход"));
    // The order of these fields is part of the signature. The nonce is signed but not put into the
    // body.
    const std::string_view fields[] = {origin, session_id, nonce};
    auto sig = core::sign_request(*guard->account_key, wire::kMarketWebauthLabel, fields);
    body["mavo_id"] = account_hex(guard->identity);
    body["session_id"] = session_id;
    body["sig"] = sig.sig_b64;
    body["ts"] = sig.ts;
  }
  // An accepted origin has no path or trailing slash, so the path can be appended directly. The
  // body is lent by reference and lives in this frame until the awaited post ends.
  co_return co_await post_to_market(proxy, origin + "/api/market/v1/auth/verify", body, "маркет отклонил вход");
}

SessionTask<CommandResult> market_transfer_sign(core::CoreState& core, const core::ProxyState& proxy, std::string role,
                                                std::string lot, std::string name, std::string from, std::string to,
                                                std::string origin) {
  if (!is_known_market_origin(origin)) co_return std::unexpected(std::string(kUnknownMarket));
  // Cleaned up the same way as in market_transfer_parse(), because the signature covers exact
  // text: "@bob" and "bob" would give different signatures.
  name = without_leading_ats(name);
  from = wire::lower_username(from);
  to = wire::lower_username(to);
  if (name.empty() || !is_identity_hex(from) || !is_identity_hex(to)) {
    co_return std::unexpected(std::string("некорректные данные передачи"));
  }
  // From here on claim alone picks the signing side, the label and the path, so a role other than
  // these two must stop here.
  const bool claim = role == "claim";
  if (!claim && role != "release") co_return std::unexpected(std::string("неизвестная роль"));
  json body = json::object();
  {
    auto guard = co_await core.lock();
    if (!guard) co_return std::unexpected(std::string(kNoAccount));
    if (!guard->account_key) co_return std::unexpected(std::string("это устройство не может подтверждать передачу"));
    // The receiver signs a claim and the giver signs a release. Both sides of the comparison are
    // lower-case hex, however the account's identity is written.
    if (account_hex(guard->identity) != (claim ? to : from)) co_return std::unexpected(std::string("этот аккаунт не сторона сделки"));
    // The lot is signed as given, while the URL below carries it escaped by path_id.
    const std::string_view fields[] = {name, from, to, origin, lot};
    auto sig = core::sign_request(*guard->account_key, claim ? wire::kTransferClaimLabel : wire::kTransferReleaseLabel,
                                  fields);
    // Just the signature and its time are sent; of the signed fields, the request itself names the
    // lot, in its path.
    body["sig"] = sig.sig_b64;
    body["ts"] = sig.ts;
  }
  co_return co_await post_to_market(proxy,
                                    origin + "/api/market/v1/escrow/" + services::path_id(lot) + "/" +
                                        (claim ? "claim-sig" : "release-sig"),
                                    body, "маркет отклонил передачу");
}

}  // namespace mavo::desktop
