// Abuse reports, each signed by its reporter. A message report must open a franking
// commitment the queue kept from the message's signed enqueue into the reporter's
// mailbox: a forged opening, or one of a message never sent, is refused.
#include <algorithm>
#include <array>
#include <utility>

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

// Counted in bytes of the decoded string, not characters. A reason of exactly 4096 bytes is still
// taken, 4097 is refused.
constexpr size_t kMaxReasonBytes = 4096;
// Reports one key files in a day: enough for whoever meets abuse, too few to bury the
// moderators.
constexpr size_t kMaxReportsPerDay = 20;
// 86,400,000 ms. The window slides with the clock: the quota counts back this far from the moment
// of the request, not from midnight.
constexpr int64_t kDayMs = int64_t{24} * 3600 * 1000;

// A missing field and one of another type both come back as nullopt, so get() can't throw on a
// type mismatch. An empty string counts as present.
std::optional<std::string> text(const json& doc, const char* name) {
  auto it = doc.find(name);
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Files a report the reporter signed, unless the key has filed its day's share already.
HttpReply file(ServiceBook& book, const base::Clock& clock, std::string_view kind, std::string_view target,
               std::string_view reporter, std::string_view reason, int64_t ts) {
  // The quota and the stored report both use the account key, so the count finds what earlier
  // calls stored. Callers check the signature first; otherwise anyone could use up another
  // reporter's share. With 19 reports in the window one more is filed, with 20 the answer is 429.
  const std::string key = account_key(reporter);
  const int64_t now = clock.now_ms();
  auto filed = book.reports_since(key, now - kDayMs);
  if (!filed) return service_text(http::status::internal_server_error, "storage failed\n");
  if (*filed >= kMaxReportsPerDay) return service_text(http::status::too_many_requests, "too many reports\n");
  return book.add_report(kind, target, key, reason, ts, now)
             ? service_text(http::status::ok, "")
             : service_text(http::status::internal_server_error, "storage failed\n");
}

// Answers for all three kinds. Field checks come first, then the signature, and for messages the
// franking check, so file() is reached only once these have passed.
HttpReply report(RelayService& service, ServiceBook& book, const ServiceChecker& check, const base::Clock& clock,
                 RouteCall& call, std::string_view kind) {
  // With exceptions turned off, malformed JSON gives a discarded value, which is_object() refuses
  // along with arrays and bare values.
  auto doc = json::parse(service_body(call.request), nullptr, false);
  if (!doc.is_object()) return service_text(http::status::bad_request, "bad request\n");
  auto reporter = text(doc, "reporter"), reason = text(doc, "reason"), sig = text(doc, "sig");
  auto ts = doc.find("report_ts");
  // The order matters: the || chain stops at the first missing field, so reason->size() and ts->
  // are reached only when there is something to read.
  if (!reporter || !reason || !sig || ts == doc.end() || !ts->is_number_unsigned() || reason->size() > kMaxReasonBytes) {
    return service_text(http::status::bad_request, "bad request\n");
  }
  // The messages route has no "{}" and so no parameter. The conditional makes a temporary string,
  // which the reference keeps alive to the end of the function.
  const std::string& id = call.params.empty() ? std::string() : call.params[0];
  if (kind == "messages") {
    auto sender = text(doc, "sender"), chat = text(doc, "chat"), msg = text(doc, "message_b64");
    auto key_b64 = text(doc, "franking_key_b64");
    auto msg_ts = doc.find("ts");
    if (!sender || !chat || !msg || !key_b64 || msg_ts == doc.end() || !msg_ts->is_number_integer()) {
      return service_text(http::status::bad_request, "bad request\n");
    }
    auto bytes = base::base64_decode(*msg);
    auto key = base::base64_decode(*key_b64);
    // The copy into the 32-byte array below checks no bounds, so the length must be settled here.
    if (!bytes || !key || key->size() != 32) return service_text(http::status::bad_request, "bad request\n");
    auto signed_bytes = wire::report_message_signed_bytes(*reporter, *sender, *chat, *bytes, msg_ts->get<int64_t>(),
                                                          ts->get<uint64_t>());
    if (!check.signed_bytes(*reporter, ts->get<uint64_t>(), *sig, signed_bytes)) {
      return service_text(http::status::unauthorized, "bad or missing signature\n");
    }
    std::array<uint8_t, 32> k{};
    std::copy(key->begin(), key->end(), k.begin());
    auto franked = service.franked(*reporter, *sender, *chat, *bytes, msg_ts->get<int64_t>(), k);
    // Both copies of the key are wiped before the result is looked at, so none of the three
    // returns below can skip it.
    base::secure_zero(k);
    base::secure_zero(*key);
    if (!franked) return service_text(http::status::internal_server_error, "storage failed\n");
    // The outer value tells whether the lookup worked (else 500), the inner one whether the
    // opening matched (else 403).
    if (!*franked) return service_text(http::status::forbidden, "no delivered message matches this report\n");
    // The target is the sender's account key, and the time stored is the message's own ts, not
    // report_ts.
    return file(book, clock, kind, account_key(*sender), *reporter, *reason, msg_ts->get<int64_t>());
  }
  // The signed bytes take in the id from the path, so a signature made for one id does not verify
  // for another.
  if (!check.signed_bytes(*reporter, ts->get<uint64_t>(), *sig,
                          wire::signed_message(wire::kReportLabel, {*reporter, id, *reason}, ts->get<uint64_t>()))) {
    return service_text(http::status::unauthorized, "bad or missing signature\n");
  }
  return file(book, clock, kind, id, *reporter, *reason, static_cast<int64_t>(ts->get<uint64_t>()));
}

}  // namespace

// The handlers keep references to book and clock, which must outlive the router. The checker is
// shared by the three routes and lives as long as their handlers; kind views a string literal, so
// it stays valid after the loop.
void add_report_routes(Router& router, ServiceBook& book, const base::Clock& clock) {
  auto check = std::make_shared<ServiceChecker>(book, clock);
  for (std::string_view kind : {"profiles", "bots"}) {
    router.add(http::verb::post, "/v1/reports/" + std::string(kind) + "/{}",
               [&book, &clock, check, kind](RelayService& service, RouteCall& call) -> asio::awaitable<HttpReply> {
                 co_return report(service, book, *check, clock, call, kind);
               });
  }
  router.add(http::verb::post, "/v1/reports/messages",
             [&book, &clock, check](RelayService& service, RouteCall& call) -> asio::awaitable<HttpReply> {
               co_return report(service, book, *check, clock, call, "messages");
             });
}

}  // namespace mavo::relay
