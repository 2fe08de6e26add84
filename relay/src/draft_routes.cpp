// The account's drafts: PUT and GET "/v1/drafts/{account}", each signed by the account
// like a dequeue of its own mailbox and bound to the body, each signature good once.
#include <utility>

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "mavo/relay/routes.h"
#include "mavo/wire/relay_auth.h"
#include "request_auth.h"

namespace mavo::relay {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

constexpr size_t kMaxChatIdBytes = 256;

struct DraftRecord {
  std::string chat_id;
  base::Bytes blob;
  int64_t ts = 0;
};

// {"chatId": text, "blob": [bytes], "ts": integer}, nothing else of those names.
std::optional<DraftRecord> parse_record(base::BytesView body) {
  auto doc = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  auto chat = doc.find("chatId"), blob = doc.find("blob"), ts = doc.find("ts");
  if (chat == doc.end() || !chat->is_string() || blob == doc.end() || !blob->is_array() || ts == doc.end() ||
      !ts->is_number_integer()) {
    return std::nullopt;
  }
  DraftRecord r;
  r.chat_id = chat->get<std::string>();
  if (r.chat_id.empty() || r.chat_id.size() > kMaxChatIdBytes) return std::nullopt;
  if (blob->size() > kMaxDraftBlobBytes) return std::nullopt;
  r.blob.reserve(blob->size());
  for (const auto& b : *blob) {
    if (!b.is_number_unsigned() || b.get<uint64_t>() > 255) return std::nullopt;
    r.blob.push_back(static_cast<uint8_t>(b.get<uint64_t>()));
  }
  if (ts->is_number_unsigned() && ts->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  r.ts = ts->get<int64_t>();
  return r;
}

// Drafts are filed under the account's key, so both spellings of its id reach them.
std::string draft_owner(std::string_view account) { return base::hex_encode(*wire::identity_public_key(account)); }

HttpReply text_reply(http::status status, std::string_view text) {
  return HttpReply{status, base::to_bytes(text), {}};
}

}  // namespace

RelayService::DraftWrite RelayService::put_draft(std::string_view account, base::BytesView body,
                                                 const QueueAuth& auth) {
  if (is_deleted(account)) return {Outcome::Gone};
  if (auto refused = refusal(auth_.drafts(account, body, auth), auth)) return {*refused};
  auto record = parse_record(body);
  if (!record) return {Outcome::Invalid};
  // A draft dated far ahead could never be replaced by one written now.
  if (record->ts > clock_.now_ms() + kClockWindowMs) return {Outcome::Invalid};
  auto put = store_.put_draft(draft_owner(account), record->chat_id, record->blob, record->ts);
  if (!put) {
    log("error " + put.error().message);
    return {Outcome::Failed};
  }
  switch (put->put) {
    case Put::Full: return {Outcome::QueueFull};
    case Put::Stale: return {Outcome::Stale, put->kept_ts};
    case Put::Stored: break;
  }
  return {Outcome::Ack};
}

RelayService::DraftList RelayService::get_drafts(std::string_view account, const QueueAuth& auth) {
  if (is_deleted(account)) return {Outcome::Gone, {}};
  if (auto refused = refusal(auth_.drafts(account, {}, auth), auth)) return {*refused, {}};
  auto list = store_.drafts(draft_owner(account));
  if (!list) {
    log("error " + list.error().message);
    return {Outcome::Failed, {}};
  }
  // Drafts kept before the bytes of an account were bounded stay out of one reply.
  size_t bytes = 0;
  for (size_t i = 0; i < list->size(); ++i) {
    bytes += (*list)[i].blob.size() + (*list)[i].chat_id.size();
    if (bytes > kMaxDraftBytesPerAccount) {
      list->resize(i);
      break;
    }
  }
  return {Outcome::Ack, std::move(*list)};
}

void add_draft_routes(Router& router) {
  router.add(http::verb::put, "/v1/drafts/{}", [](RelayService& s, RouteCall& call) -> asio::awaitable<HttpReply> {
    auto w = s.put_draft(call.params[0], call.request.body(), reader_auth(call.request));
    // Refused, with the time of the draft that stays, so the writer knows it lost.
    if (w.outcome == Outcome::Stale) {
      co_return text_reply(http::status::conflict, nlohmann::json{{"ts", w.kept_ts}}.dump());
    }
    co_return reply_for(w.outcome);
  });
  router.add(http::verb::get, "/v1/drafts/{}", [](RelayService& s, RouteCall& call) -> asio::awaitable<HttpReply> {
    auto list = s.get_drafts(call.params[0], reader_auth(call.request));
    if (list.outcome != Outcome::Ack) co_return reply_for(list.outcome);
    nlohmann::json out = nlohmann::json::array();
    for (auto& d : list.drafts) out.push_back({{"chatId", d.chat_id}, {"blob", d.blob}, {"ts", d.ts}});
    co_return text_reply(http::status::ok, out.dump());
  });
}

}  // namespace mavo::relay
