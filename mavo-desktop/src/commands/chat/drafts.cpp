// Drafts that follow the account across its devices: sealed under the draft key, which
// the relay never sees, and kept on the relay under the account's signature.
#include "base/encoding.h"
#include "base/utf8.h"
#include "commands/table.h"
#include "mavo/core/engine/client.h"
#include "mavo/core/event/json_reader.h"
#include "mavo/core/runtime/blocking.h"
#include "mavo/core/transport/http_transport.h"
#include "mavo/core/transport/relay_request.h"
#include "mavo/core/transport/url.h"
#include "mavo/crypto/secretbox.h"
#include "mavo/desktop/account/account_keys.h"
#include "mavo/desktop/commands/chat/chat_local.h"
#include "mavo/desktop/states.h"

namespace mavo::desktop {

using nlohmann::json;

namespace {

// The one text for every malformed answer, whether it is bad JSON, a wrong type or a missing chat
// id.
constexpr std::string_view kUndecodable = "error decoding response body";
// A pull answer larger than this is no list of drafts.
constexpr size_t kMaxPullBytes = 64u << 20;

// A record without a blob keeps an empty one, which cannot be opened, so draft_pull leaves it out;
// one without a time keeps 0.
struct DraftRecord {
  std::string chat_id;
  base::Bytes blob;
  int64_t ts = 0;
};

// What the relay requests need of the session: who signs, copied under the lock.
struct Sender {
  std::string identity;
  // Without a signer the request is still built, only without the signature headers.
  std::optional<crypto::Signer> signer;
};

// The lock is let go on return, so the relay requests that follow do not hold up other commands.
ChatTask<std::expected<Sender, std::string>> own_sender(core::CoreState& core) {
  auto guard = co_await core.lock();
  if (!guard) co_return std::unexpected(std::string("no account"));
  co_return Sender{guard->identity, guard->transport->signer()};
}

core::HttpRequest drafts_request(std::string method, const DraftNet& net, const Sender& who, base::Bytes body) {
  core::HttpRequest req;
  req.method = std::move(method);
  // The identity is encoded so that it stays a single path segment whatever characters it holds.
  req.url = core::relay_base_url(net.relay) + "/v1/drafts/" + core::encode_path_segment(who.identity);
  // The signature covers the exact body bytes, so it is made before the body is moved into the
  // request, and the body must not change afterwards. A pull signs an empty body.
  if (who.signer) core::add_dequeue_headers(req, core::sign_drafts(*who.signer, body));
  req.body = std::move(body);
  return req;
}

// The blob travels as a JSON array of numbers, the form in which draft_push writes it: [1,255]
// gives two bytes, while 256, a negative number or a string fails.
std::expected<base::Bytes, std::string> read_blob(const core::JsonValue& v) {
  if (v.type != core::JsonValue::Type::Array) return std::unexpected(std::string(kUndecodable));
  base::Bytes out;
  out.reserve(v.items.size());
  for (const auto& b : v.items) {
    if (b.type != core::JsonValue::Type::Uint || b.uint > 255) return std::unexpected(std::string(kUndecodable));
    out.push_back(static_cast<uint8_t>(b.uint));
  }
  return out;
}

// A JSON array of {"chatId", "blob"?, "ts"?}; other members are skipped, a repeated one
// or one of the wrong type fails the whole answer.
std::expected<std::vector<DraftRecord>, std::string> read_records(base::BytesView body) {
  // The reader works on a view of the body, so the body must outlive the parsing.
  core::JsonReader reader(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
  core::JsonValue doc;
  // An empty array is a valid answer and gives an empty list, not an error.
  if (!reader.read_value(doc) || !reader.finish() || doc.type != core::JsonValue::Type::Array) {
    return std::unexpected(std::string(kUndecodable));
  }
  std::vector<DraftRecord> out;
  for (const auto& item : doc.items) {
    if (item.type != core::JsonValue::Type::Object) return std::unexpected(std::string(kUndecodable));
    DraftRecord r;
    // One flag for each known member, at the index worked out as `which`: 0 for chatId, 1 for
    // blob, 2 for ts.
    bool seen[3] = {};
    for (const auto& m : item.members) {
      // In {"chatId":"a","x":1,"ts":5} the members give 0, -1 and 2; the -1 is passed over before
      // its value is looked at.
      const int which = m.name == "chatId" ? 0 : m.name == "blob" ? 1 : m.name == "ts" ? 2 : -1;
      if (which < 0) continue;
      if (seen[which]) return std::unexpected(std::string(kUndecodable));
      seen[which] = true;
      if (which == 0) {
        if (m.value.type != core::JsonValue::Type::String) return std::unexpected(std::string(kUndecodable));
        r.chat_id = m.value.string;
      } else if (which == 1) {
        auto blob = read_blob(m.value);
        if (!blob) return std::unexpected(blob.error());
        r.blob = std::move(*blob);
      } else if (m.value.type == core::JsonValue::Type::Int) {
        // Signed and unsigned numbers arrive as different types, so a time is accepted in either
        // form.
        r.ts = m.value.sint;
      } else if (m.value.type == core::JsonValue::Type::Uint && m.value.uint <= INT64_MAX) {
        // The bound keeps the cast from turning a huge value negative: 9223372036854775807 passes,
        // one more fails the whole answer, as does a value that is not a whole number.
        r.ts = static_cast<int64_t>(m.value.uint);
      } else {
        return std::unexpected(std::string(kUndecodable));
      }
    }
    // Only the chat id is required, since a draft without it belongs to no chat.
    if (!seen[0]) return std::unexpected(std::string(kUndecodable));
    out.push_back(std::move(r));
  }
  return out;
}

// Empty means success: 204 gives nothing, while 304 or 500 gives the status text that the caller
// returns as its error.
std::optional<std::string> failed_status(long status) {
  if (status >= 200 && status <= 299) return std::nullopt;
  return core::status_text(status);
}

}  // namespace

ChatTask<CommandResult> draft_push(AccountServices& s, core::CoreState& core, DraftNet net, const UnlockState& unlock,
                                   std::string chat_id, std::string text, int64_t ts) {
  auto platform = s.platform();
  // The derivation runs through run_blocking rather than in the coroutine itself. Capturing by
  // reference holds because the call is awaited before the frame moves on.
  auto key = co_await core::run_blocking([&] { return derive_draft_key(platform, unlock); });
  // Having no draft key is not an error: the push answers null and nothing is sent.
  if (!key) co_return nullptr;
  auto who = co_await own_sender(core);
  if (!who) co_return std::unexpected(who.error());
  // Only the draft's text goes into the box; the chat id and the time are written into the record
  // as they are.
  base::Bytes sealed = crypto::seal_secret_box(key->view().first<32>(), base::as_bytes(text));
  // The members in the order of the record: chatId, blob, ts.
  std::string record =
      "{\"chatId\":" + json(chat_id).dump() + ",\"blob\":" + json(sealed).dump() + ",\"ts\":" + std::to_string(ts) + "}";
  // The record is turned into bytes once, and those same bytes are both signed and sent.
  auto req = drafts_request("PUT", net, *who, base::to_bytes(record));
  req.headers.emplace_back("content-type", "application/json");
  // Only the status of the reply is used below.
  req.read_body = false;
  // The client is a temporary that lives to the end of this full expression, and so through the
  // awaited fetch; do not split the line in a way that keeps only a reference to it.
  auto resp = co_await core::relay_fetch(*core::build_http_client(net.proxy), std::move(req));
  if (!resp) co_return std::unexpected(resp.error());
  // A draft the relay did not keep is not pushed.
  if (auto failed = failed_status(resp->status)) co_return std::unexpected(*failed);
  co_return nullptr;
}

ChatTask<CommandResult> draft_pull(AccountServices& s, core::CoreState& core, DraftNet net, const UnlockState& unlock) {
  auto platform = s.platform();
  auto key = co_await core::run_blocking([&] { return derive_draft_key(platform, unlock); });
  // As with the push, no key is no error; the caller gets an empty list without a request being
  // made.
  if (!key) co_return json::array();
  auto who = co_await own_sender(core);
  if (!who) co_return std::unexpected(who.error());
  auto req = drafts_request("GET", net, *who, {});
  // The size limit is raised to 64 << 20 = 67108864 bytes because the list holds all drafts at
  // once; the deadline stays that of a small reply.
  auto resp = co_await core::relay_fetch(*core::build_http_client(net.proxy), std::move(req),
                                         core::ReplyLimits{kMaxPullBytes, core::kSmallReply.deadline});
  if (!resp) co_return std::unexpected(resp.error());
  if (auto failed = failed_status(resp->status)) co_return std::unexpected(*failed);
  // A malformed list fails the whole pull, whereas a well-formed record that cannot be opened
  // costs only itself in the loop below.
  auto records = read_records(resp->body);
  if (!records) co_return std::unexpected(records.error());
  json out = json::array();
  for (const auto& r : *records) {
    // Drafts sealed under another key, cut short or not UTF-8 are left out.
    auto opened = crypto::open_secret_box(key->view().first<32>(), r.blob);
    if (!opened) continue;
    base::SecretBytes plain(std::move(*opened));
    // Checked before the text enters the JSON answer, because nlohmann's dump throws by default on
    // invalid UTF-8 and one bad draft would then spoil the whole list.
    if (!base::is_utf8(plain.text())) continue;
    std::string text(plain.text());
    out.push_back({{"chatId", r.chat_id}, {"text", std::move(text)}, {"ts", r.ts}});
  }
  co_return out;
}

namespace {

// The registered commands only supply account_services() and pack relay and proxy into a DraftNet;
// draft_push itself takes both as parameters, so it can be called with others.
Task<CommandResult> draft_push_cmd(CoreState& core, RelayState& relay, ProxyState& proxy, UnlockState& unlock,
                                   std::string chat_id, std::string text, int64_t ts) {
  co_return co_await draft_push(account_services(), core, {relay, proxy}, unlock, std::move(chat_id), std::move(text),
                                ts);
}
Task<CommandResult> draft_pull_cmd(CoreState& core, RelayState& relay, ProxyState& proxy, UnlockState& unlock) {
  co_return co_await draft_pull(account_services(), core, {relay, proxy}, unlock);
}

}  // namespace

std::vector<CommandEntry> drafts_commands() {
  // The states come first and then the arguments, in the order of the wrappers' parameters, not
  // those of draft_push and draft_pull.
  return {
      async_command("draft_push", &draft_push_cmd, State<CoreState>{"state"}, State<RelayState>{"relay"},
                    State<ProxyState>{"proxy"}, State<UnlockState>{"unlock"}, Arg<std::string>{"chatId"},
                    Arg<std::string>{"text"}, Arg<int64_t>{"ts"}),
      async_command("draft_pull", &draft_pull_cmd, State<CoreState>{"state"}, State<RelayState>{"relay"},
                    State<ProxyState>{"proxy"}, State<UnlockState>{"unlock"}),
  };
}

}  // namespace mavo::desktop
