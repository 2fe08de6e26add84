// A group's public name and profile. Each write carries the signature of the group's
// owner; the first account to sign for a chat is kept as its owner here, others are
// refused, and the owner hands the group on with a request it signs itself. And the claim
// of each epoch by the one commit made in it.
#include <memory>

#include <nlohmann/json.hpp>

#include "mavo/wire/relay_auth.h"
#include "mavo/wire/services_auth.h"
#include "mavo/wire/username_rules.h"
#include "mavo/relay/services.h"
#include "service_checks.h"

namespace mavo::relay {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

using Json = nlohmann::json;

struct Groups {
  ServiceBook& book;
  ServiceChecker check;
  const base::Clock& clock;
};

HttpReply text(http::status s, std::string_view t) { return service_text(s, t); }
HttpReply bad_request() { return text(http::status::bad_request, "bad request\n"); }
HttpReply unauthorised() { return text(http::status::unauthorized, "bad or missing signature\n"); }
HttpReply forbidden() { return text(http::status::forbidden, "not the group's owner\n"); }
HttpReply failed() { return text(http::status::internal_server_error, "storage failed\n"); }

std::optional<std::string> member(const Json& doc, const char* name) {
  auto it = doc.find(name);
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The signer must be the chat's owner as kept here; the first one becomes it.
std::optional<HttpReply> owner_refused(Groups& g, std::string_view chat, std::string_view owner) {
  const std::string key = account_key(owner);
  auto kept = g.book.group_signer(chat);
  if (!kept) return g.book.set_group_signer(chat, key) ? std::nullopt : std::optional<HttpReply>(failed());
  if (*kept != key) return forbidden();
  return std::nullopt;
}

// A group's chat id is plain printable text ("grp-" and hex digits, as the clients make
// it) that names no account. Profiles and usernames are filed under `account_key`, which
// turns an account's id, in either spelling, into that account's own key: a "group"
// named after an account would write that account's profile and give up its username,
// and its owner would be whoever signed for it first.
bool plain_chat_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxIdBytes) return false;
  for (char c : id)
    if (c <= ' ' || c > '~') return false;
  return !wire::identity_public_key(id);
}

HttpReply claim(Groups& g, RouteCall& call) {
  const std::string& chat = call.params[0];
  const std::string& name = call.params[1];
  auto doc = Json::parse(service_body(call.request), nullptr, false);
  if (!doc.is_object() || !plain_chat_id(chat)) return bad_request();
  auto owner = member(doc, "owner");
  auto display = member(doc, "display");
  if (!owner || !display) return bad_request();
  if (!g.check.service_signed(call.request, *owner, wire::kGroupUsernameLabel, {chat, name, *owner})) return unauthorised();
  if (!wire::valid_username(name)) return bad_request();
  if (reserved_username(name)) return text(http::status::conflict, "reserved\n");
  if (display->size() > kMaxDisplayBytes) return text(http::status::payload_too_large, "too large\n");
  if (auto no = owner_refused(g, chat, *owner)) return std::move(*no);
  switch (g.book.claim_username(name, chat)) {
    case ServiceBook::Claim::Granted: return text(http::status::ok, "");
    case ServiceBook::Claim::Taken: return text(http::status::conflict, "taken\n");
    case ServiceBook::Claim::Failed: break;
  }
  return failed();
}

HttpReply profile(Groups& g, RouteCall& call) {
  const std::string& chat = call.params[0];
  auto doc = Json::parse(service_body(call.request), nullptr, false);
  if (!doc.is_object() || !plain_chat_id(chat)) return bad_request();
  auto owner = member(doc, "owner"), display = member(doc, "display"), avatar = member(doc, "avatar"),
       kind = member(doc, "kind");
  if (!owner || !display || !avatar || !kind || (*kind != "group" && *kind != "channel")) return bad_request();
  if (!g.check.service_signed(call.request, *owner, wire::kGroupProfileLabel, {chat, *owner, *display, *avatar, *kind}))
    return unauthorised();
  if (display->size() > kMaxDisplayBytes || avatar->size() > kMaxAvatarBytes)
    return text(http::status::payload_too_large, "too large\n");
  if (auto no = owner_refused(g, chat, *owner)) return std::move(*no);
  ProfileRecord p;
  p.display = *display;
  p.avatar = *avatar;
  p.kind = *kind;
  return g.book.put_profile(chat, p) ? text(http::status::ok, "") : failed();
}

// The owner as kept here names its successor.
HttpReply hand_over(Groups& g, RouteCall& call) {
  const std::string& chat = call.params[0];
  auto doc = Json::parse(service_body(call.request), nullptr, false);
  if (!doc.is_object() || !plain_chat_id(chat)) return bad_request();
  auto from = member(doc, "owner"), to = member(doc, "next");
  if (!from || !to || !wire::identity_public_key(*to)) return bad_request();
  if (!g.check.service_signed(call.request, *from, wire::kGroupHandoverLabel, {chat, *from, *to})) return unauthorised();
  auto kept = g.book.group_signer(chat);
  if (kept && *kept != account_key(*from)) return forbidden();
  return g.book.set_group_signer(chat, account_key(*to)) ? text(http::status::ok, "") : failed();
}

// One commit per epoch of a group: the name is one only the epoch's members can work out,
// the body a token that names the commit holding it (its maker's own, random). Members
// commit only once they hold it, so two commits made in one epoch never both go out.
HttpReply claim_epoch(Groups& g, RouteCall& call) {
  const std::string& name = call.params[0];
  std::string_view digest = service_body(call.request);
  if (!ServiceBook::epoch_claim_readable(name, digest)) return bad_request();
  switch (g.book.claim_epoch(name, digest, g.clock.now_ms())) {
    case ServiceBook::Claim::Granted: return text(http::status::ok, "");
    case ServiceBook::Claim::Taken: return text(http::status::conflict, "taken\n");
    case ServiceBook::Claim::Failed: break;
  }
  return failed();
}

// Only the holder lets go: nobody else knows its token.
HttpReply release_epoch(Groups& g, RouteCall& call) {
  const std::string& name = call.params[0];
  std::string_view digest = service_body(call.request);
  if (!ServiceBook::epoch_claim_readable(name, digest)) return bad_request();
  return g.book.release_epoch(name, digest) ? text(http::status::ok, "") : failed();
}

void add(Router& router, const std::shared_ptr<Groups>& g, http::verb verb, std::string_view pattern,
         HttpReply (*h)(Groups&, RouteCall&)) {
  router.add(verb, pattern, [g, h](RelayService&, RouteCall& call) -> asio::awaitable<HttpReply> { co_return h(*g, call); });
}

}  // namespace

void add_group_routes(Router& router, ServiceBook& book, const base::Clock& clock) {
  auto g = std::make_shared<Groups>(Groups{book, ServiceChecker(book, clock), clock});
  add(router, g, http::verb::put, "/v1/groups/{}/username/{}", claim);
  add(router, g, http::verb::put, "/v1/groups/{}/profile", profile);
  add(router, g, http::verb::put, "/v1/groups/{}/owner", hand_over);
  add(router, g, http::verb::put, "/v1/epochs/{}", claim_epoch);
  add(router, g, http::verb::delete_, "/v1/epochs/{}", release_epoch);
}

}  // namespace mavo::relay
