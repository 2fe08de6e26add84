/*
 * Builds signed, form-encoded and JSON relay requests, sends them under a size and time limit, and
 * reads the JSON that comes back. A signature from sign_request travels as two headers, and
 * relay_fetch does not look at the HTTP status, so callers check it themselves. A parsed body goes
 * to RecordReader, whose typed getters refuse a repeated or wrongly typed field with nullopt
 * instead of converting it.
 */
#include "mavo/core/transport/relay_request.h"


#include <limits>

#include "base/encoding.h"
#include "mavo/core/transport/relay_transport.h"
#include "mavo/crypto/ed25519.h"
#include "mavo/wire/services_auth.h"

namespace mavo::core {

std::string server_returned(long status) { return "сервер вернул " + status_line(status); }
std::string server_returned_code(long status) { return "сервер вернул " + std::to_string(status); }

// The timestamp is part of the signed message, so the header must carry this same ts; reading the
// clock again when sending would break verification.
RequestSignature sign_request(const crypto::SigningKey& key, std::string_view label,
                              std::span<const std::string_view> fields) {
  RequestSignature s;
  s.ts = static_cast<uint64_t>(now_ms());
  s.sig_b64 = base::base64_encode(crypto::sign_ed25519(key, wire::signed_message(label, fields, s.ts)));
  return s;
}

void add_signature_headers(HttpRequest& request, const std::optional<RequestSignature>& sig,
                           std::string_view ts_header, std::string_view sig_header) {
  if (!sig) return;
  request.headers.emplace_back(std::string(ts_header), std::to_string(sig->ts));
  request.headers.emplace_back(std::string(sig_header), sig->sig_b64);
}

namespace {

void form_encode(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Bytes are taken as unsigned so that c >> 4 stays within 0 to 15 for non-ASCII text. Multi-byte
  // UTF-8 is escaped byte by byte: "é" becomes %C3%A9.
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '*') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
}

}  // namespace

// Names and values are both escaped, so a separator inside a value cannot split the pair: {"q", "a
// b&c"} gives q=a+b%26c. An empty list gives an empty string, without a leading "?".
std::string form_query(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out.push_back('&');
    form_encode(out, name);
    out.push_back('=');
    form_encode(out, value);
  }
  return out;
}

// The header is appended, not replaced, so calling this twice on one request leaves two
// content-type entries.
void set_json_body(HttpRequest& request, std::string body) {
  request.body = base::to_bytes(body);
  request.headers.emplace_back("content-type", "application/json");
}

boost::asio::awaitable<std::expected<HttpResponse, std::string>> relay_fetch(const HttpClient& client,
                                                                             HttpRequest request,
                                                                             ReplyLimits limits) {
  // One byte past the limit tells a body at the limit from a longer one.
  request.max_body = limits.max_bytes + 1;
  // A timeout already set on the request wins over the deadline in limits.
  if (!request.timeout) request.timeout = limits.deadline;
  auto resp = co_await client.send(std::move(request));
  if (!resp) co_return std::unexpected(resp.error());
  if (resp->body.size() > limits.max_bytes) co_return std::unexpected(std::string(kDecodeBodyError));
  co_return std::move(*resp);
}

std::optional<JsonValue> parse_json_body(std::string_view body) {
  JsonReader reader(body);
  JsonValue v;
  // Both steps must succeed: a value that reads well is still dropped when finish() fails.
  if (!reader.read_value(v) || !reader.finish()) return std::nullopt;
  return v;
}

std::optional<JsonValue> parse_json_body(const base::Bytes& body) {
  return parse_json_body(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
}

std::optional<RecordReader> RecordReader::of(const JsonValue& value) {
  if (value.type != JsonValue::Type::Object) return std::nullopt;
  return RecordReader(value);
}

// The scan goes on after a match to catch duplicates. A name that occurs twice yields null with
// repeated set, so neither copy is preferred. The returned pointer refers into the parsed value
// and lives no longer than it does.
const JsonValue* RecordReader::find(std::string_view name, bool& repeated) const {
  const JsonValue* found = nullptr;
  repeated = false;
  for (const auto& m : v_->members) {
    if (m.name != name) continue;
    if (found) {
      repeated = true;
      return nullptr;
    }
    found = &m.value;
  }
  return found;
}

const JsonValue* RecordReader::value(std::string_view name) const {
  bool repeated = false;
  return find(name, repeated);
}

std::optional<std::string> RecordReader::string(std::string_view name) const {
  const JsonValue* v = value(name);
  if (!v || v->type != JsonValue::Type::String) return std::nullopt;
  return v->string;
}

// The fallback stands in for an absent field alone; a repeated field or one of another type, null
// included, is still an error. This is why it calls find() and not value(), which merges absent
// and repeated.
std::optional<std::string> RecordReader::string_or(std::string_view name, std::string_view fallback) const {
  bool repeated = false;
  const JsonValue* v = find(name, repeated);
  if (repeated) return std::nullopt;
  if (!v) return std::string(fallback);
  if (v->type != JsonValue::Type::String) return std::nullopt;
  return v->string;
}

std::optional<bool> RecordReader::boolean(std::string_view name) const {
  const JsonValue* v = value(name);
  if (!v || v->type != JsonValue::Type::Bool) return std::nullopt;
  return v->boolean;
}

std::optional<int64_t> RecordReader::int64(std::string_view name) const {
  const JsonValue* v = value(name);
  if (!v) return std::nullopt;
  if (v->type == JsonValue::Type::Int) return v->sint;
  // Unsigned numbers are accepted up to 9223372036854775807; one more would turn negative in the
  // cast, so it is refused.
  if (v->type == JsonValue::Type::Uint && v->uint <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return static_cast<int64_t>(v->uint);
  }
  return std::nullopt;
}

// Takes values the reader tagged Uint and refuses those tagged Int, whatever their sign.
std::optional<uint64_t> RecordReader::uint64(std::string_view name) const {
  const JsonValue* v = value(name);
  if (!v || v->type != JsonValue::Type::Uint) return std::nullopt;
  return v->uint;
}

// One element that is not a string fails the whole array, so callers get no partial list. An empty
// array is a valid, empty result.
std::optional<std::vector<std::string>> read_string_array(const JsonValue& value) {
  if (value.type != JsonValue::Type::Array) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(value.items.size());
  for (const auto& item : value.items) {
    if (item.type != JsonValue::Type::String) return std::nullopt;
    out.push_back(item.string);
  }
  return out;
}

}  // namespace mavo::core
