// Media tokens for calls: a participant asks as itself (or as its screen, "{id}-screen"),
// signed by its account key, so that nobody joins a room under another's name.
#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/secure.h"
#include "mavo/relay/services.h"
#include "mavo/wire/services_auth.h"
#include "service_checks.h"

namespace mavo::relay {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using nlohmann::json;

namespace {

// Answers a signed request for a call with a random token and the media URL. The issue function
// checks the body's shape and sizes, derives the account from the identity and verifies the
// signature before it makes a token; add_call_routes registers it with a checker that the route
// keeps alive.
constexpr std::string_view kScreenSuffix = "-screen";
constexpr size_t kMaxRoomBytes = 256;

std::optional<std::string> member(const json& doc, const char* name) {
  auto it = doc.find(name);
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

HttpReply issue(const ServiceChecker& check, const std::string& media_url, RouteCall& call) {
  auto doc = json::parse(service_body(call.request), nullptr, false);
  if (!doc.is_object()) return service_text(http::status::bad_request, "bad request\n");
  auto identity = member(doc, "identity"), name = member(doc, "name"), room = member(doc, "room");
  // A room is required to have a name, while the participant's name may be empty.
  if (!identity || !name || !room || room->empty() || room->size() > kMaxRoomBytes || name->size() > kMaxDisplayBytes ||
      identity->size() > kMaxIdBytes) {
    return service_text(http::status::bad_request, "bad request\n");
  }
  std::string_view account = *identity;
  // "abc-screen" is checked against the key of "abc", since a screen has no key of its own. The
  // view points into identity, which must stay unchanged while it is used.
  if (account.ends_with(kScreenSuffix)) account.remove_suffix(kScreenSuffix.size());
  // The signed fields hold the full identity, suffix included, and the room, so a signature made
  // for one room or for the screen does not serve for another.
  if (!check.service_signed(call.request, account, wire::kCallTokenLabel, {*identity, *name, *room})) {
    return service_text(http::status::unauthorized, "bad or missing signature\n");
  }
  json out = json::object();
  out["token"] = base::hex_encode(base::random_bytes(32));
  out["url"] = media_url;
  return service_json(out);
}

}  // namespace

void add_call_routes(Router& router, ServiceBook& book, const base::Clock& clock, std::string media_url) {
  auto check = std::make_shared<ServiceChecker>(book, clock);
  router.add(http::verb::post, "/v1/call/token",
             [check, media_url](RelayService&, RouteCall& call) -> asio::awaitable<HttpReply> {
               co_return issue(*check, media_url, call);
             });
}

}  // namespace mavo::relay
