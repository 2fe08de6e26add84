#pragma once
// A group's owner, roles, bans and permissions as its MLS group context carries them:
// every epoch fixes them, so every member judges a commit (and what the permissions
// govern) by the same ones, those of the epoch it is made in. Only a commit of a member
// whose rank allows it changes them.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "mavo/core/group/perms.h"
#include "mavo/core/event/chat_event.h"
#include "mls/types.h"

namespace mavo::core {

struct GroupRoles {
  std::string owner;
  std::map<std::string, std::string> roles;  // "admin" or "moderator"; members are not listed
  std::set<std::string> banned;
  // The permissions text exactly as the admin gave it; none when never set.
  std::optional<std::string> perms;
  bool operator==(const GroupRoles&) const = default;

  // Of the account, under either spelling of its id (same_account): the highest role
  // listed for it.
  std::string role_of(const std::string& who) const;
  int rank_of(const std::string& who) const;
  // Whether the account is banned, under either spelling of its id.
  bool is_banned(const std::string& who) const;
  // Whether the account may bring others in: not banned, and a moderator or above, or
  // anyone where the permissions let members add.
  bool may_add(const std::string& who) const;
  // The record the text reads as; the default when there is none.
  Perms permissions() const;
};

// The highest role `roles` lists for the account of `who`, under either spelling of its id
// (same_account); "member" when it lists none.
std::string listed_role(const std::map<std::string, std::string>& roles, std::string_view who);

// The longest permissions text a group carries: a record of five members, with room for
// spacing and members this version does not know.
inline constexpr size_t kMaxPermsText = 4096;
// Whether `text` may be a group's permissions: it reads as a record and fits.
bool perms_text_fits(std::string_view text);

// The one encoding of the roles; a reader takes no other spelling. Groups that never set
// their permissions carry no "perms" member.
std::vector<uint8_t> encode_group_roles(const GroupRoles& roles);
std::optional<GroupRoles> decode_group_roles(const std::vector<uint8_t>& data);

// Absent when the context has no roles extension (a group made before there was one, a
// direct chat); an error text when it has one that does not read.
struct ContextRoles {
  std::optional<GroupRoles> roles;
  std::optional<std::string> error;
};
ContextRoles roles_in_context(const std::vector<mls::Extension>& extensions);

// The context's extensions with the roles set to `roles` and everything else kept.
std::vector<mls::Extension> with_roles(std::vector<mls::Extension> extensions, const GroupRoles& roles);

// Why `committer`, ranked by `before`, may not turn `before` into `after`; none when it
// may. `members` are the accounts in the group once the commit is applied.
std::optional<std::string> roles_change_refused(const GroupRoles& before, const GroupRoles& after,
                                                const std::string& committer,
                                                const std::vector<std::string>& members);

// The changes from `before` to `after` as the role, ban, owner and permission events that
// once told them, for whoever follows a chat's events (the page's view of the group).
std::vector<ChatEvent> roles_changes(const GroupRoles& before, const GroupRoles& after);

}  // namespace mavo::core
