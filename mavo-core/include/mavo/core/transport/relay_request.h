#pragma once
// What every request to the relay's REST routes and to the market shares: the status
// texts, the signature that proves the account sends it, one way to send it and read
// the reply (a size limit, a deadline), and a strict reader of the JSON records.
#include <chrono>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mavo/core/event/json_reader.h"
#include "mavo/core/transport/http_client.h"
#include "mavo/wire/asio.h"

namespace mavo::crypto {
class SigningKey;
}

namespace mavo::core {

// A reply that cannot be read as the record the request expects.
inline constexpr std::string_view kDecodeBodyError = "error decoding response body";

// "сервер вернул 404 Not Found" and "сервер вернул 404": the relay answered a status the
// command does not accept.
std::string server_returned(long status);
std::string server_returned_code(long status);
inline bool is_success(long status) { return status >= 200 && status <= 299; }

// A signature made under the account lock, sent beside the request later.
struct RequestSignature {
  uint64_t ts = 0;
  std::string sig_b64;  // 88 characters of standard Base64
};
RequestSignature sign_request(const crypto::SigningKey& key, std::string_view label,
                              std::span<const std::string_view> fields);
// Adds the time (decimal) and signature headers, only when there is a signature.
void add_signature_headers(HttpRequest& request, const std::optional<RequestSignature>& sig,
                           std::string_view ts_header, std::string_view sig_header);

// "a=b&c=d" with each name and value form-encoded (space as "+").
std::string form_query(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs);
void set_json_body(HttpRequest& request, std::string body);

// How much of a reply a route reads and how long it may take.
struct ReplyLimits {
  size_t max_bytes = 64 * 1024;
  std::chrono::milliseconds deadline{20'000};
};
inline constexpr ReplyLimits kSmallReply{};
inline constexpr ReplyLimits kListReply{4 * 1024 * 1024, std::chrono::milliseconds(20'000)};

// Sends `request` with the limits; a reply body over the limit is an unreadable body.
// A request without its own time-out gets the deadline.
boost::asio::awaitable<std::expected<HttpResponse, std::string>> relay_fetch(const HttpClient& client,
                                                                             HttpRequest request,
                                                                             ReplyLimits limits = kSmallReply);

// The whole body as one JSON value, white space around it allowed.
std::optional<JsonValue> parse_json_body(std::string_view body);
std::optional<JsonValue> parse_json_body(const base::Bytes& body);

// Reads members of one JSON object: a named member that is repeated or of the wrong type
// makes the record unreadable; members not asked for are ignored.
class RecordReader {
 public:
  // Nothing when `value` is no object.
  static std::optional<RecordReader> of(const JsonValue& value);

  // Required members.
  std::optional<std::string> string(std::string_view name) const;
  std::optional<bool> boolean(std::string_view name) const;
  std::optional<int64_t> int64(std::string_view name) const;
  std::optional<uint64_t> uint64(std::string_view name) const;
  const JsonValue* value(std::string_view name) const;  // any type, required and single
  // Missing gives the fallback; present with another type (null included) is unreadable.
  std::optional<std::string> string_or(std::string_view name, std::string_view fallback) const;

 private:
  explicit RecordReader(const JsonValue& v) : v_(&v) {}
  // The single member of that name; nothing when missing, `repeated` when given twice.
  const JsonValue* find(std::string_view name, bool& repeated) const;
  const JsonValue* v_;
};

// A JSON array of strings and nothing else.
std::optional<std::vector<std::string>> read_string_array(const JsonValue& value);

}  // namespace mavo::core
