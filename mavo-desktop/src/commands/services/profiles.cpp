// The own public profile written to the relay, and any profile read from it, plus the
// directory search.
#include "base/utf8.h"
#include "commands/services/service_call.h"
#include "mavo/core/engine/client.h"
#include "mavo/wire/services_auth.h"
#include "mavo/wire/username_rules.h"

namespace mavo::desktop {

using nlohmann::json;
using services::path_id;

namespace {

// The bytes are copied as they are, with no UTF-8 check, and an absent value becomes the same
// empty string as an empty one. Callers that put the text into JSON must check it first.
std::string text_of(const std::optional<base::Bytes>& v) {
  return v ? std::string(reinterpret_cast<const char*>(v->data()), v->size()) : std::string();
}

// Null when the relay holds no profile; the profile with its defaults filled in otherwise.
SessionTask<CommandResult> fetch_profile(core::CoreState& core, ServiceNet net, const std::string& id) {
  std::string observer;
  std::optional<core::RequestSignature> sig;
  {
    // A missing account isn't an error here: observer stays empty, sig stays unset and the profile
    // is still requested. An account without its key names the observer but sends no signature.
    auto guard = co_await core.lock();
    if (guard) {
      observer = guard->identity;
      // The relay shows a guarded photo only to an observer that proves who it is.
      if (guard->account_key) {
        // The order is observer, then the profile's id. Both strings belong to this coroutine or
        // its caller, so the views stay valid through signing.
        const std::string_view fields[] = {observer, id};
        sig = core::sign_request(*guard->account_key, wire::kObserverLabel, fields);
      }
    }
  }
  auto req = core::http_get(core::relay_base_url(net.relay) + "/v1/profiles/" + path_id(id) + "?" +
                            core::form_query({{"observer", observer}}));
  core::add_signature_headers(req, sig, wire::kHeaderServiceTs, wire::kHeaderServiceSig);
  auto resp = co_await core::relay_fetch(*core::build_http_client(net.proxy), std::move(req), core::kListReply);
  if (!resp) co_return std::unexpected(resp.error());
  // This must come before the parsing, since a 404 means "no profile" whatever its body holds.
  // Other statuses are judged by the body.
  if (resp->status == 404) co_return nullptr;
  auto doc = core::parse_json_body(resp->body);
  auto rec = doc ? core::RecordReader::of(*doc) : std::nullopt;
  if (!rec) co_return std::unexpected(std::string(core::kDecodeBodyError));
  // username and display are required; the other three have defaults. {"username": "a", "display":
  // "A"} yields avatar "", kind "user" and emoji_status "". The results of string_or are still
  // optionals and are tested with the rest below.
  auto username = rec->string("username"), display = rec->string("display");
  auto avatar = rec->string_or("avatar", ""), kind = rec->string_or("kind", "user");
  auto emoji = rec->string_or("emoji_status", "");
  if (!username || !display || !avatar || !kind || !emoji) co_return std::unexpected(std::string(core::kDecodeBodyError));
  json out = json::object();
  out["username"] = *username;
  out["display"] = *display;
  out["avatar"] = *avatar;
  out["kind"] = *kind;
  out["emoji_status"] = *emoji;
  co_return out;
}

}  // namespace

// Takes all values and the signature under one hold of the lock, then sends them after its
// release, so a change made meanwhile can't mix old and new values. Null is returned both after an
// accepted write and when there was nothing to write.
SessionTask<CommandResult> profile_publish(core::CoreState& core, ServiceNet net) {
  std::string identity, display, avatar, emoji;
  std::optional<core::RequestSignature> sig;
  {
    auto guard = co_await core.lock();
    if (!guard) co_return std::unexpected(std::string("no account"));
    // Two levels to tell apart: the outer result fails on a store error, while an inner empty
    // value just means no avatar is stored and becomes "".
    auto stored = guard->store->kv_get("avatar");
    if (!stored) co_return std::unexpected(stored.error().message());
    // Repaired before signing, so the signature and the body carry the same text. Invalid UTF-8
    // would make body.dump() throw.
    avatar = base::utf8_lossy(text_of(*stored));
    identity = guard->identity;
    display = guard->display_name;
    auto status = guard->app_get("emoji_status");
    if (!status) co_return std::unexpected(status.error().message());
    emoji = text_of(*status);
    // A broken emoji status is dropped whole instead of repaired, again because dump() throws on
    // invalid UTF-8.
    if (!base::is_utf8(emoji)) emoji.clear();
    if (guard->account_key) {
      const std::string_view fields[] = {identity, display, avatar, ""};
      sig = core::sign_request(*guard->account_key, wire::kProfileWriteLabel, fields);
    }
  }
  // Nothing to publish, so no request is made: display "  " with no avatar and no emoji returns
  // null here. Trimming serves this test alone; the display name is sent untrimmed.
  if (wire::trim_white_space(display).empty() && avatar.empty() && emoji.empty()) co_return nullptr;
  auto req = core::http_get(core::relay_base_url(net.relay) + "/v1/profiles/" + path_id(identity));
  // The request starts as a GET from the builder and becomes a PUT here, before the body is set.
  req.method = "PUT";
  json body = json::object();
  body["avatar"] = avatar;
  body["display"] = display;
  body["emoji_status"] = emoji;
  core::set_json_body(req, body.dump());
  // Profile writes use their own header pair, not the service pair that fetch_profile and
  // send_write use.
  core::add_signature_headers(req, sig, wire::kHeaderProfileTs, wire::kHeaderProfileSig);
  req.read_body = false;
  auto resp = co_await core::relay_fetch(*core::build_http_client(net.proxy), std::move(req));
  if (!resp) co_return std::unexpected(resp.error());
  // A refused write is an error, not a silent success.
  if (!core::is_success(resp->status)) co_return std::unexpected(core::server_returned(resp->status));
  co_return nullptr;
}

SessionTask<CommandResult> user_profile(core::CoreState& core, ServiceNet net, std::string mavo_id) {
  // mavo_id is held by value in this coroutine, which outlives the awaited call, so fetch_profile
  // can take it by reference.
  co_return co_await fetch_profile(core, net, mavo_id);
}

// Returns the whole own profile, not just the name, or null when the relay has none. Unlike
// user_profile it fails without an account, having no id to ask for.
SessionTask<CommandResult> my_username(core::CoreState& core, ServiceNet net) {
  std::string identity;
  {
    auto guard = co_await core.lock();
    if (!guard) co_return std::unexpected(std::string("no account"));
    // Copied out so that the guard ends before fetch_profile takes the same lock.
    identity = guard->identity;
  }
  co_return co_await fetch_profile(core, net, identity);
}

// Needs no account: the search carries neither observer nor signature.
SessionTask<CommandResult> user_search(ServiceNet net, std::string q, std::optional<std::string> kind) {
  const std::string text = wire::trim_white_space(q);
  // A blank query answers with an empty list without asking the relay.
  if (text.empty()) co_return json::array();
  // An absent kind is still sent, as an empty parameter: q "  bob " without a kind asks with q
  // "bob" and kind "".
  const std::string k = kind ? wire::trim_white_space(*kind) : std::string();
  auto url = core::relay_base_url(net.relay) + "/v1/users?" + core::form_query({{"q", text}, {"kind", k}});
  auto resp = co_await core::relay_fetch(*core::build_http_client(net.proxy), core::http_get(std::move(url)),
                                         core::kListReply);
  if (!resp) co_return std::unexpected(resp.error());
  auto doc = core::parse_json_body(resp->body);
  if (!doc || doc->type != core::JsonValue::Type::Array) co_return std::unexpected(std::string(core::kDecodeBodyError));
  json out = json::array();
  for (const auto& item : doc->items) {
    auto rec = core::RecordReader::of(item);
    // One malformed hit fails the whole search, so a caller doesn't get a silently shortened list.
    // Only kind may be missing, and then counts as "user".
    if (!rec) co_return std::unexpected(std::string(core::kDecodeBodyError));
    auto id = rec->string("mavo_id"), username = rec->string("username"), display = rec->string("display");
    auto hit_kind = rec->string_or("kind", "user");
    if (!id || !username || !display || !hit_kind) co_return std::unexpected(std::string(core::kDecodeBodyError));
    json hit = json::object();
    hit["mavo_id"] = *id;
    hit["username"] = *username;
    hit["display"] = *display;
    hit["kind"] = *hit_kind;
    out.push_back(std::move(hit));
  }
  co_return out;
}

}  // namespace mavo::desktop
