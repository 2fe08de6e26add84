// Usernames, profiles, user search, blocks, privacy, contacts and presence. A request
// that acts for an account carries that account's signature over the route's label,
// fields and time; each signature is good once.
#include <utility>

#include <boost/beast/http/field.hpp>
#include <algorithm>
#include <charconv>
#include <limits>
#include <map>
#include <memory>

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "mavo/wire/relay_auth.h"
#include "mavo/wire/services_auth.h"
#include "mavo/wire/username_rules.h"
#include "mavo/crypto/ed25519.h"
#include "mavo/relay/identity.h"
#include "mavo/relay/services.h"
#include "service_checks.h"

namespace mavo::relay {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using nlohmann::json;

namespace {

// Seen online for this long after a beat; typing for this long after a beat that named a target.
constexpr int64_t kOnlineMs = 60'000;
// Shorter than the online window, so typing lapses first: a beat 10,000 ms old still shows its
// account online but no longer typing.
constexpr int64_t kTypingMs = 6'000;
// A search names three characters at least, and one client searches so often a minute:
// the directory is not to be listed by walking it.
constexpr size_t kMinSearchCharacters = 3;
constexpr size_t kSearchesPerMinute = 30;
constexpr int64_t kMinuteMs = 60'000;
// Watches one key may ask for in a minute.
constexpr size_t kWatchesPerMinute = 30;

HttpReply text_reply(http::status status, std::string_view text) { return service_text(status, text); }
HttpReply json_reply(const json& v) { return service_json(v); }
HttpReply bad_request() { return text_reply(http::status::bad_request, "bad request\n"); }
// The checker answers with a plain bool, so a missing signature, a stale one and one already used
// all get this same reply.
HttpReply unauthorised() { return text_reply(http::status::unauthorized, "bad or missing signature\n"); }
HttpReply failed() { return text_reply(http::status::internal_server_error, "storage failed\n"); }
// Where a route gives this reply it does so before the signature check, so the signature sent with
// the request is not filed as used.
HttpReply gone() { return text_reply(http::status::gone, "account deleted\n"); }
std::string_view body_text(const HttpRequest& req) { return service_body(req); }
std::optional<std::string> query_value(std::string_view query, std::string_view name) {
  return service_query(query, name);
}
using Checker = ServiceChecker;

// The newest beat of one account; a later one replaces it whole. `typing_to` is a canonical
// account key or empty, never the spelling the client sent, because `presence_of` compares it with
// the observer's key.
struct Beat {
  int64_t at = 0;
  std::string typing_to;
};

// Presence lives in memory, a beat for the online window only; what is kept beyond it is
// the last-seen time of accounts in the directory, in the book.
struct Services {
  // Book and clock are held by reference, here and in `check`, so both must outlive the handlers
  // that share this object.
  Services(ServiceBook& b, const base::Clock& c) : book(b), clock(c), check(b, c) {}

  ServiceBook& book;
  const base::Clock& clock;
  Checker check;
  // Keyed by `account_key`, so the spellings of one account share one beat. An entry may be older
  // than the online window until a sweep takes it, so its presence here does not by itself mean
  // online.
  std::map<std::string, Beat, std::less<>> beats;
  int64_t swept_at = 0;
  // By the client's address: a search is unsigned.
  RateLimit searches{kSearchesPerMinute, kMinuteMs};
  // By the observer's key.
  RateLimit watches{kWatchesPerMinute, kMinuteMs};

  // Whether `observer` may see what `audience` guards of `peer`, given whether the peer
  // blocked the observer and counts it among its contacts. Both given as keys (`account_key`).
  static bool shown_to(std::string_view peer, std::string_view observer, uint8_t audience, bool blocked,
                       bool contact) {
    // An account sees its own data whatever its settings. The test for an empty observer keeps an
    // anonymous reader from matching an empty peer.
    if (!observer.empty() && peer == observer) return true;
    // A block also hides what is open to everyone, but only from an observer that is named; an
    // anonymous reader cannot be matched to a block.
    if (audience == kEveryone) return observer.empty() || !blocked;
    if (observer.empty() || blocked) return false;
    // A value that is neither of the two named audiences hides the data from everybody but the
    // account itself. `put_privacy` stores numbers up to 255 unexamined, so an unknown one ends
    // here as hidden.
    return audience == kContacts && contact;
  }
  // The form for a single peer, with up to two reads of the book. Contacts are read only when the
  // audience depends on them; `presence_of` gathers the same facts for many peers at once and
  // calls `shown_to` directly.
  bool sees(std::string_view peer, std::string_view observer, uint8_t audience) {
    const bool blocked = !observer.empty() && book.is_blocked(peer, observer);
    const bool contact = audience == kContacts && !observer.empty() && book.has_contact(peer, observer);
    return shown_to(peer, observer, audience, blocked, contact);
  }

  // Beats older than the online window leave memory, at most one window late; a sweep
  // runs once a window.
  void sweep(int64_t now) {
    // With sweeps at 0, 60,000 and 120,000, a beat made at 1,000 is 59,000 old at the second and
    // stays, then 119,000 old at the third and leaves.
    if (now - swept_at < kOnlineMs) return;
    swept_at = now;
    std::vector<std::pair<std::string, int64_t>> left;
    for (auto it = beats.begin(); it != beats.end();) {
      if (now - it->second.at < kOnlineMs) {
        ++it;
        continue;
      }
      // Copied out before the erase, which destroys the key and the beat.
      left.emplace_back(it->first, it->second.at);
      it = beats.erase(it);
    }
    // One write for the whole sweep. The book keeps the times of accounts in its directory and
    // passes over the others.
    book.keep_last_seen(left);
  }

  // The presence of each of `peers` (keys) as `observer` (a key, or empty) may see it,
  // under the names given. The book is read a few times for all of them together, never
  // once a peer.
  json presence_of(const std::vector<std::string>& peers, std::string_view observer) {
    const int64_t now = clock.now_ms();
    // Must come before the peers are split below: a sweep moves old beats from memory to the book,
    // and a peer sorted before that move would be found in neither.
    sweep(now);
    std::vector<std::string> beating, gone;
    // Only peers without a beat in memory need their time read from the book.
    for (const auto& p : peers) (beats.contains(p) ? beating : gone).push_back(p);
    const auto kept = book.last_seen(gone);
    // Peers with a stored time join those with a beat, since both need the privacy facts. A peer
    // with neither has nothing to show, so nothing more is read for it.
    for (const auto& [p, at] : kept) beating.push_back(p);
    const auto facts = beating.empty() ? ServiceBook::PresenceFacts{} : book.presence_facts(beating, observer);
    json out = json::object();
    for (const auto& p : peers) {
      auto it = beats.find(p);
      auto stored = kept.find(p);
      // A beat in memory is newer than the stored time and wins over it. Zero stands for never
      // seen and leaves the three answers at their defaults.
      const int64_t at = it != beats.end() ? it->second.at : stored != kept.end() ? stored->second : 0;
      bool online = false, typing = false;
      int64_t last_seen = 0;
      // A deleted account's last beats may be in memory still: they show nothing.
      if (at != 0 && !book.account_deleted(p)) {
        const bool blocked = facts.blocked_observer.contains(p);
        auto audience = facts.last_seen_audience.find(p);
        // No privacy row means the account never set one, which counts as open to everyone, as in
        // `ServiceBook::privacy`.
        const uint8_t who = audience == facts.last_seen_audience.end() ? uint8_t{kEveryone} : audience->second;
        const bool visible = shown_to(p, observer, who, blocked, facts.have_observer.contains(p));
        // The age is tested again because a beat can outstay the window until the next sweep. A
        // time from the book never makes a peer online.
        const bool fresh = it != beats.end() && now - at < kOnlineMs;
        online = visible && fresh;
        last_seen = visible ? at : 0;
        // Typing does not pass through `visible`: a peer that hides its last-seen time still shows
        // typing to the account it types to, unless it blocked that account. A beat 5,999 ms old
        // still shows it, one 6,000 ms old does not.
        typing = fresh && !observer.empty() && it->second.typing_to == observer && now - at < kTypingMs && !blocked;
      }
      out[p] = json{{"online", online}, {"lastSeen", last_seen}, {"typing", typing}};
    }
    return out;
  }

  json presence(std::string_view peer_id, std::string_view observer_id) {
    const std::string peer = account_key(peer_id);
    // `presence_of` files its answer under the name it was given, so the same canonical key reads
    // it back whichever spelling the caller used. An empty observer stays empty and is treated as
    // anonymous.
    return presence_of({peer}, observer_id.empty() ? std::string() : account_key(observer_id))[peer];
  }
};

using Handler = std::function<HttpReply(Services&, RouteCall&)>;

// Wraps a plain function as the coroutine the router expects. Each route holds a share of the one
// `Services`, which keeps it alive as long as a route is left. The handler runs to its end without
// suspending, so references into `call` hold throughout.
void add(Router& router, const std::shared_ptr<Services>& s, http::verb verb, std::string_view pattern,
         Handler h) {
  router.add(verb, pattern, [s, h = std::move(h)](RelayService&, RouteCall& call) -> asio::awaitable<HttpReply> {
    co_return h(*s, call);
  });
}

// A member that is absent and one of another type both give nothing; an empty string is a value
// and is returned.
std::optional<std::string> member_string(const json& doc, const char* name) {
  auto it = doc.find(name);
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

HttpReply claim_username(Services& s, RouteCall& call) {
  const std::string& name = call.params[0];
  // With exceptions turned off, a body that does not parse gives a discarded value, which is not
  // an object and so fails the next test.
  auto doc = json::parse(body_text(call.request), nullptr, false);
  if (!doc.is_object()) return bad_request();
  auto id = member_string(doc, "mavo_id");
  if (!id) return bad_request();
  if (s.book.account_deleted(*id)) return gone();
  if (!s.check.signed_by(call.request, *id, wire::kUsernameClaimLabel, {name, *id}, wire::kHeaderClaimTs,
                         wire::kHeaderClaimSig)) {
    return unauthorised();
  }
  // The signature is filed by now, so a claim refused from here on needs a new one for its next
  // try.
  if (!wire::valid_username(name)) return bad_request();
  if (reserved_username(name)) return text_reply(http::status::conflict, "reserved\n");
  switch (s.book.claim_username(name, *id)) {
    case ServiceBook::Claim::Granted: return text_reply(http::status::ok, "");
    case ServiceBook::Claim::Taken: return text_reply(http::status::conflict, "taken\n");
    case ServiceBook::Claim::Failed: break;
  }
  return failed();
}

// Answers with the id in the spelling used when the name was claimed, not with the canonical key.
HttpReply resolve_username(Services& s, RouteCall& call) {
  auto owner = s.book.username_owner(call.params[0]);
  if (!owner) return text_reply(http::status::not_found, "not found\n");
  return json_reply({{"mavo_id", *owner}});
}

HttpReply put_profile(Services& s, RouteCall& call) {
  const std::string& id = call.params[0];
  auto doc = json::parse(body_text(call.request), nullptr, false);
  if (!doc.is_object()) return bad_request();
  ProfileRecord p;
  auto display = member_string(doc, "display"), avatar = member_string(doc, "avatar"),
       emoji = member_string(doc, "emoji_status");
  if (!display || !avatar || !emoji) return bad_request();
  if (s.book.account_deleted(id)) return gone();
  if (!s.check.signed_by(call.request, id, wire::kProfileWriteLabel, {id, *display, *avatar, ""},
                         wire::kHeaderProfileTs, wire::kHeaderProfileSig)) {
    return unauthorised();
  }
  // The limits count bytes, not characters.
  if (display->size() > kMaxDisplayBytes || avatar->size() > kMaxAvatarBytes || emoji->size() > kMaxEmojiStatusBytes) {
    return text_reply(http::status::payload_too_large, "too large\n");
  }
  p.display = *display;
  p.avatar = *avatar;
  p.emoji_status = *emoji;
  // The request cannot set the kind, and `put_profile` in the book rewrites every column, so the
  // stored kind is carried over here. Without this an edit would reset it to the record's default.
  if (auto old = s.book.profile(id)) p.kind = old->kind;
  return s.book.put_profile(id, p) ? text_reply(http::status::ok, "") : failed();
}

HttpReply get_profile(Services& s, RouteCall& call) {
  const std::string& id = call.params[0];
  std::string observer = query_value(call.query, "observer").value_or("");
  // An observer is taken at its word only when it signs; otherwise it sees what anybody sees.
  if (!observer.empty()) {
    // Naming an observer without signing lowers the request to an anonymous one, while a signature
    // that does not hold is refused outright.
    if (!s.check.has_signature(call.request)) {
      observer.clear();
    } else if (!s.check.service_signed(call.request, observer, wire::kObserverLabel, {observer, id})) {
      return unauthorised();
    }
  }
  auto p = s.book.profile(id);
  std::string username = s.book.username_of(id);
  // A username alone is enough for an answer, with the profile members at their defaults; only an
  // id with neither is not found.
  if (!p && username.empty()) return text_reply(http::status::not_found, "not found\n");
  ProfileRecord shown = p.value_or(ProfileRecord{});
  const std::string viewer = observer.empty() ? std::string() : account_key(observer);
  // `second` is the photo setting, `first` the last-seen one. A hidden avatar is sent as an empty
  // string, which looks the same as having none.
  if (!s.sees(account_key(id), viewer, s.book.privacy(account_key(id)).second)) shown.avatar.clear();
  return json_reply({{"username", username},
                     {"display", shown.display},
                     {"avatar", shown.avatar},
                     {"kind", shown.kind},
                     {"emoji_status", shown.emoji_status}});
}

// Characters, not bytes: a UTF-8 continuation byte starts none.
size_t characters(std::string_view text) {
  // For example "héé" is five bytes, two of them continuation bytes, and counts as three.
  return static_cast<size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Without a hangup watcher the address is empty, so such requests share one search allowance.
std::string client_of(const RouteCall& call) { return call.hangup ? call.hangup->peer() : std::string(); }

HttpReply search_users(Services& s, RouteCall& call) {
  auto q = query_value(call.query, "q");
  auto kind = query_value(call.query, "kind").value_or("");
  json out = json::array();
  // A query that is absent, too long or too short gets an empty list rather than an error, and
  // returns before `take`, so it costs none of the client's allowance.
  if (!q || q->size() > kMaxIdBytes) return json_reply(out);
  const std::string text = wire::lower_username(*q);
  if (characters(text) < kMinSearchCharacters) return json_reply(out);
  if (!s.searches.take(client_of(call), s.clock.now_ms())) {
    return text_reply(http::status::too_many_requests, "too many searches\n");
  }
  for (auto& hit : s.book.search(text, kind)) {
    out.push_back({{"mavo_id", hit.mavo_id}, {"username", hit.username}, {"display", hit.display},
                   {"kind", hit.kind}});
  }
  return json_reply(out);
}

// The word "add" or "remove" is among the signed fields, so a signature for one cannot serve for
// the other. `list_blocks` uses the same label with "list" and an empty id.
HttpReply change_block(Services& s, RouteCall& call, bool add_it) {
  const std::string& owner = call.params[0];
  const std::string& id = call.params[1];
  if (!s.check.service_signed(call.request, owner, wire::kBlocksLabel, {owner, add_it ? "add" : "remove", id})) {
    return unauthorised();
  }
  if (id.empty() || id.size() > kMaxIdBytes) return bad_request();
  // Lifting a block that does not exist also succeeds, since the delete then simply matches no
  // row.
  if (!add_it) return s.book.unblock(account_key(owner), id) ? text_reply(http::status::ok, "") : failed();
  switch (s.book.block(account_key(owner), id)) {
    case ServiceBook::Put::Stored: return text_reply(http::status::ok, "");
    case ServiceBook::Put::Full: return text_reply(http::status::payload_too_large, "too many blocks\n");
    case ServiceBook::Put::Failed: break;
  }
  return failed();
}

HttpReply list_blocks(Services& s, RouteCall& call) {
  const std::string& owner = call.params[0];
  if (!s.check.service_signed(call.request, owner, wire::kBlocksLabel, {owner, "list", ""})) return unauthorised();
  return json_reply(s.book.blocks(account_key(owner)));
}

HttpReply put_privacy(Services& s, RouteCall& call) {
  const std::string& id = call.params[0];
  const std::string_view body = body_text(call.request);
  // The signature covers the body as it arrived, so it is checked on those bytes before parsing;
  // JSON written out again could differ in spacing or order.
  if (!s.check.service_signed(call.request, id, wire::kPrivacyLabel, {id, body})) return unauthorised();
  auto doc = json::parse(body, nullptr, false);
  if (!doc.is_object()) return bad_request();
  auto last_seen = doc.find("lastSeen"), photo = doc.find("photo");
  // Both members are required, and negative or fractional numbers are refused. The range is tested
  // before the casts below, which would turn 256 into 0.
  if (last_seen == doc.end() || photo == doc.end() || !last_seen->is_number_unsigned() ||
      !photo->is_number_unsigned() || last_seen->get<uint64_t>() > 255 || photo->get<uint64_t>() > 255) {
    return bad_request();
  }
  return s.book.set_privacy(account_key(id), static_cast<uint8_t>(last_seen->get<uint64_t>()),
                            static_cast<uint8_t>(photo->get<uint64_t>()))
             ? text_reply(http::status::ok, "")
             : failed();
}

// The list sent replaces the stored one as a whole, so an empty array clears it.
HttpReply put_contacts(Services& s, RouteCall& call) {
  const std::string& id = call.params[0];
  const std::string_view body = body_text(call.request);
  if (!s.check.service_signed(call.request, id, wire::kContactsLabel, {id, body})) return unauthorised();
  auto doc = json::parse(body, nullptr, false);
  if (!doc.is_array()) return bad_request();
  // Counts entries as sent, before two spellings of one account fall together in the book.
  if (doc.size() > kMaxContactsPerAccount) return text_reply(http::status::payload_too_large, "too many contacts\n");
  std::vector<std::string> ids;
  for (const auto& e : doc) {
    if (!e.is_string() || e.get_ref<const std::string&>().size() > kMaxIdBytes) return bad_request();
    ids.push_back(e.get<std::string>());
  }
  return s.book.set_contacts(account_key(id), ids) ? text_reply(http::status::ok, "") : failed();
}

HttpReply beat(Services& s, RouteCall& call) {
  const std::string& id = call.params[0];
  auto doc = json::parse(body_text(call.request), nullptr, false);
  if (!doc.is_object()) return bad_request();
  auto to = doc.find("typingTo");
  if (to == doc.end() || !(to->is_null() || to->is_string())) return bad_request();
  // A null target and an empty string are the same here, and the signature is taken over the empty
  // string in both cases.
  std::string target = to->is_string() ? to->get<std::string>() : std::string();
  if (s.book.account_deleted(id)) return gone();
  if (!s.check.service_signed(call.request, id, wire::kPresenceBeatLabel, {id, target})) return unauthorised();
  // Typing is shown to an account only: a target that names none is kept nowhere.
  std::string typing_to;
  if (!target.empty()) {
    auto key = canonical_account(target);
    if (!key) return text_reply(http::status::bad_request, "typing target is not an account id\n");
    typing_to = std::move(*key);
  }
  const int64_t now = s.clock.now_ms();
  s.sweep(now);
  // Replaces the earlier beat with its target, so a beat without one ends the typing mark at once.
  s.beats[account_key(id)] = Beat{now, std::move(typing_to)};
  return text_reply(http::status::ok, "");
}

HttpReply read_presence(Services& s, RouteCall& call) {
  const std::string& peer = call.params[0];
  std::string observer = query_value(call.query, "observer").value_or("");
  // Unlike `get_profile`, this has no anonymous form: the signature is checked whatever the
  // observer says.
  if (!s.check.service_signed(call.request, observer, wire::kObserverLabel, {observer, peer})) return unauthorised();
  return json_reply(s.presence(peer, observer));
}

HttpReply watch_presence(Services& s, RouteCall& call) {
  const std::string_view body = body_text(call.request);
  auto doc = json::parse(body, nullptr, false);
  if (!doc.is_object()) return bad_request();
  auto observer = member_string(doc, "observer");
  auto watch = doc.find("watch");
  if (!observer || watch == doc.end() || !watch->is_array()) return bad_request();
  if (!s.check.service_signed(call.request, *observer, wire::kObserverLabel, {*observer, body})) {
    return unauthorised();
  }
  // Counted after the signature check and by canonical key, so nobody else can use up an account's
  // allowance and another spelling gives no second one.
  if (!s.watches.take(account_key(*observer), s.clock.now_ms())) {
    return text_reply(http::status::too_many_requests, "too many watches\n");
  }
  if (watch->size() > kMaxWatchedAccounts) return text_reply(http::status::bad_request, "too many accounts watched\n");
  // Each account once, in either spelling; it is answered under the name it was asked by.
  std::vector<std::pair<std::string, std::string>> asked;  // (canonical, as asked)
  asked.reserve(watch->size());
  for (const auto& w : *watch) {
    auto key = w.is_string() ? canonical_account(w.get_ref<const std::string&>()) : std::nullopt;
    if (!key) return text_reply(http::status::bad_request, "not an account id\n");
    asked.emplace_back(std::move(*key), w.get<std::string>());
  }
  // `unique` drops only neighbours, so equal keys must be sorted together first. The pair sorts by
  // spelling next, so of two spellings the one lower in byte order stays, and the answer carries
  // that name alone.
  std::sort(asked.begin(), asked.end());
  asked.erase(std::unique(asked.begin(), asked.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
              asked.end());
  std::vector<std::string> peers;
  peers.reserve(asked.size());
  for (const auto& a : asked) peers.push_back(a.first);
  json found = s.presence_of(peers, account_key(*observer));
  json out = json::object();
  // `presence_of` writes an entry for every peer it is given, so each key is there to be moved
  // out.
  for (auto& [key, name] : asked) out[name] = std::move(found[key]);
  return json_reply(out);
}

}  // namespace

// One `Services` serves the routes added here, so they share the beats and the rate limits. Book
// and clock are kept by reference and must outlive the router's handlers.
void add_service_routes(Router& router, ServiceBook& book, const base::Clock& clock) {
  auto s = std::make_shared<Services>(book, clock);
  add(router, s, http::verb::put, "/v1/usernames/{}", claim_username);
  add(router, s, http::verb::get, "/v1/usernames/{}", resolve_username);
  add(router, s, http::verb::put, "/v1/profiles/{}", put_profile);
  add(router, s, http::verb::get, "/v1/profiles/{}", get_profile);
  add(router, s, http::verb::get, "/v1/users", search_users);
  add(router, s, http::verb::put, "/v1/blocks/{}/{}", [](Services& sv, RouteCall& c) { return change_block(sv, c, true); });
  add(router, s, http::verb::delete_, "/v1/blocks/{}/{}",
      [](Services& sv, RouteCall& c) { return change_block(sv, c, false); });
  add(router, s, http::verb::get, "/v1/blocks/{}", list_blocks);
  add(router, s, http::verb::put, "/v1/privacy/{}", put_privacy);
  add(router, s, http::verb::put, "/v1/contacts/{}", put_contacts);
  add(router, s, http::verb::post, "/v1/presence/{}", beat);
  add(router, s, http::verb::get, "/v1/presence/{}", read_presence);
  add(router, s, http::verb::post, "/v1/presence-watch", watch_presence);
  add_bot_routes(router, book, clock);
  add_report_routes(router, book, clock);
  add_group_routes(router, book, clock);
}

}  // namespace mavo::relay
