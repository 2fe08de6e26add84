// Bots: creation signed by the owner, the owner's list, the bot's own changes authorised
// by its token (kept by the relay only as a hash), and the public reads.
#include <utility>

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/secure.h"
#include "mavo/crypto/blake3.h"
#include "mavo/relay/services.h"
#include "mavo/wire/services_auth.h"
#include "service_checks.h"

namespace mavo::relay {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using nlohmann::json;

namespace {

// Serves bot creation, the owner's list, the bot's changes to itself and the public reads. The
// first two are checked by ServiceChecker against the owner's signature; a bot's own requests go
// through bearer, which hashes the token from the header and finds the bot by that hash; public
// reads need neither. A token appears in plain only in the reply that creates or renews it. The
// handlers are mostly plain functions that add_bot_routes wraps into coroutines, and the routes
// refer to the book, which must outlive them.
constexpr size_t kMaxBotField = 64 * 1024;
constexpr size_t kMaxBotsPerOwner = 20;

std::string token_hash(std::string_view token) { return base::hex_encode(crypto::blake3_hash(base::as_bytes(token))); }
// 32 random bytes, so the token is 64 hex digits.
std::string new_token() { return base::hex_encode(base::random_bytes(32)); }

// The bot whose token the Authorization header carries.
std::optional<std::string> bearer(ServiceBook& book, const HttpRequest& req) {
  // The scheme must be spelled exactly "Bearer " with its one space; those 7 characters are cut
  // off before hashing.
  auto auth = service_header(req, "authorization");
  if (!auth || !auth->starts_with("Bearer ")) return std::nullopt;
  return book.bot_by_token(token_hash(auth->substr(7)));
}

HttpReply create(ServiceBook& book, const ServiceChecker& check, RouteCall& call) {
  auto doc = json::parse(service_body(call.request), nullptr, false);
  if (!doc.is_object()) return service_text(http::status::bad_request, "bad request\n");
  // A member that is missing or no string becomes "". The check below then refuses an empty owner
  // or bot_id, while username and display may stay empty.
  auto get = [&](const char* n) { auto it = doc.find(n); return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string(); };
  ServiceBook::Bot b{get("bot_id"), get("owner"), get("username"), get("display"), "", "", "", "", "", 0};
  if (b.owner.empty() || b.bot_id.empty() || b.bot_id.size() > kMaxIdBytes || b.username.size() > kMaxIdBytes ||
      b.display.size() > kMaxDisplayBytes) {
    return service_text(http::status::bad_request, "owner and bot_id needed\n");
  }
  // The signature covers all four values, so none of them can be changed on the way without
  // failing here.
  if (!check.service_signed(call.request, b.owner, wire::kBotCreateLabel, {b.owner, b.bot_id, b.username, b.display})) {
    return service_text(http::status::unauthorized, "bad or missing signature\n");
  }
  // Replaced only after the check, whose signed fields hold the owner as the request spelled it.
  // The account_key form is what the book files under and what list looks up, so the limit below
  // counts by it too.
  b.owner = account_key(b.owner);
  // With 19 bots the 20th is still made; with 20 the next is refused.
  if (book.bots_of(b.owner).size() >= kMaxBotsPerOwner) return service_text(http::status::too_many_requests, "too many bots\n");
  const std::string token = new_token();
  // The book gets only the hash, so this reply is the owner's one chance to read the token.
  switch (book.create_bot(b, token_hash(token))) {
    case ServiceBook::Created::Made: return service_json({{"bot_id", b.bot_id}, {"token", token}, {"username", b.username}});
    case ServiceBook::Created::Taken: return service_text(http::status::conflict, "bot id in use\n");
    case ServiceBook::Created::Failed: break;
  }
  return service_text(http::status::internal_server_error, "storage failed\n");
}

HttpReply list(ServiceBook& book, const ServiceChecker& check, RouteCall& call) {
  std::string owner = service_query(call.query, "owner").value_or("");
  if (!check.service_signed(call.request, owner, wire::kBotsListLabel, {owner})) {
    return service_text(http::status::unauthorized, "bad or missing signature\n");
  }
  json bots = json::array();
  // Only these three members go out; the rest of the record is left out of the list.
  for (auto& b : book.bots_of(account_key(owner))) {
    bots.push_back({{"bot_id", b.bot_id}, {"username", b.username}, {"display", b.display}});
  }
  return service_json({{"bots", bots}});
}

// A change by the bot itself: `fields` names the body's string members and their columns.
HttpReply self_change(ServiceBook& book, RouteCall& call, std::vector<std::pair<const char*, const char*>> fields) {
  // The bot is known by its token alone and the request names no id, so a bot can change only
  // itself.
  auto id = bearer(book, call.request);
  if (!id) return service_text(http::status::unauthorized, "bad token\n");
  auto doc = json::parse(service_body(call.request), nullptr, false);
  if (!doc.is_object()) return service_text(http::status::bad_request, "bad request\n");
  for (auto [member, column] : fields) {
    auto it = doc.find(member);
    // Each listed member is required: one that is absent is a bad request, not a value left as it
    // was. A text of exactly 65536 bytes still passes.
    if (it == doc.end() || !it->is_string() || it->get_ref<const std::string&>().size() > kMaxBotField) {
      return service_text(http::status::bad_request, "bad request\n");
    }
    // The column name comes from the fixed lists in add_bot_routes, never from the request; it
    // must stay so for any field added later.
    if (!book.set_bot_fields(*id, {{column, it->get_ref<const std::string&>()}})) {
      return service_text(http::status::internal_server_error, "storage failed\n");
    }
  }
  return service_text(http::status::ok, "");
}

// Registers one unsigned read of a bot. Whatever item picks from the record is visible to anyone
// who knows the bot's id, so it must pick nothing private.
void add_public(Router& router, ServiceBook& book, std::string_view leaf,
                std::function<json(const ServiceBook::Bot&)> item) {
  router.add(http::verb::get, "/v1/bots/{}/" + std::string(leaf),
             [&book, item = std::move(item)](RelayService&, RouteCall& call) -> asio::awaitable<HttpReply> {
               auto b = book.bot(call.params[0]);
               if (!b) co_return service_text(http::status::not_found, "not found\n");
               co_return service_json(item(*b));
             });
}

}  // namespace

void add_bot_routes(Router& router, ServiceBook& book, const base::Clock& clock) {
  // Shared by the route closures, which keep the checker alive after this function has returned.
  auto check = std::make_shared<ServiceChecker>(book, clock);
  auto on = [&router, &book, check](http::verb verb, std::string_view pattern,
                                    std::function<HttpReply(ServiceBook&, const ServiceChecker&, RouteCall&)> h) {
    // The handler is moved into the route's closure, since the local one ends with this call. It
    // runs from start to end without a suspension point.
    router.add(verb, pattern, [&book, check, h = std::move(h)](RelayService&, RouteCall& call) -> asio::awaitable<HttpReply> {
      co_return h(book, *check, call);
    });
  };
  on(http::verb::post, "/v1/bots", create);
  on(http::verb::get, "/v1/bots", list);
  on(http::verb::put, "/v1/bots/self", [](ServiceBook& b, const ServiceChecker&, RouteCall& c) {
    return self_change(b, c, {{"commands", "commands"}, {"settings", "settings"}});
  });
  on(http::verb::put, "/v1/bots/self/webapp",
     [](ServiceBook& b, const ServiceChecker&, RouteCall& c) { return self_change(b, c, {{"url", "url"}}); });
  on(http::verb::put, "/v1/bots/self/description", [](ServiceBook& b, const ServiceChecker&, RouteCall& c) {
    return self_change(b, c, {{"description", "description"}});
  });
  on(http::verb::put, "/v1/bots/self/avatar",
     [](ServiceBook& b, const ServiceChecker&, RouteCall& c) { return self_change(b, c, {{"avatar", "avatar"}}); });
  on(http::verb::post, "/v1/bots/self/regen", [](ServiceBook& b, const ServiceChecker&, RouteCall& c) {
    auto id = bearer(b, c.request);
    if (!id) return service_text(http::status::unauthorized, "bad token\n");
    const std::string token = new_token();
    // The new token is returned only once its hash is stored; on failure the caller never sees a
    // token that would not work.
    if (!b.set_bot_token(*id, token_hash(token))) return service_text(http::status::internal_server_error, "storage failed\n");
    return service_json({{"token", token}});
  });
  on(http::verb::delete_, "/v1/bots/self", [](ServiceBook& b, const ServiceChecker&, RouteCall& c) {
    auto id = bearer(b, c.request);
    if (!id) return service_text(http::status::unauthorized, "bad token\n");
    return b.delete_bot(*id) ? service_text(http::status::ok, "") : service_text(http::status::internal_server_error, "storage failed\n");
  });
  add_public(router, book, "mau", [](const ServiceBook::Bot& b) { return json{{"mau", b.mau}}; });
  add_public(router, book, "settings", [](const ServiceBook::Bot& b) { return json{{"settings", b.settings}}; });
  add_public(router, book, "webapp", [](const ServiceBook::Bot& b) { return json{{"url", b.url}}; });
  add_public(router, book, "description", [](const ServiceBook::Bot& b) { return json{{"description", b.description}}; });
  add_public(router, book, "commands", [](const ServiceBook::Bot& b) { return json{{"commands", b.commands}}; });
}

}  // namespace mavo::relay
