#pragma once
// What the service route families share: replies, request pieces, the check that an
// account signed a request (each signature good once), the names nobody may claim.
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "mavo/relay/services.h"
#include "mavo/relay/string_hash.h"

namespace mavo::relay {

HttpReply service_text(boost::beast::http::status status, std::string_view text);
HttpReply service_json(const nlohmann::json& v);
std::optional<std::string_view> service_header(const HttpHead& req, std::string_view name);
std::string_view service_body(const HttpRequest& req);
// The form-decoded value of `name` in the query; nothing when absent or badly encoded.
std::optional<std::string> service_query(std::string_view query, std::string_view name);

// Whether a username would pass for the system's own voice ("admin", "support", ...):
// one of those words, or one with digits for letters and underscores strewn in, or any
// name that begins with the product's own.
bool reserved_username(std::string_view name);

// At most `most` uses per key in each window of `window_ms`. A key whose window ended is
// forgotten at the next sweep, so keys seen once cost nothing for long.
class RateLimit {
 public:
  RateLimit(size_t most, int64_t window_ms) : most_(most), window_ms_(window_ms) {}
  // Counts a use; false when the key has used up its window.
  bool take(std::string_view key, int64_t now);

 private:
  struct Window {
    int64_t start = 0;
    size_t used = 0;
  };
  size_t most_;
  int64_t window_ms_;
  int64_t swept_at_ = 0;
  std::unordered_map<std::string, Window, StringHash, std::equal_to<>> windows_;
};

// A signature as a request's head carries it: the time it names and its Base64 text.
struct HeadSignature {
  uint64_t ts = 0;
  std::string sig_b64;
};

class ServiceChecker {
 public:
  ServiceChecker(ServiceBook& book, const base::Clock& clock) : book_(book), clock_(clock) {}
  // A fresh signature by the key `id` names, over `label`, `fields` and the time of the
  // headers; filed so that it works once.
  bool signed_by(const HttpRequest& req, std::string_view id, std::string_view label,
                 std::initializer_list<std::string_view> fields, std::string_view ts_header,
                 std::string_view sig_header) const;
  bool service_signed(const HttpRequest& req, std::string_view id, std::string_view label,
                      std::initializer_list<std::string_view> fields) const;
  bool has_signature(const HttpRequest& req) const;
  // The same for a signature and time carried in the body, over bytes the caller built.
  bool signed_bytes(std::string_view id, uint64_t ts, std::string_view sig_b64, base::BytesView message) const;

  // The two halves of `service_signed` for a request whose signed fields are known only
  // once its body is in. First, from the head alone: a signature in the right form, fresh,
  // never used, by a key that may still sign.
  std::optional<HeadSignature> fresh_signature(const HttpHead& req, std::string_view id) const;
  bool used(const HeadSignature& s) const;
  // Then whether it signs `label` and `fields` at its time, filed so that it works once.
  // Its time is not looked at again: a large body takes a while.
  bool signs(const HeadSignature& s, std::string_view id, std::string_view label,
             std::initializer_list<std::string_view> fields) const;
 private:
  bool may_sign(std::string_view id, uint64_t ts, std::string_view sig_b64) const;
  bool verify_and_file(std::string_view id, uint64_t ts, std::string_view sig_b64, base::BytesView message) const;
  ServiceBook& book_;
  const base::Clock& clock_;
};

}  // namespace mavo::relay
