// The one place where a chat event changes the store: the rules a receiver applies, then
// the writes of each kind, then the chat's message timer.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "mavo/core/engine/client.h"
#include "mavo/core/group/perms.h"
#include "store/columns.h"
#include "event/event_fields.h"

namespace mavo::core {

namespace {

using nlohmann::json;

// Compact JSON, keys in byte order (nlohmann's objects are sorted maps).
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// Mentions past the first 256 are dropped. The list "a", "b" becomes "a,b", and an empty list
// gives an empty text.
std::string join_mentions(const std::vector<std::string>& mentions) {
  std::string out;
  for (size_t i = 0; i < mentions.size() && i < 256; ++i) {
    if (i) out += ',';
    out += mentions[i];
  }
  return out;
}

// Reports unreadable JSON as a Decode error, so that a caller about to rewrite the column stops
// instead of replacing it.
CoreResult<json> parse_column(const std::string& text) {
  try {
    return json::parse(text);
  } catch (const json::exception& e) {
    return core_fail(CoreError::Decode, e.what());
  }
}

// Index of the kind in declaration order.
enum Kind : size_t {
  // These numbers are compared with event.kind.index(), so the order has to follow the variant's
  // alternatives exactly. A kind added to the variant in the middle needs its name at the same
  // place here, or the rules in take_event would be applied to the wrong kinds.
  kText = 0, kImage, kForward, kReply, kEdit, kDelete, kPin, kUnpin, kReact, kSetTimer,
  kSetGroupName, kSetGroupAvatar, kSetGroupDescr, kSetGroupUsername, kSetPerms, kSetBan,
  kLeave, kSetRole, kSetOwner, kFile, kPoll, kPollVote, kStory, kStoryView, kRead,
  kButtons, kCallback, kEditButtons,
};

// Checks the last name only, at index 27. It catches a kind inserted or removed before it, but not
// two kinds that have changed places.
static_assert(std::is_same_v<std::variant_alternative_t<kEditButtons, ChatEvent::Kind>, ChatEvent::EditButtons>);

// The kinds that put a new row in messages. The answer decides three things in take_event: whether
// the send permission applies, whether slow mode applies, and whether the chat's timer is set on
// the result. A new kind that stores a message belongs here too.
bool creates_message(size_t k) {
  return k == kText || k == kImage || k == kForward || k == kReply || k == kFile || k == kPoll || k == kButtons;
}

// What a group's permissions let a sender below admin do: post unless send is false, pin
// only when pin is true, change the name, description or picture only when info is true.
bool perms_allow(const Perms& p, size_t k) {
  if (k == kPin) return p.pin == true;
  if (k == kSetGroupName || k == kSetGroupAvatar || k == kSetGroupDescr) return p.info == true;
  if (creates_message(k)) return p.send != false;
  return true;
}

// What a quote shows of the quoted message.
constexpr size_t kQuotePreviewChars = 120;

struct Quoted {
  std::string sender, body;
};

// The columns are read by position and must match the SELECT in rebuild_quote. A NULL body becomes
// an empty text, while the sender has to be present.
CoreResult<Quoted> read_quoted(const SqlRow& row) {
  auto sender = row_get_string(row, 0);
  if (!sender) return std::unexpected(sender.error());
  auto body = row_get_opt_string(row, 1);
  if (!body) return std::unexpected(body.error());
  return Quoted{std::move(*sender), body->value_or("")};
}

// The first `n` code points of a valid UTF-8 text.
std::string first_chars(const std::string& text, size_t n) {
  // Each round steps over one lead byte and then over its continuation bytes, those of the form
  // 10xxxxxx, so a character is never cut in half. With n = 1, a text starting with a two-byte
  // letter gives both of its bytes. A text shorter than n comes back whole.
  size_t i = 0;
  for (size_t count = 0; i < text.size() && count < n; ++count) {
    ++i;
    while (i < text.size() && (static_cast<uint8_t>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return text.substr(0, i);
}

}  // namespace

// Replaces the sender's claim of who said what with the author and words of the message stored in
// this chat. False means that there is no such message or that it was deleted; the reply is then
// left with an empty quote. The test for a non-empty msg_id keeps an empty reply_to from matching
// rows that have no id.
CoreResult<bool> Client::rebuild_quote(std::string_view chat, ChatEvent::Reply& reply) {
  std::string c(chat);
  SqlValue p[] = {std::string_view(c), std::string_view(reply.reply_to)};
  auto row = store->connection().query_row<Quoted>(
      "SELECT sender, body FROM messages WHERE chat_id = ?1 AND msg_id = ?2 AND deleted = 0 AND msg_id <> ''", p,
      read_quoted);
  if (!row) return std::unexpected(row.error());
  if (!*row) {
    // Nothing here to vouch for the words: they are not shown as anybody's.
    reply.reply_from.clear();
    reply.reply_preview.clear();
    return false;
  }
  reply.reply_from = std::move((*row)->sender);
  reply.reply_preview = first_chars((*row)->body, kQuotePreviewChars);
  return true;
}

// Lenient where parse_column is strict: a column that is empty, unreadable or not an array reads
// as nobody banned, and one element that is not a string empties the whole list.
CoreResult<std::vector<std::string>> Client::banned_members(std::string_view chat_id) {
  auto text = store->chat_banned(chat_id);
  if (!text) return std::unexpected(text.error());
  std::vector<std::string> out;
  if (text->empty()) return out;
  auto j = json::parse(*text, nullptr, false);
  if (!j.is_array()) return out;
  for (const auto& e : j) {
    if (!e.is_string()) return std::vector<std::string>{};
    out.push_back(e.get<std::string>());
  }
  return out;
}

// Reads what set_comment_key stored. A missing key and one of the wrong length look the same to
// the caller: no value, and no error.
CoreResult<std::optional<std::array<uint8_t, 32>>> Client::comment_key(std::string_view chat_id) {
  auto v = store->kv_get("ckey:" + std::string(chat_id));
  if (!v) return std::unexpected(v.error());
  if (!*v || (*v)->size() != 32) return std::optional<std::array<uint8_t, 32>>();
  std::array<uint8_t, 32> k;
  std::copy((*v)->begin(), (*v)->end(), k.begin());
  return std::optional(k);
}

// The three deletes share one transaction, so that the chat's row does not go while its messages
// or scheduled posts stay. Values in the kv table under the chat's id, such as "closed:" and
// "ckey:", are not touched.
CoreResult<void> Client::delete_chat(std::string_view chat_id) {
  std::string id(chat_id);
  return store->transaction([&]() -> CoreResult<void> {
    auto conn = store->connection();
    SqlValue p[] = {std::string_view(id)};
    for (auto sql : {"DELETE FROM messages WHERE chat_id = ?1", "DELETE FROM scheduled WHERE chat_id = ?1",
                     "DELETE FROM chats WHERE chat_id = ?1"}) {
      if (auto r = conn.sql_execute(sql, p); !r) return std::unexpected(r.error());
    }
    return {};
  });
}

// Only the presence of the key counts. is_closed_chat never looks at the byte, which is why
// reopen_chat deletes the row instead of writing a zero.
CoreResult<void> Client::close_chat(std::string_view chat_id) {
  static constexpr uint8_t kOne[] = {1};
  return store->kv_set("closed:" + std::string(chat_id), base::BytesView(kOne, 1));
}

CoreResult<void> Client::reopen_chat(std::string_view chat_id) {
  const std::string key = "closed:" + std::string(chat_id);
  SqlValue p[] = {std::string_view(key)};
  auto r = store->connection().sql_execute("DELETE FROM kv WHERE key = ?1", p);
  if (!r) return std::unexpected(r.error());
  return {};
}

CoreResult<bool> Client::is_closed_chat(std::string_view chat_id) {
  auto v = store->kv_get("closed:" + std::string(chat_id));
  if (!v) return std::unexpected(v.error());
  return v->has_value();
}

// Decides on edits and deletions by other senders. An admin may change any message; in a channel
// nobody else may, not even the author. In other chats it is the author's right, and a target
// without a stored author is let through.
CoreResult<bool> Client::may_change_message(std::string_view chat, std::string_view sender, std::string_view target) {
  auto admin = is_admin(chat, sender);
  if (!admin) return std::unexpected(admin.error());
  if (*admin) return true;
  auto channel = store->chat_is_channel(chat);
  if (!channel) return std::unexpected(channel.error());
  if (*channel) return false;
  auto author = store->message_sender(chat, target);
  if (!author) return std::unexpected(author.error());
  return !*author || **author == sender;
}

// Looks for messages strictly later than after_ms, with no upper bound, so messages stamped after
// the one being judged count as well. Rows with an empty msg_id do not count.
CoreResult<bool> Client::posted_within(std::string_view chat_id, std::string_view sender, int64_t after_ms) {
  std::string c(chat_id), s(sender);
  SqlValue p[] = {std::string_view(c), std::string_view(s), after_ms};
  auto row = store->connection().query_row<int64_t>(
      "SELECT 1 FROM messages WHERE chat_id = ?1 AND ts > ?3 AND sender = ?2 AND msg_id <> '' LIMIT 1", p,
      col0_i64);
  if (!row) return std::unexpected(row.error());
  return row->has_value();
}

// True means that the post may go in. It has to be asked before the message is stored, or the post
// would find itself and be refused.
CoreResult<bool> Client::within_slow_mode(std::string_view chat_id, std::string_view sender, int64_t ts) {
  auto text = store->chat_perms(chat_id);
  if (!text) return std::unexpected(text.error());
  const Perms p = perms_or_default(*text);
  // With send false only admins get past perms_allow, and admins are not paced, so there is
  // nothing left to check.
  if (p.slow == 0 || p.send == false) return true;
  auto a = is_admin(chat_id, sender);
  if (!a) return std::unexpected(a.error());
  if (*a) return true;
  // A post stamped within the interval after (or before) the sender's last one is refused;
  // stamps are never later than their arrival allows, so a sender cannot space them out
  // into the future.
  auto earlier = posted_within(chat_id, sender, ts - static_cast<int64_t>(p.slow) * 1000);
  if (!earlier) return std::unexpected(earlier.error());
  // With slow = 30 and ts = 100000, the search starts after 70000: an earlier post at 70000 is far
  // enough away, while one at 70001 refuses this post, and so does one at 110000.
  return !*earlier;
}

// For callers that need to know only about failures. Success does not mean that something was
// stored: an event that was refused or found nothing to change ends the same way here.
CoreResult<void> Client::apply_event(std::string_view chat, std::string_view sender, const ChatEvent& event,
                                     int64_t ts) {
  auto taken = take_event(chat, sender, event, ts);
  if (!taken) return std::unexpected(taken.error());
  return {};
}

// Gives true when the event was taken, false when a rule refused it or its kind found nothing to
// change, and an error when the store failed or a stored value could not be read. The rules come
// before the first write, so a refused event leaves the chat as it was. The timer comes last
// because it updates the row just inserted.
CoreResult<bool> Client::take_event(std::string_view chat, std::string_view sender, const ChatEvent& event,
                                    int64_t ts) {
  const size_t k = event.kind.index();
  // The account's own events skip all of step 1, so permissions and slow mode are not checked for
  // them here. Step 0 holds for them too.
  const bool own = sender == identity;

  // 0. Where the group's context carries the roles, bans and permissions, only commits
  // change them.
  if (k == kSetRole || k == kSetBan || k == kSetOwner || k == kSetPerms) {
    auto fixed = roles_fixed(chat);
    if (!fixed) return std::unexpected(fixed.error());
    if (*fixed) return false;
  }

  // 1. Rules for events of other senders.
  if (!own) {
    // Kept as functions so that each case queries the store only for what it needs.
    auto admin = [&]() { return is_admin(chat, sender); };
    auto channel = [&]() { return store->chat_is_channel(chat); };
    // Where the context fixes the permissions, every member holds the same ones for the
    // epoch the event was sent in, so a receiver holds the sender to them as its own
    // device did.
    auto by_perms = [&]() -> CoreResult<bool> {
      auto text = store->chat_perms(chat);
      if (!text) return std::unexpected(text.error());
      if (perms_allow(perms_or_default(*text), k)) return true;
      return admin();
    };
    bool allowed = true;
    // Each case only sets `allowed`; a failed lookup leaves the method at once and is never read
    // as a refusal. Kinds without a case, such as reactions, votes and stories, pass this step,
    // and some of them are checked further in their own branch of step 2.
    switch (k) {
      case kText: case kImage: case kForward: case kReply: case kPin: case kUnpin: case kSetTimer:
      case kFile: case kPoll: case kButtons: {
        auto c = channel();
        if (!c) return std::unexpected(c.error());
        // In a channel being an admin settles it: others may not post, pin, unpin or set the
        // timer, and admins are held to neither the permissions nor slow mode.
        if (*c) {
          auto a = admin();
          if (!a) return std::unexpected(a.error());
          allowed = *a;
          break;
        }
        // Unpinning and setting the timer end here, so outside channels every member may do both.
        if (k != kPin && !creates_message(k)) break;
        auto fixed = roles_fixed(chat);
        if (!fixed) return std::unexpected(fixed.error());
        // Where permissions travel as events, members may hold different ones at the same moment,
        // so posts and pins are not refused by them here.
        if (!*fixed) break;
        auto may = by_perms();
        if (!may) return std::unexpected(may.error());
        allowed = *may;
        // A pin has passed by_perms at this point and is not paced, since it adds no message.
        if (allowed && creates_message(k)) {
          auto paced = within_slow_mode(chat, sender, ts);
          if (!paced) return std::unexpected(paced.error());
          allowed = *paced;
        }
        break;
      }
      case kSetGroupName: case kSetGroupAvatar: case kSetGroupDescr: {
        auto fixed = roles_fixed(chat);
        if (!fixed) return std::unexpected(fixed.error());
        // With fixed roles the info permission can open these changes to ordinary members; without
        // them they stay with admins.
        auto may = *fixed ? by_perms() : admin();
        if (!may) return std::unexpected(may.error());
        allowed = *may;
        break;
      }
      // SetPerms and SetBan get here only in chats whose roles are not fixed, because step 0 has
      // returned for the others. The username needs an admin in both.
      case kSetGroupUsername: case kSetPerms: case kSetBan: {
        auto a = admin();
        if (!a) return std::unexpected(a.error());
        allowed = *a;
        break;
      }
      case kEdit: case kDelete: {
        const std::string& target = k == kEdit ? event.get<ChatEvent::Edit>()->target : event.get<ChatEvent::Delete>()->target;
        auto may = may_change_message(chat, sender, target);
        if (!may) return std::unexpected(may.error());
        allowed = *may;
        break;
      }
      case kEditButtons: {
        // A message's buttons are its author's: nobody else puts other buttons under a
        // bot's words, and a message not stored here has no author to vouch for them.
        auto author = store->message_sender(chat, event.get<ChatEvent::EditButtons>()->target);
        if (!author) return std::unexpected(author.error());
        allowed = *author && **author == sender;
        break;
      }
      case kSetRole: {
        const auto& e = *event.get<ChatEvent::SetRole>();
        // Ownership moves only by SetOwner, which has a stricter rule of its own.
        if (e.role == "owner") {
          allowed = false;
          break;
        }
        auto a = admin();
        if (!a) return std::unexpected(a.error());
        if (!*a) {
          allowed = false;
          break;
        }
        auto mine = role_of(chat, sender);
        if (!mine) return std::unexpected(mine.error());
        auto theirs = role_of(chat, e.member);
        if (!theirs) return std::unexpected(theirs.error());
        // The sender has to rank above both the role it gives and the role the member holds now.
        // Equal ranks fail, so an admin can neither make another admin nor take the role from one.
        allowed = role_rank(e.role) < role_rank(*mine) && role_rank(*theirs) < role_rank(*mine);
        break;
      }
      case kSetOwner: {
        auto owner = store->chat_owner(chat);
        if (!owner) return std::unexpected(owner.error());
        // Only the present owner can pass ownership on. In a chat with no stored owner, another
        // sender's SetOwner is refused.
        allowed = *owner && **owner == sender;
        break;
      }
      default: break;
    }
    if (!allowed) return false;
  }

  // 2. Writes. `taken` goes false where the kind finds nothing to change.
  std::string s(sender);
  bool taken = true;
  // The branch is picked by the event's type at compile time. A branch reports a failed write
  // through its result and an event without effect through `taken`, so the two must not be mixed:
  // an error ends the call as an error, a false `taken` as a plain false.
  CoreResult<void> written = std::visit(
      [&](const auto& e) -> CoreResult<void> {
        using E = std::decay_t<decltype(e)>;
        // A new message goes in only under an id the chat does not hold yet.
        auto done = [&taken](CoreResult<bool> r) -> CoreResult<void> {
          if (!r) return std::unexpected(r.error());
          taken = *r;
          return {};
        };
        // Like `done`, but hands the answer back, because the branch still has to stop before its
        // own write when the claim was lost.
        auto claimed = [&taken](CoreResult<bool> r) -> CoreResult<bool> {
          if (r && !*r) taken = false;
          return r;
        };
        if constexpr (std::is_same_v<E, ChatEvent::Text>) {
          return done(store->insert_text_message(chat, e.id, s, e.text, ts, join_mentions(e.mentions)));
        } else if constexpr (std::is_same_v<E, ChatEvent::Image>) {
          return done(store->insert_media_message(chat, e.id, s, e.caption, ts, "data:" + e.mime + ";base64," + e.data,
                                                  e.album, e.view_once));
        } else if constexpr (std::is_same_v<E, ChatEvent::Forward>) {
          return done(store->insert_forward_message(chat, e.id, s, e.text, ts, e.from.value_or("")));
        } else if constexpr (std::is_same_v<E, ChatEvent::Reply>) {
          // An own reply keeps the quote this device put into the event.
          json r = {{"from", e.reply_from}, {"preview", e.reply_preview}, {"to", e.reply_to}};
          if (!own) {
            // Another sender's quote is built from the quoted message as stored here.
            ChatEvent::Reply q = e;
            auto known = rebuild_quote(chat, q);
            if (!known) return std::unexpected(known.error());
            r = {{"from", q.reply_from}, {"preview", q.reply_preview}, {"to", q.reply_to}};
            // Set when the quoted message is not stored here or was deleted, so that a quote left
            // empty for this reason can be told from one whose message has an empty body.
            if (!*known) r["unverified"] = true;
          }
          return done(store->insert_reply_message(chat, e.id, s, e.text, ts, dump(r)));
        } else if constexpr (std::is_same_v<E, ChatEvent::Edit>) {
          return store->edit_message(chat, e.target, e.text);
        } else if constexpr (std::is_same_v<E, ChatEvent::Delete>) {
          return store->tombstone_message(chat, e.target);
        } else if constexpr (std::is_same_v<E, ChatEvent::Pin>) {
          // The saved chat has no row to hold a pin, so its pin is a kv value, read back by
          // saved_pinned and deleted by Unpin.
          if (chat == kSavedChat) return store->kv_set(kSavedPinnedKey, base::as_bytes(e.target));
          return store->set_chat_pinned(chat, e.target);
        } else if constexpr (std::is_same_v<E, ChatEvent::Unpin>) {
          if (chat == kSavedChat) {
            SqlValue p[] = {kSavedPinnedKey};
            auto r = store->connection().sql_execute("DELETE FROM kv WHERE key = ?1", p);
            if (!r) return std::unexpected(r.error());
            return {};
          }
          return store->set_chat_pinned(chat, std::nullopt);
        } else if constexpr (std::is_same_v<E, ChatEvent::React>) {
          auto text = store->message_reactions(chat, e.target);
          if (!text) return std::unexpected(text.error());
          // The column maps each emoji to the senders who chose it, and the whole object is
          // written back. Text that is there but is not an object is an error, so that it is not
          // overwritten with this one reaction.
          json obj = json::object();
          if (!text->empty()) {
            auto parsed = parse_column(*text);
            if (!parsed) return std::unexpected(parsed.error());
            if (!parsed->is_object()) return core_fail(CoreError::Decode, "reactions are not an object");
            obj = std::move(*parsed);
          }
          json list = obj.contains(e.emoji) && obj[e.emoji].is_array() ? obj[e.emoji] : json::array();
          json kept = json::array();
          // The sender is taken out first and then put back if it is adding, so a repeated
          // reaction cannot list it twice. With "a", "b" stored, "a" reacting again gives "b",
          // "a", and "a" withdrawing gives "b".
          for (const auto& who : list)
            if (!(who.is_string() && who.get<std::string>() == s)) kept.push_back(who);
          if (e.add) kept.push_back(s);
          obj[e.emoji] = kept;
          // An emoji whose last sender has withdrawn loses its key, so no empty lists are stored.
          json out = json::object();
          for (auto& [emoji, who] : obj.items())
            if (!(who.is_array() && who.empty())) out[emoji] = who;
          return store->set_message_reactions(chat, e.target, dump(out));
        } else if constexpr (std::is_same_v<E, ChatEvent::SetTimer>) {
          // The own user gets an error to be told about; the same event from another sender is
          // dropped without one.
          if (e.secs > kMaxTimerSecs) {
            if (own) return core_fail(CoreError::Decode, std::string(kTimerTooLong));
            taken = false;
            return {};
          }
          return store->set_chat_ttl(chat, e.secs);
        } else if constexpr (std::is_same_v<E, ChatEvent::SetGroupName>) {
          return store->set_chat_name(chat, e.name, true);
        } else if constexpr (std::is_same_v<E, ChatEvent::SetGroupAvatar>) {
          if (e.data.empty()) return store->set_chat_avatar(chat, std::string_view());
          // Empty data has been dealt with above. Anything else has to start with "data:", so an
          // ordinary web address is not stored as the picture.
          if (e.data.size() < 5 || e.data.rfind("data:", 0) != 0) {
            taken = false;
            return {};
          }
          return store->set_chat_avatar(chat, e.data);
        } else if constexpr (std::is_same_v<E, ChatEvent::SetGroupDescr>) {
          return store->set_chat_descr(chat, e.text.empty() ? OptText() : OptText(e.text));
        } else if constexpr (std::is_same_v<E, ChatEvent::SetGroupUsername>) {
          return store->set_chat_username(chat, e.name.empty() ? OptText() : OptText(e.name));
        } else if constexpr (std::is_same_v<E, ChatEvent::SetPerms>) {
          // Claims are kept apart by key: "perms" and "owner" are one each for the chat, while
          // bans and roles have one for each member, so a change to one member does not compete
          // with a change to another. The claim comes before the write, and when it is lost the
          // value stays as it is.
          auto claim = claimed(store->claim_authority(chat, "perms", ts, s));
          if (!claim) return std::unexpected(claim.error());
          if (!*claim) return {};
          return store->set_chat_perms(chat, e.json);
        } else if constexpr (std::is_same_v<E, ChatEvent::SetBan>) {
          auto claim = claimed(store->claim_authority(chat, "ban:" + e.member, ts, s));
          if (!claim) return std::unexpected(claim.error());
          if (!*claim) return {};
          auto list = banned_members(chat);
          if (!list) return std::unexpected(list.error());
          // Removed first in either case, so banning a member twice lists it once, and lifting a
          // ban is the removal alone.
          std::erase(*list, e.member);
          if (e.banned) list->push_back(e.member);
          return store->set_chat_banned(chat, dump(json(*list)));
        } else if constexpr (std::is_same_v<E, ChatEvent::SetRole>) {
          auto claim = claimed(store->claim_authority(chat, "role:" + e.member, ts, s));
          if (!claim) return std::unexpected(claim.error());
          if (!*claim) return {};
          auto roles = chat_roles(chat);
          if (!roles) return std::unexpected(roles.error());
          // Plain membership is stored as the absence of an entry, so both spellings of it remove
          // the member from the map.
          if (e.role.empty() || e.role == "member") {
            roles->erase(e.member);
          } else {
            (*roles)[e.member] = e.role;
          }
          return store->set_chat_admins(chat, dump(json(*roles)));
        } else if constexpr (std::is_same_v<E, ChatEvent::SetOwner>) {
          auto claim = claimed(store->claim_authority(chat, "owner", ts, s));
          if (!claim) return std::unexpected(claim.error());
          if (!*claim) return {};
          if (auto r = store->set_chat_owner(chat, e.member); !r) return r;
          auto roles = chat_roles(chat);
          if (!roles) return std::unexpected(roles.error());
          // The owner is stored apart from the admins, so an earlier role of the new owner is
          // removed. Without one there is nothing to write back.
          if (roles->erase(e.member) == 0) return {};
          return store->set_chat_admins(chat, dump(json(*roles)));
        } else if constexpr (std::is_same_v<E, ChatEvent::File>) {
          // The name is stored twice: inside this JSON and as an argument of its own beside it.
          json f = {{"data", e.data}, {"durMs", e.dur_ms}, {"mime", e.mime},
                    {"name", e.name}, {"size", e.size},     {"waveform", e.waveform}};
          return done(store->insert_file_message(chat, e.id, s, e.name, ts, dump(f)));
        } else if constexpr (std::is_same_v<E, ChatEvent::Poll>) {
          // The votes start out empty whatever the sender says, and PollVote fills them in.
          json p = {{"anonymous", e.anonymous}, {"options", e.options}, {"question", e.question}, {"votes", json::object()}};
          return done(store->insert_poll_message(chat, e.id, s, e.question, ts, dump(p)));
        } else if constexpr (std::is_same_v<E, ChatEvent::PollVote>) {
          auto text = store->message_poll(chat, e.poll);
          if (!text) return std::unexpected(text.error());
          // No poll is stored under that id, so there is nothing to vote on.
          if (text->empty()) {
            taken = false;
            return {};
          }
          auto parsed = parse_column(*text);
          if (!parsed) return std::unexpected(parsed.error());
          // Votes are keyed by sender, so a second vote replaces the first. If the stored votes
          // are not an object, the poll is written back without this vote.
          if (parsed->is_object() && parsed->contains("votes") && (*parsed)["votes"].is_object()) {
            (*parsed)["votes"][s] = e.option;
          }
          return store->set_message_poll(chat, e.poll, dump(*parsed));
        } else if constexpr (std::is_same_v<E, ChatEvent::Story>) {
          // What a poster's device makes, checked again: the id names a relay path, the
          // type goes into a data address, and a story dated ahead would never expire.
          const auto key = base::hex_decode(e.key);
          if (!is_random_id(e.id) || !key || key->size() != 32 || (e.mime != "image/jpeg" && e.mime != "video/mp4") ||
              e.secs == 0 || e.secs > 60) {
            taken = false;
            return {};
          }
          // The poster is the event's sender, not a field of the event. With ts = 3000, a
          // posted_at of 5000 is stored as 3000, while one of 2000 is kept.
          StoryRow row{s, e.id, e.key, e.mime, e.w, e.h, e.caption, e.secs, std::min(e.posted_at, ts), false};
          return store->upsert_story(row);
        } else if constexpr (std::is_same_v<E, ChatEvent::StoryView>) {
          if (own) return {};
          return store->insert_story_view(e.story_id, s, ts);
        } else if constexpr (std::is_same_v<E, ChatEvent::Read>) {
          // The receipt names a message, and its stored time is what marks the chat as read. A
          // receipt for a message not stored here changes nothing but still counts as taken.
          if (own) return {};
          auto t = store->message_ts(chat, e.id);
          if (!t) return std::unexpected(t.error());
          if (!*t) return {};
          return store->mark_chat_read(chat, **t);
        } else if constexpr (std::is_same_v<E, ChatEvent::Buttons>) {
          // Only the text is handed to the store here, without mentions; the buttons are not part
          // of this write.
          return done(store->insert_text_message(chat, e.id, s, e.text, ts, ""));
        } else if constexpr (std::is_same_v<E, ChatEvent::Leave>) {
          // Kept until the leaver is out, so that the commit taking it out is let through
          // whoever makes it, after a restart too.
          if (e.who != s) {
            // A member can announce only its own leaving.
            taken = false;
            return {};
          }
          return set_leaver(chat, e.who, true);
        } else if constexpr (std::is_same_v<E, ChatEvent::MailboxAnnounce>) {
          if (own) return {};
          // One value for each chat, so a later announcement replaces the earlier one.
          return store->kv_set("mailbox-peer:" + std::string(chat), base::as_bytes(e.mailbox));
        } else {
          // Kinds without a branch above, such as Callback and EditButtons, write nothing here and
          // still count as taken.
          return {};
        }
      },
      event.kind);
  if (!written) return std::unexpected(written.error());
  if (!taken) return false;

  // 3. The chat's message timer (the saved chat keeps its own, having no chat row), for
  // the message just stored: a message under an id the chat held already set another
  // sender's message going.
  auto ttl = chat == kSavedChat ? saved_timer() : store->chat_ttl(chat);
  if (!ttl) return std::unexpected(ttl.error());
  // Only new messages get an expiry, so an edit or a reaction does not extend a message's life.
  if (*ttl && creates_message(k)) {
    std::string id = event_message_id(event);
    std::string c(chat);
    // A timer stored before there was a limit is held to it; the sum stops at the end of
    // the range.
    const int64_t ms = saturating_mul(std::min<int64_t>(**ttl, kMaxTimerSecs), 1000);
    // The time runs from the message's ts, not from its arrival. A timer of 60 gives ms = 60000,
    // so a message with ts 1000000 expires at 1060000. The fourth value caps ts before the
    // addition, so the sum cannot pass INT64_MAX.
    SqlValue p[] = {std::string_view(c), std::string_view(id), ms, INT64_MAX - ms};
    auto r = store->connection().sql_execute(
        "UPDATE messages SET expires_at = MIN(ts, ?4) + ?3 WHERE chat_id = ?1 AND msg_id = ?2", p);
    if (!r) return std::unexpected(r.error());
  }
  return true;
}

}  // namespace mavo::core
