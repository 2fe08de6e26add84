// Bots of the own account, a bot's changes made with its token, and the public reads.
#include "commands/services/service_call.h"
#include "mavo/core/engine/client.h"
#include "mavo/wire/services_auth.h"

namespace mavo::desktop {

using nlohmann::json;

// Manages bots through the relay and reads their public data. Creating and listing bots is signed
// by the account through speak(), bot_self() acts with the bot's own token, and bot_public() needs
// neither. Replies are decoded strictly: a missing or mistyped member gives a decode error instead
// of a partial result. The exception is the public command list, which falls back to an empty
// array.
SessionTask<CommandResult> bot_create(core::CoreState& core, ServiceNet net, std::string bot_id, std::string username,
                                      std::string display) {
  // The lambda borrows the parameters by reference; they live in this coroutine's frame, which
  // outlasts the awaited call. The order of the fields is part of what is signed, so it must not
  // change on this side alone.
  auto who = co_await services::speak(core, wire::kBotCreateLabel, [&](const std::string& identity) {
    return std::vector<std::string>{identity, bot_id, username, display};
  });
  if (!who) co_return std::unexpected(who.error());
  auto req = core::http_post(core::relay_base_url(net.relay) + "/v1/bots", {});
  json body = json::object();
  body["bot_id"] = bot_id;
  body["display"] = display;
  body["owner"] = who->identity;
  body["username"] = username;
  core::set_json_body(req, body.dump());
  core::add_signature_headers(req, who->sig, wire::kHeaderServiceTs, wire::kHeaderServiceSig);
  auto resp = co_await core::relay_fetch(*core::build_http_client(net.proxy), std::move(req));
  if (!resp) co_return std::unexpected(resp.error());
  // These two refusals get a text of their own. Any other status except 200, even another 2xx, is
  // reported by its code.
  if (resp->status == 400) co_return std::unexpected(std::string("Нужны owner и bot_id"));
  if (resp->status == 409) co_return std::unexpected(std::string("Этот идентификатор бота уже занят"));
  if (resp->status != 200) co_return std::unexpected(core::server_returned_code(resp->status));
  auto doc = core::parse_json_body(resp->body);
  auto rec = doc ? core::RecordReader::of(*doc) : std::nullopt;
  auto id = rec ? rec->string("bot_id") : std::nullopt;
  auto token = rec ? rec->string("token") : std::nullopt;
  auto name = rec ? rec->string("username") : std::nullopt;
  if (!id || !token || !name) co_return std::unexpected(std::string(core::kDecodeBodyError));
  // The values come from the reply and not from the arguments, so the caller sees the name as the
  // relay recorded it.
  co_return json{{"bot_id", *id}, {"token", *token}, {"username", *name}};
}

SessionTask<CommandResult> bot_list(core::CoreState& core, ServiceNet net) {
  auto who = co_await services::speak(core, wire::kBotsListLabel,
                                      [](const std::string& identity) { return std::vector<std::string>{identity}; });
  if (!who) co_return std::unexpected(who.error());
  // The owner in the query is the identity that signed, so the two cannot differ.
  auto req = core::http_get(core::relay_base_url(net.relay) + "/v1/bots?" + core::form_query({{"owner", who->identity}}));
  core::add_signature_headers(req, who->sig, wire::kHeaderServiceTs, wire::kHeaderServiceSig);
  auto resp = co_await core::relay_fetch(*core::build_http_client(net.proxy), std::move(req), core::kListReply);
  if (!resp) co_return std::unexpected(resp.error());
  auto doc = core::parse_json_body(resp->body);
  auto rec = doc ? core::RecordReader::of(*doc) : std::nullopt;
  // Stays null when the body is no JSON record, so the check below covers a broken body, a missing
  // member and a member of the wrong type.
  const core::JsonValue* bots = rec ? rec->value("bots") : nullptr;
  if (!bots || bots->type != core::JsonValue::Type::Array) co_return std::unexpected(std::string(core::kDecodeBodyError));
  json out = json::array();
  for (const auto& item : bots->items) {
    auto b = core::RecordReader::of(item);
    auto id = b ? b->string("bot_id") : std::nullopt;
    auto name = b ? b->string("username") : std::nullopt;
    auto display = b ? b->string("display") : std::nullopt;
    // One bad entry fails the whole list, so the caller does not mistake a shortened list for the
    // full one.
    if (!id || !name || !display) co_return std::unexpected(std::string(core::kDecodeBodyError));
    out.push_back(json{{"bot_id", *id}, {"username", *name}, {"display", *display}});
  }
  co_return out;
}

// The value of what picks the method and path below /v1/bots/self. "regen" is a POST to /regen,
// "delete" a DELETE and "update" a PUT on the path itself, and any other word is a PUT to a path
// of that name, so "commands" goes to /commands. The body is used by the PUT forms and ignored by
// the other two.
SessionTask<CommandResult> bot_self(ServiceNet net, std::string what, std::string token,
                                    std::vector<std::pair<std::string, std::string>> body) {
  std::string url = core::relay_base_url(net.relay) + "/v1/bots/self";
  core::HttpRequest req;
  if (what == "regen") {
    req.method = "POST";
    url += "/regen";
  } else if (what == "delete") {
    req.method = "DELETE";
  } else {
    req.method = "PUT";
    if (what != "update") url += "/" + what;
    json b = json::object();
    // A key that occurs twice keeps its last value, and an empty list is sent as {}.
    for (auto& [k, v] : body) b[k] = v;
    core::set_json_body(req, b.dump());
  }
  req.url = std::move(url);
  req.headers.emplace_back("authorization", "Bearer " + token);
  // Only "regen" has an answer worth reading, the new token; for the rest the status is enough.
  req.read_body = what == "regen";
  auto resp = co_await core::relay_fetch(*core::build_http_client(net.proxy), std::move(req));
  if (!resp) co_return std::unexpected(resp.error());
  if (!core::is_success(resp->status)) co_return std::unexpected(core::server_returned(resp->status));
  if (what != "regen") co_return nullptr;
  auto doc = core::parse_json_body(resp->body);
  auto rec = doc ? core::RecordReader::of(*doc) : std::nullopt;
  auto fresh = rec ? rec->string("token") : std::nullopt;
  if (!fresh) co_return std::unexpected(std::string(core::kDecodeBodyError));
  co_return *fresh;
}

namespace {

// [[command, description], ...] or, for anything else, the empty list.
json command_list(std::string_view text) {
  // The text is itself JSON carried inside a string member, so it is parsed apart from the reply
  // around it.
  auto doc = core::parse_json_body(text);
  if (!doc || doc->type != core::JsonValue::Type::Array) return json::array();
  json out = json::array();
  for (const auto& pair : doc->items) {
    if (pair.type != core::JsonValue::Type::Array || pair.items.size() != 2 ||
        pair.items[0].type != core::JsonValue::Type::String || pair.items[1].type != core::JsonValue::Type::String) {
      // A single malformed pair discards the pairs already collected, so the result is the
      // complete list or nothing.
      return json::array();
    }
    out.push_back(json::array({pair.items[0].string, pair.items[1].string}));
  }
  return out;
}

}  // namespace

// The leaf chooses the address, the reply member and the result type: a number for "mau", an array
// for "commands" and a string otherwise. An address that cannot be built ends the call before any
// request.
SessionTask<CommandResult> bot_public(ServiceNet net, std::string leaf, std::string bot_id) {
  auto url = core::bot_url(net.relay, bot_id, leaf);
  if (!url) co_return std::unexpected(url.error());
  auto resp = co_await core::relay_fetch(*core::build_http_client(net.proxy), core::http_get(std::move(*url)));
  if (!resp) co_return std::unexpected(resp.error());
  const bool mau = leaf == "mau";
  // For text leaves a refusal by the relay counts as "nothing set" and gives an empty array or
  // string. "mau" has no such default and goes on to the decoding below. A failed fetch was
  // already returned as an error.
  if (!mau && !core::is_success(resp->status)) co_return leaf == "commands" ? json::array() : json("");
  auto doc = core::parse_json_body(resp->body);
  auto rec = doc ? core::RecordReader::of(*doc) : std::nullopt;
  if (!rec) co_return std::unexpected(std::string(core::kDecodeBodyError));
  if (mau) {
    auto n = rec->uint64("mau");
    if (!n) co_return std::unexpected(std::string(core::kDecodeBodyError));
    co_return *n;
  }
  // The member is named like the leaf, except that "webapp" answers with "url". The pointer may
  // refer into leaf, which lives as long as this coroutine.
  const char* member = leaf == "webapp" ? "url" : leaf.c_str();
  auto text = rec->string(member);
  if (!text) co_return std::unexpected(std::string(core::kDecodeBodyError));
  // The member is a string holding JSON, such as "[["start","Begin"]]", and command_list turns it
  // into a real array.
  if (leaf == "commands") co_return command_list(*text);
  co_return *text;
}

}  // namespace mavo::desktop
