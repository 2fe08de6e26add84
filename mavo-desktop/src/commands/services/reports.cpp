// Abuse reports of profiles, bots and received messages.
#include "base/encoding.h"
#include "commands/services/service_call.h"
#include "mavo/core/engine/client.h"
#include "mavo/wire/services_auth.h"
#include "mavo/crypto/ed25519.h"
#include "mavo/wire/services_auth.h"

namespace mavo::desktop {

using nlohmann::json;

namespace {

// Profile and presence reads go out unsigned when the key is absent; both report commands stop
// with this error instead.
constexpr std::string_view kCannotSign = "this device can't sign reports";
// Covers both a message with no stored record and a record that lacks a needed field.
constexpr std::string_view kNotFranked = "this message can't be reported (not franked)";

// Adds no signature headers, because reports carry their signature inside the body. The reply body
// isn't read, so the status alone decides between null and an error.
SessionTask<CommandResult> post_report(ServiceNet net, std::string url, const json& body) {
  auto req = core::http_post(std::move(url), {});
  core::set_json_body(req, body.dump());
  req.read_body = false;
  auto resp = co_await core::relay_fetch(*core::build_http_client(net.proxy), std::move(req));
  if (!resp) co_return std::unexpected(resp.error());
  if (!core::is_success(resp->status)) co_return std::unexpected(core::server_returned(resp->status));
  co_return nullptr;
}

}  // namespace

// Builds and signs the report under the lock, then posts it after the release. kind becomes a path
// segment as it stands, while id is encoded: "bots" and "b1" give /v1/reports/bots/b1.
SessionTask<CommandResult> send_report(core::CoreState& core, ServiceNet net, std::string kind, std::string id,
                                       std::string reason) {
  json body = json::object();
  {
    auto guard = co_await core.lock();
    if (!guard) co_return std::unexpected(std::string("no account"));
    if (!guard->account_key) co_return std::unexpected(std::string(kCannotSign));
    const std::string reporter = guard->identity;
    // One reading of the clock serves both the signature and report_ts; a second reading could
    // differ and the signature would no longer match the body.
    const auto ts = static_cast<uint64_t>(core::now_ms());
    auto sig = crypto::sign_ed25519(*guard->account_key, wire::signed_message(wire::kReportLabel, {reporter, id, reason}, ts));
    body["reason"] = reason;
    body["report_ts"] = ts;
    body["reporter"] = reporter;
    body["sig"] = base::base64_encode(sig);
  }
  co_return co_await post_report(net, core::relay_base_url(net.relay) + "/v1/reports/" + kind + "/" + services::path_id(id),
                                 body);
}

// Turns the record stored for a received message into a signed report. Everything is checked and
// decoded before signing, so a damaged record ends here without a request.
SessionTask<CommandResult> report_message(core::CoreState& core, ServiceNet net, std::string chat_id,
                                          std::string message_id, std::string reason) {
  json body = json::object();
  {
    auto guard = co_await core.lock();
    if (!guard) co_return std::unexpected(std::string("no account"));
    if (!guard->account_key) co_return std::unexpected(std::string(kCannotSign));
    const std::string reporter = guard->identity;
    // Chat "c1" and message "m7" look up "frankopen:c1:m7". A store failure is returned as such;
    // an absent record means not franked.
    auto stored = guard->store->kv_get("frankopen:" + chat_id + ":" + message_id);
    if (!stored) co_return std::unexpected(stored.error().message());
    if (!*stored) co_return std::unexpected(std::string(kNotFranked));
    const std::string text(reinterpret_cast<const char*>((*stored)->data()), (*stored)->size());
    // The last argument turns exceptions off, so bad text gives a discarded value to test instead
    // of a throw.
    auto doc = json::parse(text, nullptr, false);
    if (doc.is_discarded()) co_return std::unexpected(std::string("decode: not JSON"));
    auto str = [&](const char* n) -> std::optional<std::string> {
      // The tests must precede doc[n]: on a non-object it throws, and on a missing name it would
      // insert a null into doc.
      if (!doc.is_object() || !doc.contains(n) || !doc[n].is_string()) return std::nullopt;
      return doc[n].get<std::string>();
    };
    auto sender = str("sender"), chat = str("chat"), msg_b64 = str("msg_b64"), key_hex = str("key");
    // is_number_integer accepts signed and unsigned values, and the unsigned ones can exceed
    // int64_t. 9223372036854775807 passes; 9223372036854775808 is refused before get<int64_t>
    // could change it.
    const bool ts_ok = doc.is_object() && doc.contains("ts") && doc["ts"].is_number_integer() &&
                       !(doc["ts"].is_number_unsigned() && doc["ts"].get<uint64_t>() > INT64_MAX);
    if (!sender || !chat || !msg_b64 || !key_hex || !ts_ok) co_return std::unexpected(std::string(kNotFranked));
    const int64_t msg_ts = doc["ts"].get<int64_t>();
    auto message = base::base64_decode(*msg_b64);
    if (!message) co_return std::unexpected(std::string("decode: bad franking message"));
    auto key = base::hex_decode(*key_hex);
    // 32 bytes, so 64 hex digits in the record.
    if (!key || key->size() != 32) co_return std::unexpected(std::string("decode: bad franking key"));
    const auto ts = static_cast<uint64_t>(core::now_ms());
    // Signs the decoded message bytes, not their base64 text, with two times: msg_ts from the
    // record and ts for this report.
    auto sig = crypto::sign_ed25519(*guard->account_key,
                                    wire::report_message_signed_bytes(reporter, *sender, *chat, *message, msg_ts, ts));
    body["reporter"] = reporter;
    body["reason"] = reason;
    body["report_ts"] = ts;
    body["sig"] = base::base64_encode(sig);
    // sender and chat come from the stored record, the same values that were signed, not from the
    // chat_id argument.
    body["sender"] = *sender;
    body["chat"] = *chat;
    body["ts"] = msg_ts;
    body["message_b64"] = base::base64_encode(*message);
    body["franking_key_b64"] = base::base64_encode(*key);
  }
  co_return co_await post_report(net, core::relay_base_url(net.relay) + "/v1/reports/messages", body);
}

}  // namespace mavo::desktop
