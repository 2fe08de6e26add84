/*
 * Holds the checks that HTTP services share: reserved names, header and query reading, rate limits
 * and signed requests. A signature is first judged by its account, time and length, then verified
 * against the message and filed so that it works once. This can happen in one call, or in two when
 * only the request head is at hand: `fresh_signature` looks without filing, and `signs` must
 * follow once the signed fields are known.
 */
#include "service_checks.h"

#include <boost/beast/http/field.hpp>
#include <algorithm>
#include <charconv>
#include <limits>

#include "base/encoding.h"
#include "mavo/wire/relay_auth.h"
#include "mavo/wire/services_auth.h"
#include "mavo/crypto/ed25519.h"

namespace mavo::relay {

namespace http = boost::beast::http;
using nlohmann::json;

namespace {

// A signing clock a little ahead is forgiven; a signature dated minutes ahead would be
// good for that much longer than one made now.
constexpr int64_t kAheadSkewMs = 30'000;

// Compared as `fold` leaves them.
constexpr std::string_view kReservedNames[] = {
    "admin",  "administrator", "support", "security", "moderator", "moderators", "moderation", "official",
    "staff",  "system",        "helpdesk", "abuse",   "safety",    "verified",   "verification", "root",
};
// Compared with folded names without being folded itself, which works because `fold` changes none
// of its letters. A prefix with an "l" in it would never match.
constexpr std::string_view kProductPrefix = "mavo";

// Underscores go, and digits that stand in for letters become those letters ("l" and
// "i" read as one): "_Adm1n_" and "admin" read alike.
std::string fold(std::string_view name) {
  std::string out;
  for (char c : name) {
    switch (c) {
      // This `continue` belongs to the loop, so the underscore is skipped and not appended.
      case '_': continue;
      case '0': c = 'o'; break;
      case '1': case 'l': c = 'i'; break;
      case '3': c = 'e'; break;
      case '4': c = 'a'; break;
      case '5': c = 's'; break;
      case '7': c = 't'; break;
      case '8': c = 'b'; break;
      default: break;
    }
    out.push_back(c);
  }
  return out;
}

}  // namespace

bool reserved_username(std::string_view name) {
  // "mav0_team" folds to "mavoteam" and is caught by the prefix. The reserved names are folded as
  // well, because "official" becomes "officiai" and would not match otherwise.
  const std::string folded = fold(name);
  if (folded.starts_with(kProductPrefix)) return true;
  return std::any_of(std::begin(kReservedNames), std::end(kReservedNames),
                     [&](std::string_view r) { return fold(r) == folded; });
}


HttpReply service_text(http::status status, std::string_view text) {
  return HttpReply{status, base::to_bytes(text), {}};
}
// Text that is not UTF-8 (kept before the routes refused it) goes out with U+FFFD in its
// place: a strict dump would throw, and the request would get no answer at all.
HttpReply service_json(const json& v) {
  return HttpReply{http::status::ok, base::to_bytes(v.dump(-1, ' ', false, json::error_handler_t::replace)), {},
                   {{"content-type", "application/json"}}};
}

// The view points into the request and is good only as long as the request is. A header that is
// present but empty gives an empty view, not a missing one.
std::optional<std::string_view> service_header(const HttpHead& req, std::string_view name) {
  auto it = req.find(boost::beast::string_view(name.data(), name.size()));
  if (it == req.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

// A view into the request's body, not a copy, so it must not outlive the request.
std::string_view service_body(const HttpRequest& req) {
  return {reinterpret_cast<const char*>(req.body().data()), req.body().size()};
}


// The form-decoded value of `name` in the query; nothing when absent or badly encoded.
std::optional<std::string> service_query(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    auto cut = query.find('&');
    std::string_view pair = query.substr(0, cut);
    query = cut == std::string_view::npos ? std::string_view{} : query.substr(cut + 1);
    auto eq = pair.find('=');
    // The name is compared as it stands in the query, undecoded, and the first match decides. A
    // pair without "=" is all name and has an empty value.
    if (pair.substr(0, eq) != name) continue;
    std::string raw(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    // Done before percent decoding, so that "a+b" gives a space while "a%2Bb" keeps its plus sign.
    std::replace(raw.begin(), raw.end(), '+', ' ');
    return percent_decode(raw);
  }
  return std::nullopt;
}


// Counts calls per key in fixed windows, each starting with the key's first call. With a limit of
// 3, the fourth call within a window is refused; refused calls are not counted and do not lengthen
// the window.
bool RateLimit::take(std::string_view key, int64_t now) {
  // Ended windows are swept at most once per window length, which keeps the map from growing with
  // every key ever seen without scanning it on each call.
  if (now - swept_at_ >= window_ms_) {
    swept_at_ = now;
    std::erase_if(windows_, [&](const auto& entry) { return now - entry.second.start >= window_ms_; });
  }
  auto it = windows_.find(key);
  if (it == windows_.end()) {
    it = windows_.emplace(std::string(key), Window{now, 0}).first;
  } else if (now - it->second.start >= window_ms_) {
    it->second = Window{now, 0};
  }
  if (it->second.used >= most_) return false;
  ++it->second.used;
  return true;
}

namespace {

std::optional<HeadSignature> read_signature(const HttpHead& req, std::string_view ts_header,
                                            std::string_view sig_header) {
  auto ts_text = service_header(req, ts_header);
  auto sig_text = service_header(req, sig_header);
  if (!ts_text || !sig_text || ts_text->empty()) return std::nullopt;
  uint64_t ts = 0;
  auto [end, ec] = std::from_chars(ts_text->data(), ts_text->data() + ts_text->size(), ts);
  // The whole header must be a number: "123x" parses but stops early, and is refused with the
  // overflowing ones.
  if (ec != std::errc{} || end != ts_text->data() + ts_text->size()) return std::nullopt;
  return HeadSignature{ts, std::string(*sig_text)};
}

}  // namespace

// Checks and files in one step, so a second call with the same request fails: the signature has
// been used by the first.
bool ServiceChecker::signed_by(const HttpRequest& req, std::string_view id, std::string_view label,
                               std::initializer_list<std::string_view> fields, std::string_view ts_header,
                               std::string_view sig_header) const {
  auto s = read_signature(req, ts_header, sig_header);
  return s && signed_bytes(id, s->ts, s->sig_b64, wire::signed_message(label, fields, s->ts));
}

bool ServiceChecker::service_signed(const HttpRequest& req, std::string_view id, std::string_view label,
                                    std::initializer_list<std::string_view> fields) const {
  return signed_by(req, id, label, fields, wire::kHeaderServiceTs, wire::kHeaderServiceSig);
}

// Tells only that the header is there, not that it holds a valid signature.
bool ServiceChecker::has_signature(const HttpRequest& req) const {
  return service_header(req, wire::kHeaderServiceSig).has_value();
}

// A key that names an account still there, a time within the window, 64 bytes of signature.
bool ServiceChecker::may_sign(std::string_view id, uint64_t ts, std::string_view sig_b64) const {
  auto key = wire::identity_public_key(id);
  // A deleted account's key signs for nothing more.
  if (!key || book_.account_deleted(id) || ts > static_cast<uint64_t>(std::numeric_limits<int64_t>::max() - wire::kSignatureSkewMs)) return false;
  // Positive for the past, negative for the future: a signature dated 20,000 ms ahead passes, one
  // dated 40,000 ms ahead does not. The limit on `ts` above keeps this cast, and the later
  // addition of the skew, from overflowing.
  const int64_t delta = clock_.now_ms() - static_cast<int64_t>(ts);
  if (delta > wire::kSignatureSkewMs || delta < -kAheadSkewMs) return false;
  auto sig = base::base64_decode(sig_b64);
  return sig && sig->size() == 64;
}

// Does not look at the time, so `may_sign` must have passed before. The account is asked about
// again, since it may have been deleted between the two steps.
bool ServiceChecker::verify_and_file(std::string_view id, uint64_t ts, std::string_view sig_b64,
                                     base::BytesView message) const {
  auto key = wire::identity_public_key(id);
  auto sig = base::base64_decode(sig_b64);
  if (!key || !sig || book_.account_deleted(id) || !crypto::verify_ed25519(*key, message, *sig).has_value()) return false;
  // Filed only after the signature has verified, so a forged request cannot fill the book or use
  // up a signature. It is kept until the time window closes, when `may_sign` refuses it by age.
  return book_.first_use(sig_b64, static_cast<int64_t>(ts) + wire::kSignatureSkewMs, clock_.now_ms());
}

bool ServiceChecker::signed_bytes(std::string_view id, uint64_t ts, std::string_view sig_b64,
                                  base::BytesView message) const {
  return may_sign(id, ts, sig_b64) && verify_and_file(id, ts, sig_b64, message);
}

// Lets a request be turned away on its headers alone. Nothing is verified or filed yet, so a
// result here proves no identity until `signs` has returned true.
std::optional<HeadSignature> ServiceChecker::fresh_signature(const HttpHead& req, std::string_view id) const {
  auto s = read_signature(req, wire::kHeaderServiceTs, wire::kHeaderServiceSig);
  if (!s || !may_sign(id, s->ts, s->sig_b64) || used(*s)) return std::nullopt;
  return s;
}

bool ServiceChecker::used(const HeadSignature& s) const { return book_.used(s.sig_b64, clock_.now_ms()); }

// The second half of `fresh_signature`. Of two requests that both passed the first half with one
// signature, filing decides which is accepted.
bool ServiceChecker::signs(const HeadSignature& s, std::string_view id, std::string_view label,
                           std::initializer_list<std::string_view> fields) const {
  return verify_and_file(id, s.ts, s.sig_b64, wire::signed_message(label, fields, s.ts));
}

}  // namespace mavo::relay
