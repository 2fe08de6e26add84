// Channel comments, comment likes and post views. Nothing here is signed: the records are
// sealed and signed inside, for the readers to check, and likes and views arrive as
// tokens that name nobody. The relay only bounds what one chat may make it keep.
#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/utf8.h"
#include "mavo/relay/comments.h"
#include "service_checks.h"

namespace mavo::relay {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using nlohmann::json;

namespace {

constexpr size_t kMaxCommentIdBytes = 256;
constexpr size_t kMaxCountBodyBytes = 300 * 1024;

HttpReply comment_reply(http::status status, std::string_view text) { return service_text(status, text); }

// Each id is text: well-formed UTF-8 without control characters. The ids go back out
// in JSON (a log names its records), and one that is not text would make every later
// answer about its post unwritable.
bool comment_id_ok(std::string_view id) {
  if (id.empty() || id.size() > kMaxCommentIdBytes || !base::is_utf8(id)) return false;
  return std::none_of(id.begin(), id.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

bool comment_ids_ok(const RouteCall& call) { return std::all_of(call.params.begin(), call.params.end(), comment_id_ok); }

bool is_like_token(std::string_view t) {
  if (t.size() != 64) return false;
  for (char c : t)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

HttpReply comment_put_reply(CommentBook::Put r) {
  switch (r) {
    case CommentBook::Put::Stored: return comment_reply(http::status::ok, "");
    case CommentBook::Put::Conflict: return comment_reply(http::status::conflict, "another record has this id\n");
    case CommentBook::Put::Full: return comment_reply(http::status::too_many_requests, "this chat keeps no more\n");
    case CommentBook::Put::Failed: break;
  }
  return comment_reply(http::status::internal_server_error, "storage failed\n");
}

// A JSON array of at most kMaxCountedItems ids.
std::optional<std::vector<std::string>> counted_ids(const HttpRequest& req) {
  auto doc = json::parse(service_body(req), nullptr, false);
  if (!doc.is_array() || doc.size() > kMaxCountedItems) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : doc) {
    if (!e.is_string() || e.get_ref<const std::string&>().size() > kMaxCommentIdBytes) return std::nullopt;
    out.push_back(e.get<std::string>());
  }
  return out;
}

HttpReply comment_counts_reply(const std::map<std::string, int64_t>& counts) {
  json out = json::object();
  for (const auto& [k, n] : counts) out[k] = n;
  return service_json(out);
}

using CommentHandler = std::function<HttpReply(RouteCall&)>;

void add_checked(Router& router, http::verb verb, std::string_view pattern, CommentHandler h) {
  router.add(verb, pattern, [h = std::move(h)](RelayService&, RouteCall& call) -> asio::awaitable<HttpReply> {
    if (!comment_ids_ok(call)) co_return comment_reply(http::status::bad_request, "bad id\n");
    co_return h(call);
  });
}

// A like or view: the body is the token.
CommentHandler token_route(CommentBook& book, std::string kind, bool add_it) {
  return [&book, kind = std::move(kind), add_it](RouteCall& call) {
    const std::string_view token = service_body(call.request);
    if (!is_like_token(token)) return comment_reply(http::status::bad_request, "bad token\n");
    if (add_it) return comment_put_reply(book.add_token(kind, call.params[0], call.params[1], token));
    return book.remove_token(kind, call.params[0], call.params[1], token)
               ? comment_reply(http::status::ok, "")
               : comment_reply(http::status::internal_server_error, "storage failed\n");
  };
}

CommentHandler count_route(std::function<std::map<std::string, int64_t>(const std::string&, const std::vector<std::string>&)> f) {
  return [f = std::move(f)](RouteCall& call) {
    if (call.request.body().size() > kMaxCountBodyBytes) return comment_reply(http::status::payload_too_large, "too many ids\n");
    auto ids = counted_ids(call.request);
    if (!ids) return comment_reply(http::status::bad_request, "bad request\n");
    return comment_counts_reply(f(call.params[0], *ids));
  };
}

}  // namespace

void add_comment_routes(Router& router, CommentBook& book, const base::Clock& clock) {
  add_checked(router, http::verb::put, "/v1/comments/{}/{}/{}", [&book, &clock](RouteCall& call) {
    const auto& body = call.request.body();
    if (body.empty()) return comment_reply(http::status::bad_request, "empty record\n");
    if (body.size() > kMaxCommentBlobBytes) return comment_reply(http::status::payload_too_large, "record too large\n");
    return comment_put_reply(book.put_comment(call.params[0], call.params[1], call.params[2], body, clock.now_ms()));
  });
  add_checked(router, http::verb::post, "/v1/commentlog/{}/{}", [&book](RouteCall& call) {
    auto doc = json::parse(service_body(call.request), nullptr, false);
    auto limit = doc.is_object() ? doc.find("limit") : doc.end();
    if (!doc.is_object() || limit == doc.end() || !limit->is_number_unsigned())
      return comment_reply(http::status::bad_request, "bad request\n");
    const size_t asked = std::min<uint64_t>(limit->get<uint64_t>(), kMaxCommentLog);
    auto [records, total] = book.comment_log(call.params[0], call.params[1], asked);
    json list = json::array();
    for (const auto& r : records) list.push_back({{"id", r.id}, {"ts", r.ts}, {"blob", base::base64_encode(r.blob)}});
    return service_json({{"records", std::move(list)}, {"total", total}});
  });
  add_checked(router, http::verb::put, "/v1/commentlikes/{}/{}", token_route(book, "like", true));
  add_checked(router, http::verb::post, "/v1/commentunlike/{}/{}", token_route(book, "like", false));
  add_checked(router, http::verb::put, "/v1/views/{}/{}", token_route(book, "view", true));
  add_checked(router, http::verb::post, "/v1/commentlikecounts/{}", count_route([&book](const std::string& chat, const auto& ids) {
        return book.token_counts("like", chat, ids);
      }));
  add_checked(router, http::verb::post, "/v1/viewcounts/{}", count_route([&book](const std::string& chat, const auto& ids) {
        return book.token_counts("view", chat, ids);
      }));
  add_checked(router, http::verb::post, "/v1/commentcounts/{}", count_route([&book](const std::string& chat, const auto& ids) {
        return book.comment_counts(chat, ids);
      }));
}

}  // namespace mavo::relay
