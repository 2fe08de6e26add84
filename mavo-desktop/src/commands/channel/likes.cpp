// Comment likes, the counters of a channel's posts and post views. Likes and views reach
// the relay only as tokens made from this store's view secret: the same store liking or
// viewing the same item gives the same token, and no token names the account.
#include <nlohmann/json.hpp>

#include "commands/channel/channel_net.h"
#include "mavo/core/engine/client.h"
#include "mavo/core/channel/comments.h"

namespace mavo::desktop {

using nlohmann::json;

SessionTask<CommandResult> channel_comment_like(core::CoreState& core, ServiceNet net, std::string chat_id,
                                                std::string comment, bool add) {
  const std::string base = core::relay_base_url(net.relay);
  std::string token;
  {
    auto guard = co_await core.lock();
    if (!guard) co_return std::unexpected(std::string("no account"));
    core::Client& c = *guard.client();
    auto liked = c.liked_comments();
    if (!liked) co_return std::unexpected(liked.error().message());
    std::erase(*liked, comment);
    if (add) liked->push_back(comment);
    // Kept before the request, so the list shows the user's intent even when it fails.
    if (auto r = c.store->kv_set("liked_comments", base::as_bytes(json(*liked).dump())); !r)
      co_return std::unexpected(r.error().message());
    auto secret = c.view_secret();
    if (!secret) co_return std::unexpected(secret.error().message());
    token = core::like_token(*secret, chat_id, comment);
  }
  auto req = core::http_get(base + (add ? "/v1/commentlikes/" : "/v1/commentunlike/") + channel::seg(chat_id) +
                            "/" + channel::seg(comment));
  req.method = add ? "PUT" : "POST";
  req.body = base::to_bytes(token);
  auto sent = co_await channel::send_upload(net, std::move(req));
  if (!sent) co_return std::unexpected(sent.error());
  co_return nullptr;
}

SessionTask<CommandResult> channel_counts(ServiceNet net, std::string route, std::string chat_id,
                                          std::vector<std::string> posts) {
  if (posts.empty()) co_return json::object();
  auto req = core::http_post(core::relay_base_url(net.relay) + "/v1/" + route + "/" + channel::seg(chat_id), {});
  core::set_json_body(req, json(posts).dump());
  auto resp = co_await core::relay_fetch(*core::build_http_client(net.proxy), std::move(req), core::kListReply);
  if (!resp) co_return std::unexpected(resp.error());
  // Read whatever the status: a refusal has no object of counts and reads as unreadable.
  auto doc = core::parse_json_body(resp->body);
  if (!doc || doc->type != core::JsonValue::Type::Object) co_return std::unexpected(std::string(core::kDecodeBodyError));
  json out = json::object();
  for (const auto& m : doc->members) {
    if (m.value.type == core::JsonValue::Type::Int) {
      out[m.name] = m.value.sint;
    } else if (m.value.type == core::JsonValue::Type::Uint &&
               m.value.uint <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      out[m.name] = static_cast<int64_t>(m.value.uint);
    } else {
      co_return std::unexpected(std::string(core::kDecodeBodyError));
    }
  }
  co_return out;
}

SessionTask<CommandResult> channel_view(core::CoreState& core, ServiceNet net, std::string chat_id,
                                        std::vector<std::string> posts) {
  const std::string base = core::relay_base_url(net.relay);
  std::vector<std::pair<std::string, std::string>> reports;  // post, token
  {
    auto guard = co_await core.lock();
    if (!guard) co_return std::unexpected(std::string("no account"));
    core::Client& c = *guard.client();
    auto secret = c.view_secret();
    for (const auto& post : posts) {
      // The own posts are never counted; without a secret nothing can be reported.
      auto sender = c.store->message_sender(chat_id, post);
      if (!sender) co_return std::unexpected(sender.error().message());
      if ((*sender && **sender == c.identity) || !secret) continue;
      reports.emplace_back(post, core::view_token(*secret, chat_id, post));
    }
  }
  // Every post is tried; the first refusal is the answer.
  std::optional<std::string> failure;
  for (auto& [post, token] : reports) {
    auto req = core::http_get(base + "/v1/views/" + channel::seg(chat_id) + "/" + channel::seg(post));
    req.method = "PUT";
    req.body = base::to_bytes(token);
    auto sent = co_await channel::send_upload(net, std::move(req));
    if (!sent && !failure) failure = sent.error();
  }
  if (failure) co_return std::unexpected(*failure);
  co_return nullptr;
}

}  // namespace mavo::desktop
