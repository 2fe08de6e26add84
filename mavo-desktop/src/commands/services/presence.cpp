// Presence: the own beat, and reads of others' presence as the own identity, signed so
// that nobody reads as someone else.
#include <chrono>

#include "commands/services/service_call.h"
#include "mavo/wire/services_auth.h"

namespace mavo::desktop {

using nlohmann::json;
using services::identity_then;
using services::path_id;
using services::speak;

namespace {

// {"online", "lastSeen", "typing"}, each once and of its type; other members are dropped.
std::optional<json> read_presence(const core::JsonValue& v) {
  // A value RecordReader can't take and a missing or mistyped member both end as nullopt, so
  // callers have a single failure to test.
  auto rec = core::RecordReader::of(v);
  if (!rec) return std::nullopt;
  auto online = rec->boolean("online");
  auto last_seen = rec->int64("lastSeen");
  auto typing = rec->boolean("typing");
  // There are no defaults here: {"online": true, "typing": false} without lastSeen rejects the
  // whole record.
  if (!online || !last_seen || !typing) return std::nullopt;
  json out = json::object();
  out["online"] = *online;
  out["lastSeen"] = *last_seen;
  out["typing"] = *typing;
  return out;
}

// The client is passed in so that group_presence can use one for its whole loop. Client and peer
// are references held across awaits, so the caller must keep both alive until this task ends.
SessionTask<std::expected<json, std::string>> get_one(core::CoreState& core, ServiceNet net,
                                                      const std::shared_ptr<core::HttpClient>& client,
                                                      const std::string& peer) {
  // The signed fields are the own identity and then the peer, the same two values that the URL
  // below carries as observer and path segment.
  auto who = co_await speak(core, wire::kObserverLabel, identity_then(peer));
  if (!who) co_return std::unexpected(who.error());
  auto req = core::http_get(core::relay_base_url(net.relay) + "/v1/presence/" + path_id(peer) + "?" +
                            core::form_query({{"observer", who->identity}}));
  core::add_signature_headers(req, who->sig, wire::kHeaderServiceTs, wire::kHeaderServiceSig);
  auto resp = co_await core::relay_fetch(*client, std::move(req));
  if (!resp) co_return std::unexpected(resp.error());
  auto doc = core::parse_json_body(resp->body);
  // Unparsable JSON and a record that read_presence rejects give the same decode error; the status
  // isn't looked at.
  auto p = doc ? read_presence(*doc) : std::nullopt;
  if (!p) co_return std::unexpected(std::string(core::kDecodeBodyError));
  co_return *p;
}

}  // namespace

SessionTask<CommandResult> presence_beat(core::CoreState& core, ServiceNet net, std::optional<std::string> typing_to) {
  // With no typing target the second signed field is an empty string, while the body below says
  // null: the fields are {identity, ""} and the body is {"typingTo": null}.
  auto who = co_await speak(core, wire::kPresenceBeatLabel, identity_then(typing_to.value_or("")));
  if (!who) co_return std::unexpected(who.error());
  auto req = core::http_post(core::relay_base_url(net.relay) + "/v1/presence/" + path_id(who->identity), {});
  json body = json::object();
  body["typingTo"] = typing_to ? json(*typing_to) : json(nullptr);
  core::set_json_body(req, body.dump());
  co_return co_await services::send_write(net, std::move(req), *who);
}

SessionTask<CommandResult> presence_get(core::CoreState& core, ServiceNet net, std::string peer) {
  // The client made here lasts until the end of this full expression, which covers the awaited
  // read. Storing the task and awaiting it later would leave get_one with a dangling reference.
  auto got = co_await get_one(core, net, core::build_http_client(net.proxy), peer);
  if (!got) co_return std::unexpected(got.error());
  co_return *got;
}

// Asks for the members one after another and sorts the answers into two lists in the order of
// members. A member listed twice is asked twice and can appear twice.
SessionTask<CommandResult> group_presence(core::CoreState& core, ServiceNet net, std::string chat_id,
                                          std::vector<std::string> members) {
  (void)chat_id;  // the reads are made as the own identity, which the relay can check
  std::string own;
  {
    // Only the identity is copied out under the lock. The guard must end before the loop, because
    // speak takes the same lock for each get_one.
    auto guard = co_await core.lock();
    if (!guard) co_return std::unexpected(std::string("no account"));
    own = guard->identity;
  }
  auto client = core::build_http_client(net.proxy);
  json online = json::array(), typing = json::array();
  for (const auto& m : members) {
    if (m == own) continue;
    auto got = co_await get_one(core, net, client, m);
    // One failed read doesn't fail the group. For members {own, a, b}, with a online and typing
    // and b failing, the result is {"online": ["a"], "typing": ["a"]}; if all reads fail it is two
    // empty lists.
    if (!got) continue;
    if ((*got)["online"].get<bool>()) online.push_back(m);
    if ((*got)["typing"].get<bool>()) typing.push_back(m);
  }
  json out = json::object();
  out["online"] = std::move(online);
  out["typing"] = std::move(typing);
  co_return out;
}

SessionTask<CommandResult> presence_watch(core::CoreState& core, ServiceNet net, std::vector<std::string> watch,
                                          uint32_t wait, std::optional<std::string> observer) {
  (void)observer;  // the observer is always the own identity: a watch made as another is refused
  std::string body_text;
  // The body is serialised inside the callback because the signature covers its exact text.
  // body_text keeps that text for sending, so a second dump can't drift from what was signed.
  auto who = co_await speak(core, wire::kObserverLabel, [&](const std::string& identity) {
    json body = json::object();
    body["observer"] = identity;
    body["wait"] = wait;
    body["watch"] = watch;
    body_text = body.dump();
    return std::vector<std::string>{identity, body_text};
  });
  if (!who) co_return std::unexpected(who.error());
  // speak skips the callback on a device without the account key. A dumped object has at least its
  // braces, so empty text means just that case, and the same body is built unsigned.
  if (body_text.empty()) {
    json body = json::object();
    body["observer"] = who->identity;
    body["wait"] = wait;
    body["watch"] = watch;
    body_text = body.dump();
  }
  auto req = core::http_post(core::relay_base_url(net.relay) + "/v1/presence-watch", {});
  core::set_json_body(req, body_text);
  core::add_signature_headers(req, who->sig, wire::kHeaderServiceTs, wire::kHeaderServiceSig);
  // The client must outwait the relay's own wait: 25 gives a timeout of 35 seconds. The cast to 64
  // bits comes before the addition, so a wait near the uint32_t limit doesn't wrap to a short
  // timeout.
  req.timeout = std::chrono::seconds(static_cast<int64_t>(wait) + 10);
  auto resp = co_await core::relay_fetch(*core::build_http_client(net.proxy), std::move(req), core::kListReply);
  if (!resp) co_return std::unexpected(resp.error());
  auto doc = core::parse_json_body(resp->body);
  if (!doc || doc->type != core::JsonValue::Type::Object) co_return std::unexpected(std::string(core::kDecodeBodyError));
  json out = json::object();
  for (const auto& m : doc->members) {
    auto p = read_presence(m.value);
    // Stricter than group_presence: one malformed entry fails the whole watch.
    if (!p) co_return std::unexpected(std::string(core::kDecodeBodyError));
    out[m.name] = std::move(*p);  // a repeated name: the later value wins
  }
  co_return out;
}

}  // namespace mavo::desktop
