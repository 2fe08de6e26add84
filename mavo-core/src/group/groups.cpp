// The group and channel commands' work on the loaded Client.
#include "mavo/core/group/groups.h"

#include "mavo/core/channel/comments.h"

#include <algorithm>
#include <cstdio>

#include "base/encoding.h"
#include "base/secure.h"
#include "mavo/core/channel/comments.h"
#include "mavo/core/group/perms.h"
#include "mavo/core/transport/relay_request.h"
#include "mavo/wire/relay_auth.h"
#include "mavo/wire/services_auth.h"
#include "store/columns.h"
#include "mavo/crypto/ed25519.h"
#include "mavo/crypto/member.h"
#include "mavo/wire/relay_auth.h"
#include "mavo/wire/services_auth.h"

namespace mavo::core {

using Json = nlohmann::json;

namespace {

// Carries out the group and channel commands on a loaded Client and answers with JSON, or with an
// error text built by these helpers. A typical command checks the caller's rank, finds the open
// chat, and then has the Client send or commit the change. Where the group's context carries
// roles, changes of owner, role, ban or permissions edit a copy of that record and go out as a
// commit; otherwise they go as chat events. The local checks only give an early answer. Join
// requests are signed and checked here too, outside the group's own messages.
std::unexpected<std::string> no(std::string text) { return std::unexpected(std::move(text)); }
std::unexpected<std::string> no(const CoreError& e) { return std::unexpected(e.message()); }

bool contains(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

Task<GroupResult> sent(Client& c, OpenChat& chat, ChatEvent event) {
  // The path for groups whose context carries no roles, and for name, description and avatar in
  // every group. Success has nothing to report, hence the JSON null.
  auto r = co_await c.send_event(chat, std::move(event));
  if (!r) co_return no(r.error());
  co_return Json(nullptr);
}

// The roles the group's context carries, when it carries them: they change by commit.
std::optional<GroupRoles> context_roles(const OpenChat& chat) {
  // Decoded afresh on each call: the caller edits its own copy, and the group changes only once
  // committed succeeds.
  return roles_in_context(chat.group.context().extensions).roles;
}

Task<GroupResult> committed(Client& c, OpenChat& chat, GroupRoles roles) {
  // Takes the whole record, not a difference. It must therefore start from context_roles, or the
  // entries it lacks would be lost to the group.
  auto r = co_await c.commit_roles(chat, std::move(roles));
  if (!r) co_return no(r.error());
  co_return Json(nullptr);
}

}  // namespace

CoreResult<std::string> channel_comment_key(Client& c, std::string_view chat_id) {
  auto key = ensure_comment_key(c, chat_id);
  if (!key) return std::unexpected(key.error());
  return base::hex_encode(*key);
}

Task<GroupResult> group_create(Client& c, std::string name, std::vector<std::string> members, bool is_channel) {
  const std::string chat_id = "grp-" + new_random_id();
  // Every key package first: a relay failure here leaves nothing behind.
  // Each member's every device, and this account's other devices, are in from the start.
  std::vector<Client::Invitee> invitees;
  invitees.reserve(members.size());
  // The own account goes last in this function's copy of the list, so the loop below gathers its
  // other devices as it does a member's.
  members.push_back(c.identity);
  for (auto& m : members) {
    // Own devices are optional: the account is in through this device already, so missing key
    // packages are not reported for it.
    const bool own = m == c.identity && &m == &members.back();
    auto shelves = co_await c.transport->key_package_devices(m);
    if (!shelves) co_return no(shelves.error());
    bool any = false;
    for (const auto& shelf : *shelves) {
      auto addr = wire::split_address(shelf);
      // The relay names the account in its own spelling; only the device part is taken.
      if (!addr || !wire::identity_public_key(addr->account) || wire::identity_public_key(addr->account) != wire::identity_public_key(m))
        continue;
      // The address is rebuilt with the caller's spelling of the account, so the checks and the
      // invitation below use one form whatever the relay answered.
      std::string shelf_name = addr->device ? wire::device_address(m, *addr->device) : m;
      // This device makes the group and needs no invitation to it.
      if (shelf_name == c.own_address()) continue;
      if (addr->device) {
        auto revoked = c.is_revoked(m, *addr->device);
        // A failed lookup ends the creation; it is not taken to mean that the device is still
        // valid.
        if (!revoked) co_return no(revoked.error());
        if (*revoked) continue;
      }
      auto kp = co_await c.transport->fetch_key_package(shelf_name);
      if (!kp) co_return no(kp.error());
      // A member's first device without a key package is reported as skipped.
      if (!*kp && (addr->device || own)) continue;
      any = true;
      // The third field names the device's address and stays empty for a shelf without a device
      // part. The key package may be missing here only for such a shelf of another member.
      invitees.push_back({m, std::move(*kp), addr->device ? shelf_name : std::string()});
    }
    // A member with no usable shelf still goes in the list, without a key package, so that they
    // can be reported as skipped instead of vanishing silently.
    if (!own && !any) invitees.push_back({m, std::nullopt, {}});
  }
  std::optional<std::string> ckey;
  // The comment key is made only once the relay has answered for everybody, so a failure in the
  // loop above leaves no key to clean up.
  if (is_channel) {
    auto k = channel_comment_key(c, chat_id);
    if (!k) co_return no(k.error());
    ckey = std::move(*k);
  }
  auto skipped = co_await c.create_group_chat(chat_id, std::move(name), is_channel, std::move(ckey), std::move(invitees));
  if (!skipped) {
    // Nothing went out: the new key goes with the rest.
    if (is_channel) {
      const std::string key = "ckey:" + chat_id;
      // The parameter only views the string, so key has to outlive the statement.
      SqlValue p[] = {std::string_view(key)};
      (void)c.store->connection().sql_execute("DELETE FROM kv WHERE key = ?1", p);
    }
    co_return no(skipped.error());
  }
  Json out = Json::object();
  out["chatId"] = chat_id;
  out["skipped"] = *skipped;
  co_return out;
}

Json chat_members(Client& c, std::string_view chat_id) {
  auto* chat = c.find_open(chat_id);
  // A chat that is not open gives an empty list, not an error.
  if (!chat) return Json::array();
  return Json(member_identities(crypto::group_members(chat->group)));
}

Task<GroupResult> group_add_member(Client& c, std::string chat_id, std::string member) {
  if (!may_add_members(c, chat_id)) co_return no("not allowed: only owner/admin/moderator can add members");
  auto* chat = c.find_open(chat_id);
  if (!chat) co_return no("chat not open");
  auto r = co_await c.add_member(*chat, std::move(member));
  if (!r) co_return no(r.error());
  co_return Json(nullptr);
}

namespace {

// The member's rank below the own: the rule of removing and banning.
std::optional<std::string> outranks(Client& c, std::string_view chat_id, std::string_view member, std::string_view refusal) {
  // A text means refusal and nothing means go ahead. A role that cannot be looked up refuses as
  // well, with the lookup's own error.
  auto theirs = c.role_of(chat_id, member);
  if (!theirs) return theirs.error().message();
  // Equal ranks refuse too: one admin cannot remove or ban another, since 2 >= 2.
  if (role_rank(*theirs) >= role_rank(my_role(c, chat_id))) return std::string(refusal);
  return std::nullopt;
}

}  // namespace

Task<GroupResult> group_remove_member(Client& c, std::string chat_id, std::string member) {
  if (auto r = outranks(c, chat_id, member, "not allowed: you can only remove members below your own rank"))
    co_return no(std::move(*r));
  auto* chat = c.find_open(chat_id);
  if (!chat) co_return no("chat not open");
  auto r = co_await c.remove_member(*chat, std::move(member));
  if (!r) co_return no(r.error());
  co_return Json(nullptr);
}

Task<GroupResult> group_ban_member(Client& c, std::string chat_id, std::string member) {
  if (auto r = outranks(c, chat_id, member, "not allowed: you can only ban members below your own rank"))
    co_return no(std::move(*r));
  auto* chat = c.find_open(chat_id);
  if (!chat) co_return no("chat not open");
  // The removal takes every device of the account out in one commit, one commit for each
  // spelling of its id its devices go by: receivers hold the ban under either.
  std::vector<std::string> spellings;
  // The spellings are collected in full before the first removal, because each removal changes the
  // membership they are read from.
  for (auto& id : member_identities(crypto::group_members(chat->group)))
    if (same_account(id, member) && !contains(spellings, id)) spellings.push_back(std::move(id));
  // Somebody who is not in the group has no spellings here, so the loop does nothing and the ban
  // alone is recorded. A failure partway returns before the ban, with the earlier removals already
  // made.
  for (const auto& id : spellings) {
    auto r = co_await c.remove_member(*chat, id);
    if (!r) co_return no(r.error());
  }
  // Read after the removals, each of which may have moved the group to a new epoch: the record to
  // edit is the one in the present context.
  if (auto roles = context_roles(*chat)) {
    // The role goes with the ban, so lifting the ban later does not bring it back.
    roles->roles.erase(member);
    roles->banned.insert(member);
    co_return co_await committed(c, *chat, std::move(*roles));
  }
  auto banned = co_await c.send_ban(*chat, std::move(member), true);
  if (!banned) co_return no(banned.error());
  co_return Json(nullptr);
}

Task<GroupResult> group_unban_member(Client& c, std::string chat_id, std::string member) {
  // Lifting a ban asks only for rank 1, whatever the member's role, which is the same rule
  // roles_change_refused applies to the commit. It does not add the member to the group again.
  if (role_rank(my_role(c, chat_id)) < 1) co_return no("not allowed: only moderators and above can unban");
  auto* chat = c.find_open(chat_id);
  if (!chat) co_return no("chat not open");
  if (auto roles = context_roles(*chat)) {
    roles->banned.erase(member);
    co_return co_await committed(c, *chat, std::move(*roles));
  }
  auto r = co_await c.send_ban(*chat, std::move(member), false);
  if (!r) co_return no(r.error());
  co_return Json(nullptr);
}

GroupResult group_banned(Client& c, std::string_view chat_id) {
  auto list = c.banned_members(chat_id);
  if (!list) return no(list.error());
  return Json(*list);
}

std::optional<std::string> invalid_role(std::string_view role) {
  // "owner" is not among the roles that can be given: ownership is a field of its own and is
  // handed over in group_leave.
  if (role == "admin" || role == "moderator" || role == "member") return std::nullopt;
  return std::string("invalid role");
}

std::optional<std::string> invalid_perms(std::string_view text) {
  // Tests only that the text parses; the limits on size and encoding for a text carried in the
  // context are applied in group_set_perms.
  if (parse_perms(text)) return std::nullopt;
  return std::string("invalid permissions");
}

Task<GroupResult> group_set_role(Client& c, std::string chat_id, std::string member, std::string role) {
  const int mine = role_rank(my_role(c, chat_id));
  auto current = c.role_of(chat_id, member);
  if (!current) co_return no(current.error());
  if (*current == "owner") co_return no("not allowed: the owner role can't be changed");
  // Both the role given and the role held must be below the caller's. An admin may turn a
  // moderator into a member (0 < 2 and 1 < 2), while a moderator can appoint nobody, as 1 < 1
  // fails.
  if (!(role_rank(role) < mine && role_rank(*current) < mine))
    co_return no("not allowed: you can only manage roles below your own");
  auto* chat = c.find_open(chat_id);
  if (!chat) co_return no("chat not open");
  if (auto roles = context_roles(*chat)) {
    if (role == "member") {
      // A plain member is one without an entry. Writing "member" into the map would make
      // decode_group_roles refuse the whole record.
      roles->roles.erase(member);
    } else {
      roles->roles[member] = role;
    }
    co_return co_await committed(c, *chat, std::move(*roles));
  }
  ChatEvent event = ChatEvent::SetRole{std::move(member), std::move(role)};
  co_return co_await sent(c, *chat, std::move(event));
}

Task<GroupResult> group_set_perms(Client& c, std::string chat_id, std::string text) {
  if (role_rank(my_role(c, chat_id)) < role_rank("admin"))
    co_return no("not allowed: only the owner or an admin can change permissions");
  auto* chat = c.find_open(chat_id);
  if (!chat) co_return no("chat not open");
  if (auto roles = context_roles(*chat)) {
    // Carried in every epoch's context, so it must read and fit there.
    if (!perms_text_fits(text)) co_return no("invalid permissions");
    roles->perms = std::move(text);
    co_return co_await committed(c, *chat, std::move(*roles));
  }
  ChatEvent event = ChatEvent::SetPerms{std::move(text)};
  co_return co_await sent(c, *chat, std::move(event));
}

Task<GroupResult> group_set_info(Client& c, std::string chat_id, InfoField field, std::string value) {
  // Name, description and avatar are not part of the roles record, so they travel as events even
  // in groups whose roles change by commit.
  if (auto allowed = require_owner_or_admin(c, chat_id); !allowed) co_return no(allowed.error());
  auto* chat = c.find_open(chat_id);
  if (!chat) co_return no("chat not open");
  ChatEvent event;
  switch (field) {
    case InfoField::Name: event = ChatEvent::SetGroupName{std::move(value)}; break;
    case InfoField::Descr: event = ChatEvent::SetGroupDescr{std::move(value)}; break;
    case InfoField::Avatar: event = ChatEvent::SetGroupAvatar{std::move(value)}; break;
  }
  co_return co_await sent(c, *chat, std::move(event));
}

base::Bytes make_join_request(std::string_view chat_id, std::string_view id, const crypto::SigningKey& key) {
  // The chat id is signed but not written into the request: the reader supplies its own, so a
  // request copied to another chat's mailbox does not verify there. The order of the fields must
  // match the one in read_signed_join_request.
  const std::string_view fields[] = {chat_id, id};
  auto sig = sign_request(key, kJoinRequestLabel, fields);
  Json j = {{"id", std::string(id)}, {"ts", sig.ts}, {"sig", sig.sig_b64}};
  auto text = j.dump();
  return base::Bytes(text.begin(), text.end());
}

std::optional<std::string> read_signed_join_request(base::BytesView blob, std::string_view chat_id, int64_t now) {
  // Each failure from here on gives the same empty result, without a reason; an id comes back only
  // when its own key signed the request for this chat.
  auto v = parse_json_body(std::string_view(reinterpret_cast<const char*>(blob.data()), blob.size()));
  if (!v) return std::nullopt;
  auto rec = RecordReader::of(*v);
  if (!rec) return std::nullopt;
  auto id = rec->string("id");
  auto ts = rec->uint64("ts");
  auto sig_b64 = rec->string("sig");
  if (!id || !ts || !sig_b64 || !is_member_id(*id)) return std::nullopt;
  // The id names the account's public key: the key that must have signed.
  auto key = wire::identity_public_key(*id);
  auto sig = base::base64_decode(*sig_b64);
  if (!key || !sig || sig->size() != 64) return std::nullopt;
  // The timestamp is unsigned in the request, and a plain cast of a value above INT64_MAX would
  // turn negative. It is capped instead, which makes it count as far in the future.
  const int64_t at = *ts > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(*ts);
  // The request must be neither too far ahead of the clock nor too old. The saturating addition
  // keeps the upper bound from overflowing when now is close to the maximum.
  if (at > saturating_add(now, kMaxClockSkewMs) || now - at > kJoinRequestMaxAgeMs) return std::nullopt;
  const std::string_view fields[] = {chat_id, *id};
  // Verifies over the timestamp as received, not the capped one, since the signature covers the
  // former.
  if (!crypto::verify_ed25519(*key, wire::signed_message(kJoinRequestLabel, fields, *ts), *sig)) return std::nullopt;
  return *id;
}

CoreResult<bool> has_public_username(Client& c, std::string_view chat_id) {
  std::string id(chat_id);
  SqlValue p[] = {std::string_view(id)};
  auto u = c.store->connection().query_row<std::optional<std::string>>("SELECT username FROM chats WHERE chat_id = ?1",
                                                                      p, col0_opt_string);
  if (!u) return std::unexpected(u.error());
  // The outer optional is the row and the inner one the column, so an unknown chat, a NULL and an
  // empty name all count as having no public username.
  return *u && **u && !(**u)->empty();
}

Task<GroupResult> group_request_join(Client& c, std::string chat_id) {
  // The reader checks the signature against the key named by the account's id, so a device without
  // the account key could not make a request that passes.
  if (!c.account_key) co_return no("not allowed: this device does not hold the account key");
  auto request = make_join_request(chat_id, c.identity, *c.account_key);
  std::string mailbox = chat_id + "-joinreq";
  auto r = co_await c.transport->enqueue(std::move(mailbox), std::move(request));
  if (!r) co_return no(r.error());
  co_return Json(nullptr);
}

Task<GroupResult> group_leave(Client& c, std::string chat_id, const GroupNet* net) {
  // A chat that is not open skips the hand-over and the Leave event and is only deleted locally.
  if (auto* chat = c.find_open(chat_id)) {
    auto owner = c.store->chat_owner(chat_id);
    if (owner && *owner && **owner == c.identity) {
      auto rest = other_members(c.identity, chat->group);
      // unique drops only neighbouring duplicates, so the sort must come first. It also makes the
      // choice of successor independent of the order of the member list.
      std::sort(rest.begin(), rest.end());
      rest.erase(std::unique(rest.begin(), rest.end()), rest.end());
      if (!rest.empty()) {
        auto roles = c.chat_roles(chat_id);
        // The first id in order is the fallback, kept when no admin is found or the roles cannot
        // be read. With a, b and c left and both b and c admins, b takes over.
        std::string successor = rest.front();
        if (roles) {
          for (const auto& m : rest) {
            auto it = roles->find(m);
            if (it != roles->end() && it->second == "admin") {
              successor = m;
              break;
            }
          }
        }
        // No group is left without an owner: when the hand-over fails, nobody leaves.
        if (auto ctx = context_roles(*chat)) {
          ctx->owner = successor;
          // The new owner's old role entry has to go, because a record that also lists its owner
          // under roles does not decode.
          ctx->roles.erase(successor);
          auto handed = co_await c.commit_roles(*chat, std::move(*ctx));
          if (!handed) co_return no(handed.error());
        } else {
          ChatEvent hand = ChatEvent::SetOwner{successor};
          auto handed = co_await c.send_event(*chat, std::move(hand));
          if (!handed) co_return no(handed.error());
        }
        // The relay's record follows; a group without a public name has none to move.
        if (net && !co_await hand_group_over(c, *net, chat_id, successor))
          std::fprintf(stderr, "mavo-core: the relay did not take the hand-over of %s\n", chat_id.c_str());
      }
    }
    // Sent after the hand-over, while the chat is still open. Its result is ignored, so a failed
    // send does not keep the user in the chat.
    ChatEvent leave = ChatEvent::Leave{c.identity};
    (void)co_await c.send_event(*chat, std::move(leave));
    // chat points into the open chats, so nothing may use it after this line.
    c.chats.erase(chat_id);
  }
  // Runs for open and closed chats alike, and its failure is reported although the steps above are
  // already done.
  if (auto r = c.delete_chat(chat_id); !r) co_return no(r.error());
  co_return Json(nullptr);
}

}  // namespace mavo::core
