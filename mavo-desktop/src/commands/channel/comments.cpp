// Writing and reading channel comments. Nothing is kept here: what a reader sees is always
// folded afresh from the relay's log, so edit and delete rights are every reader's to check.
#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "commands/channel/channel_net.h"
#include "mavo/core/engine/client.h"
#include "mavo/core/channel/comments.h"

namespace mavo::desktop {

using nlohmann::json;

namespace {

// A log of 1000 records of ordinary comments is well under this.
constexpr size_t kLogRecords = 1000;
// The limits are 24 MiB and 20 seconds, which leaves about 25 kB for each of 1000 records.
constexpr core::ReplyLimits kLogReply{24 * 1024 * 1024, std::chrono::milliseconds(20'000)};

// Seals and signs under the account lock, sends after it.
SessionTask<std::expected<void, std::string>> put_comment(core::CoreState& core, ServiceNet net,
                                                          core::CommentPayload p, std::string record,
                                                          std::string chat_id) {
  const std::string base = core::relay_base_url(net.relay);
  base::Bytes blob;
  {
    // The guard lives only in this block, and the finished blob is all that leaves it, so the
    // account lock is never held while the network is waited for.
    auto guard = co_await core.lock();
    if (!guard) co_return std::unexpected(std::string("no account"));
    core::Client& c = *guard.client();
    if (!c.find_open(chat_id)) co_return std::unexpected(std::string("chat not open"));
    auto key = c.comment_key(chat_id);
    // There are two separate failures: the lookup itself can go wrong, or it can succeed and find
    // no key for this chat.
    if (!key) co_return std::unexpected(key.error().message());
    if (!*key) co_return std::unexpected(core::CoreError(core::CoreError::NoCommentKey).message());
    auto built = core::build_comment_blob(p, **key, c);
    if (!built) co_return std::unexpected(built.error().message());
    blob = std::move(*built);
  }
  // The route names chat, post and record. The record is the id of this log entry, which for an
  // edit or a delete differs from the comment id inside the sealed payload.
  auto req = core::http_get(base + "/v1/comments/" + channel::seg(chat_id) + "/" + channel::seg(p.post) + "/" +
                            channel::seg(record));
  req.method = "PUT";
  req.body = std::move(blob);
  co_return co_await channel::send_upload(net, std::move(req));
}

// Stamps the payload with this machine's clock at the time of the call. The parent fields keep
// their defaults; channel_comment alone fills them.
core::CommentPayload payload(std::string id, std::string post, std::string kind, std::string text) {
  core::CommentPayload p;
  p.id = std::move(id);
  p.post = std::move(post);
  p.kind = std::move(kind);
  p.text = std::move(text);
  p.ts = core::now_ms();
  return p;
}

// An object of comment id to a count that is a non-negative integer.
std::optional<std::map<std::string, uint64_t>> read_like_counts(const base::Bytes& body) {
  auto doc = core::parse_json_body(body);
  if (!doc || doc->type != core::JsonValue::Type::Object) return std::nullopt;
  std::map<std::string, uint64_t> out;
  for (const auto& m : doc->members) {
    // One value of another type rejects the whole answer, so the caller never works with part of
    // the counts.
    if (m.value.type != core::JsonValue::Type::Uint) return std::nullopt;
    out[m.name] = m.value.uint;
  }
  return out;
}

}  // namespace

SessionTask<CommandResult> channel_comment(core::CoreState& core, ServiceNet net, std::string chat_id,
                                           std::string post, std::string text, std::optional<std::string> parent,
                                           std::optional<std::string> parent_from,
                                           std::optional<std::string> parent_text) {
  // A new comment uses one id twice, as its own id and as its record's id. It is returned so that
  // the caller can name the comment in a later edit or delete.
  const std::string id = core::new_random_id();
  auto p = payload(id, std::move(post), "create", std::move(text));
  // An absent parent is written as empty text, so the payload has no separate form for "no
  // parent".
  p.parent = parent.value_or("");
  p.parent_from = parent_from.value_or("");
  p.parent_text = parent_text.value_or("");
  auto sent = co_await put_comment(core, net, std::move(p), id, std::move(chat_id));
  if (!sent) co_return std::unexpected(sent.error());
  co_return json(id);
}

SessionTask<CommandResult> channel_comment_edit(core::CoreState& core, ServiceNet net, std::string chat_id,
                                                std::string comment, std::string post, std::string text) {
  // An edit is a further record with a fresh id, while the payload carries the id of the comment
  // it changes. The earlier record is not overwritten.
  const std::string record = core::new_random_id();
  auto sent = co_await put_comment(core, net, payload(std::move(comment), std::move(post), "edit", std::move(text)),
                                   record, std::move(chat_id));
  if (!sent) co_return std::unexpected(sent.error());
  co_return nullptr;
}

SessionTask<CommandResult> channel_comment_delete(core::CoreState& core, ServiceNet net, std::string chat_id,
                                                  std::string comment, std::string post) {
  const std::string record = core::new_random_id();
  // A delete is also an added record, of kind "delete" and with empty text.
  auto sent = co_await put_comment(core, net, payload(std::move(comment), std::move(post), "delete", ""), record,
                                   std::move(chat_id));
  if (!sent) co_return std::unexpected(sent.error());
  co_return nullptr;
}

// Runs in four steps: fetch the log, fold it under the account lock, ask for the like counts of
// the comments kept, then mark those this account likes. The lock is taken twice, so that neither
// request runs under it. A failure in any step fails the whole command, so no list comes back
// without its counts.
SessionTask<CommandResult> channel_comments(core::CoreState& core, ServiceNet net, std::string chat_id,
                                            std::string post, int64_t limit) {
  const std::string base = core::relay_base_url(net.relay);
  auto client = core::build_http_client(net.proxy);
  auto req = core::http_post(base + "/v1/commentlog/" + channel::seg(chat_id) + "/" + channel::seg(post), {});
  core::set_json_body(req, R"({"limit":1000})");
  auto resp = co_await core::relay_fetch(*client, std::move(req), kLogReply);
  if (!resp) co_return std::unexpected(resp.error());
  auto blobs = core::read_comment_log(base::to_string(resp->body));
  if (!blobs) co_return std::unexpected(std::string(core::kDecodeBodyError));
  // A relay that hands out more than was asked would hold the lock for as long as it likes.
  if (blobs->size() > kLogRecords) blobs->erase(blobs->begin(), blobs->end() - kLogRecords);

  std::vector<core::FoldedComment> folded;
  {
    auto guard = co_await core.lock();
    if (!guard) co_return std::unexpected(std::string("no account"));
    core::Client& c = *guard.client();
    // This pointer and the client reference hold only while the guard does, so the folded comments
    // are moved out before the block ends.
    const core::OpenChat* chat = c.find_open(chat_id);
    if (!chat) co_return std::unexpected(std::string("chat not open"));
    auto f = core::fold_comment_log(c, *chat, post, *blobs);
    if (!f) co_return std::unexpected(f.error().message());
    folded = std::move(*f);
  }
  auto visible = core::visible_comments(std::move(folded), limit);

  std::map<std::string, uint64_t> likes;
  // With no comment kept there is nothing to ask about, so the request is skipped and the likes
  // stay empty.
  if (!visible.kept.empty()) {
    json ids = json::array();
    for (const auto& e : visible.kept) ids.push_back(e.id);
    auto creq = core::http_post(base + "/v1/commentlikecounts/" + channel::seg(chat_id), {});
    core::set_json_body(creq, ids.dump());
    auto cresp = co_await core::relay_fetch(*client, std::move(creq), core::kListReply);
    if (!cresp) co_return std::unexpected(cresp.error());
    auto counts = read_like_counts(cresp->body);
    if (!counts) co_return std::unexpected(std::string(core::kDecodeBodyError));
    likes = std::move(*counts);
  }

  std::vector<std::string> liked;
  {
    // The account may have gone while the counts were being fetched, so it is checked again under
    // the new lock.
    auto guard = co_await core.lock();
    if (!guard) co_return std::unexpected(std::string("no account"));
    auto l = guard->liked_comments();
    if (!l) co_return std::unexpected(l.error().message());
    liked = std::move(*l);
  }
  // The binary_search in the loop below needs this order.
  std::sort(liked.begin(), liked.end());

  json list = json::array();
  for (const auto& e : visible.kept) {
    auto n = likes.find(e.id);
    // A comment the relay did not mention has 0 likes, and a larger count is capped at 4294967295.
    const uint64_t count = n == likes.end() ? 0 : std::min<uint64_t>(n->second, std::numeric_limits<uint32_t>::max());
    json item = json::object();
    item["id"] = e.id;
    item["sender"] = e.sender;
    item["body"] = e.body;
    item["ts"] = e.ts;
    item["likes"] = count;
    item["liked"] = std::binary_search(liked.begin(), liked.end(), e.id);
    item["parent"] = e.parent;
    item["parent_from"] = e.parent_from;
    item["parent_text"] = e.parent_text;
    list.push_back(std::move(item));
  }
  json out = json::object();
  out["comments"] = std::move(list);
  out["total"] = visible.total;
  co_return out;
}

}  // namespace mavo::desktop
