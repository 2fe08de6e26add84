// The roles extension of a group's context: its encoding and the rule for changing it.
#include "mavo/core/group/group_roles.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "mavo/core/engine/client.h"
#include "mavo/core/group/perms.h"
#include "mavo/crypto/member.h"

namespace mavo::core {

namespace {

// Reads, writes and judges the record of a group's owner, roles, bans and permissions that travels
// as an extension of the MLS group context. roles_in_context finds the extension and has
// decode_group_roles read it, while with_roles puts an edited record back through
// encode_group_roles. Both directions rest on one exact text for each record, so the decoder
// refuses bytes the encoder would not have written. roles_change_refused compares the record
// before and after a commit and says why its maker may not make the change; roles_changes turns
// the same two records into chat events. Nothing here keeps state.
bool known_role(const std::string& role) { return role == "admin" || role == "moderator"; }

}  // namespace

// The exact entry, or "member" without one, is only the starting point: the scan goes on through
// the whole map, and the highest rank found for the account wins. Listed as moderator under one
// spelling and admin under the other, the account is an admin.
std::string listed_role(const std::map<std::string, std::string>& roles, std::string_view who) {
  auto it = roles.find(std::string(who));
  std::string best = it == roles.end() ? std::string("member") : it->second;
  // A role given to the account under its other spelling is its role all the same.
  for (const auto& [id, role] : roles)
    if (role_rank(role) > role_rank(best) && same_account(id, who)) best = role;
  return best;
}

std::string GroupRoles::role_of(const std::string& who) const {
  // The owner is compared first because the roles map does not name them: decode_group_roles
  // refuses a record that does.
  if (same_account(who, owner)) return "owner";
  return listed_role(roles, who);
}

bool GroupRoles::is_banned(const std::string& who) const { return has_account(banned, who); }

bool GroupRoles::may_add(const std::string& who) const {
  // A ban outweighs any listed role. After that rank 1 is enough by itself, and a plain member
  // needs the group's add permission to be true.
  return !is_banned(who) && (rank_of(who) >= 1 || permissions().add == true);
}

int GroupRoles::rank_of(const std::string& who) const { return role_rank(role_of(who)); }

Perms GroupRoles::permissions() const { return perms ? perms_or_default(*perms) : Perms{}; }

bool perms_text_fits(std::string_view text) {
  // Size in bytes comes first, so an oversized text is never parsed. The decoder applies this same
  // test, so a text that fails here would make the whole record unreadable to receivers.
  return text.size() <= kMaxPermsText && base::is_utf8(text) && parse_perms(text).has_value();
}

std::vector<uint8_t> encode_group_roles(const GroupRoles& r) {
  // Keys in byte order, no spaces: one text for one set of roles.
  nlohmann::json j = {{"banned", nlohmann::json(std::vector<std::string>(r.banned.begin(), r.banned.end()))},
            {"owner", r.owner},
            {"roles", nlohmann::json(r.roles)}};
  // Unset permissions leave the key out instead of writing it empty. A new record of owner A is
  // {"banned":[],"owner":"A","roles":{}}, and "perms" sorts in before "roles" once set.
  if (r.perms) j["perms"] = *r.perms;
  // A text that is not UTF-8 (perms_text_fits keeps it out) is written with replacement
  // characters rather than thrown on.
  std::string text = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return std::vector<uint8_t>(text.begin(), text.end());
}

std::optional<GroupRoles> decode_group_roles(const std::vector<uint8_t>& data) {
  // The last argument turns exceptions off: broken JSON comes back as a discarded value, which the
  // object test below refuses.
  auto j = nlohmann::json::parse(data.begin(), data.end(), nullptr, false);
  // The form without "perms" is that of groups made before it was carried, and of every
  // group that never set its permissions.
  if (!j.is_object() || (j.size() != 3 && j.size() != 4)) return std::nullopt;
  auto banned = j.find("banned");
  auto owner = j.find("owner");
  auto roles = j.find("roles");
  if (banned == j.end() || owner == j.end() || roles == j.end()) return std::nullopt;
  if (!banned->is_array() || !owner->is_string() || !roles->is_object()) return std::nullopt;
  GroupRoles out;
  // Three keys are known to be present by now, so a fourth must be "perms"; a key of another name
  // is refused.
  if (j.size() == 4) {
    auto perms = j.find("perms");
    if (perms == j.end() || !perms->is_string() || !perms_text_fits(perms->get_ref<const std::string&>()))
      return std::nullopt;
    out.perms = perms->get<std::string>();
  }
  out.owner = owner->get<std::string>();
  if (!is_member_id(out.owner)) return std::nullopt;
  for (const auto& b : *banned) {
    if (!b.is_string() || !is_member_id(b.get<std::string>())) return std::nullopt;
    // The set swallows duplicates: ["a","a"] becomes ["a"], and the comparison of encodings at the
    // end then refuses the record.
    out.banned.insert(b.get<std::string>());
  }
  // A plain member is expressed by having no entry, so "member" is refused as a role here just as
  // "owner" is.
  for (const auto& [who, role] : roles->items()) {
    if (!role.is_string() || !is_member_id(who) || who == out.owner || !known_role(role.get<std::string>()))
      return std::nullopt;
    out.roles[who] = role.get<std::string>();
  }
  if (out.banned.contains(out.owner)) return std::nullopt;
  // Anything but the one encoding (duplicates, order, spacing) is refused.
  if (encode_group_roles(out) != data) return std::nullopt;
  return out;
}

ContextRoles roles_in_context(const std::vector<mls::Extension>& extensions) {
  ContextRoles out;
  for (const auto& e : extensions) {
    if (e.extension_type != crypto::kGroupRolesExtension) continue;
    // The first extension of this type decides. Without one, neither roles nor error is set, which
    // callers can tell from a record that does not read.
    out.roles = decode_group_roles(e.extension_data);
    if (!out.roles) out.error = "the group's roles do not read";
    return out;
  }
  return out;
}

std::vector<mls::Extension> with_roles(std::vector<mls::Extension> extensions, const GroupRoles& roles) {
  // Each earlier record is removed before the new one is appended, since roles_in_context would
  // stop at an old one.
  std::erase_if(extensions, [](const mls::Extension& e) { return e.extension_type == crypto::kGroupRolesExtension; });
  extensions.push_back({crypto::kGroupRolesExtension, encode_group_roles(roles)});
  return extensions;
}

std::optional<std::string> roles_change_refused(const GroupRoles& before, const GroupRoles& after,
                                                const std::string& committer,
                                                const std::vector<std::string>& members) {
  // The rank comes from the record before the change, so a commit cannot raise its maker and lean
  // on the new rank.
  const int rank = before.rank_of(committer);
  const bool in_group = std::find(members.begin(), members.end(), after.owner) != members.end();
  if (after.owner != before.owner) {
    if (committer != before.owner) return "only the owner hands the group on";
    if (!in_group) return "the new owner is not in the group";
  }
  if (after.perms != before.perms && rank < 2) return "the committer may not change the permissions";
  // Placed after the hand-over test, so that even the owner cannot pass the group to somebody
  // outside it.
  if (rank == 3) return std::nullopt;
  // Below the owner: roles only below the own rank, given to and taken from members below it.
  std::set<std::string> touched;
  for (const auto& [who, role] : before.roles) touched.insert(who);
  for (const auto& [who, role] : after.roles) touched.insert(who);
  for (const auto& who : touched) {
    // Effective roles are compared, not map entries, so an entry that changes nothing for the
    // account needs no right.
    const std::string was = before.role_of(who), now = after.role_of(who);
    if (was == now) continue;
    // Both the old and the new role must lie below the committer's. An admin (2) may make a member
    // a moderator, 0 to 1, but may neither appoint nor demote another admin, as 2 is not below 2.
    if (!(role_rank(now) < rank && role_rank(was) < rank)) return "the committer may not make " + who + " " + now;
  }
  std::vector<std::string> changed;
  // Leaves the ids found in just one of the sets, the newly banned and the newly unbanned. It
  // needs sorted input, which the sets give.
  std::set_symmetric_difference(before.banned.begin(), before.banned.end(), after.banned.begin(), after.banned.end(),
                                std::back_inserter(changed));
  for (const auto& who : changed) {
    if (rank < 1) return "the committer may not ban or unban";
    // Only a new ban looks at the target's rank; lifting one takes rank 1 and no more.
    if (after.banned.contains(who) && before.rank_of(who) >= rank) return "the committer may not ban " + who;
  }
  return std::nullopt;
}

std::vector<ChatEvent> roles_changes(const GroupRoles& before, const GroupRoles& after) {
  std::vector<ChatEvent> out;
  if (after.owner != before.owner) out.emplace_back(ChatEvent::SetOwner{after.owner});
  std::set<std::string> touched;
  for (const auto& [who, role] : before.roles) touched.insert(who);
  for (const auto& [who, role] : after.roles) touched.insert(who);
  for (const auto& who : touched) {
    // The SetOwner event already tells the new owner's role.
    if (who == after.owner) continue;
    if (before.role_of(who) != after.role_of(who)) out.emplace_back(ChatEvent::SetRole{who, after.role_of(who)});
  }
  std::vector<std::string> changed;
  std::set_symmetric_difference(before.banned.begin(), before.banned.end(), after.banned.begin(), after.banned.end(),
                                std::back_inserter(changed));
  for (const auto& who : changed) out.emplace_back(ChatEvent::SetBan{who, after.banned.contains(who)});
  if (after.perms != before.perms) out.emplace_back(ChatEvent::SetPerms{after.perms.value_or("")});
  return out;
}

}  // namespace mavo::core
