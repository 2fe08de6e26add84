// What a receiver lets a commit do in a group with an owner: the committer's rank must
// allow every Add and Remove in it, and every change of the roles and bans the group's
// context carries. A refused commit is never merged, so a member without the rank cannot
// change who is in the group, or who may do what, on any other device.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "mavo/core/engine/client.h"
#include "mavo/core/group/group_roles.h"
#include "mavo/core/group/perms.h"

namespace mavo::core {

namespace {

using Json = nlohmann::json;

std::string leavers_key(std::string_view chat_id) { return "leavers:" + std::string(chat_id); }

}  // namespace

CoreResult<std::set<std::string>> Client::leavers(std::string_view chat_id) {
  auto v = store->kv_get(leavers_key(chat_id));
  if (!v) return std::unexpected(v.error());
  std::set<std::string> out;
  if (!*v) return out;
  auto j = Json::parse(base::to_string(**v), nullptr, false);
  if (!j.is_array()) return out;
  for (const auto& e : j)
    if (e.is_string()) out.insert(e.get<std::string>());
  return out;
}

CoreResult<void> Client::set_leaver(std::string_view chat_id, std::string_view who, bool leaving) {
  auto list = leavers(chat_id);
  if (!list) return std::unexpected(list.error());
  const bool had = list->contains(std::string(who));
  if (had == leaving) return {};
  if (leaving) {
    // Bounded: a leaver is one of the group's members, and members are bounded.
    if (list->size() >= 4096) return {};
    list->insert(std::string(who));
  } else {
    list->erase(std::string(who));
  }
  return store->kv_set(leavers_key(chat_id), base::as_bytes(Json(*list).dump()));
}

CoreResult<std::optional<GroupRoles>> Client::stored_group_roles(std::string_view chat_id) {
  auto owner = store->chat_owner(chat_id);
  if (!owner) return std::unexpected(owner.error());
  if (!*owner) return std::optional<GroupRoles>();
  GroupRoles view;
  view.owner = **owner;
  auto roles = chat_roles(chat_id);
  if (!roles) return std::unexpected(roles.error());
  for (auto& [who, role] : *roles)
    if (who != view.owner && role_rank(role) > 0) view.roles[who] = role;
  auto banned = banned_members(chat_id);
  if (!banned) return std::unexpected(banned.error());
  view.banned.insert(banned->begin(), banned->end());
  auto perms = store->chat_perms(chat_id);
  if (!perms) return std::unexpected(perms.error());
  if (!perms->empty()) view.perms = std::move(*perms);
  return std::optional<GroupRoles>(std::move(view));
}

std::optional<CoreError> Client::commit_refused(const OpenChat& chat, std::string_view committer,
                                                const mls::StagedCommit& staged) {
  auto refuse = [](std::string why) { return CoreError(CoreError::Decode, "commit refused: " + why); };
  // The roles and permissions of the epoch the commit is made in: every member at that
  // epoch holds the same ones. A group made before they were carried there falls back to
  // this device's copy.
  const auto& context_extensions = chat.group.context().extensions;
  auto in_context = roles_in_context(context_extensions);
  if (in_context.error) return refuse(*in_context.error);
  GroupRoles view;
  if (in_context.roles) {
    view = std::move(*in_context.roles);
  } else {
    auto stored = stored_group_roles(chat.chat_id);
    if (!stored) return stored.error();
    // Direct chats and the account's own group have no ranks.
    if (!*stored) return std::nullopt;
    view = std::move(**stored);
  }
  const std::string by(committer);
  const int rank = view.rank_of(by);
  // A banned account that still has a leaf (a ban committed without its removal) changes
  // nothing: the ban is the group's word that it takes no part.
  if (view.is_banned(by)) return refuse("the committer is banned");
  std::optional<std::set<std::string>> left;
  std::vector<std::string> members = *member_accounts(chat.group);

  for (const auto& p : staged.proposals()) {
    if (const auto* add = std::get_if<mls::Add>(&p.content)) {
      auto id = crypto::credential_identity(add->key_package.leaf_node.credential);
      if (!id) return refuse("an added leaf has no identity");
      std::string who = base::to_string(*id);
      // Under either spelling of its id: a banned account that names itself the other
      // way is still banned.
      if (view.is_banned(who)) return refuse("it adds a banned member");
      members.push_back(who);
      // A member brings in its own new device whatever its rank.
      if (same_account(who, committer)) continue;
      if (!view.may_add(by)) return refuse("the committer may not add members");
    } else if (const auto* rem = std::get_if<mls::Remove>(&p.content)) {
      auto m = chat.group.member(rem->removed);
      if (!m) return refuse("it removes an empty leaf");
      auto id = crypto::credential_identity(m->credential);
      if (!id) return refuse("a removed leaf has no identity");
      std::string who = base::to_string(*id);
      // Its own other devices, and devices their account revoked, anyone may take out.
      if (same_account(who, committer)) continue;
      auto revoked = is_revoked(who, device_fingerprint(m->signature_key));
      if (!revoked) return revoked.error();
      if (*revoked) continue;
      if (same_account(view.owner, who)) return refuse("nobody removes the owner");
      if (!left) {
        auto l = leavers(chat.chat_id);
        if (!l) return l.error();
        left = std::move(*l);
      }
      // A member who said it leaves is taken out by whoever works its leave off.
      if (left->contains(who)) continue;
      if (view.rank_of(who) >= rank) return refuse("the committer may not remove " + who);
    } else if (std::holds_alternative<mls::ReInit>(p.content) ||
               std::holds_alternative<mls::ExternalInit>(p.content)) {
      if (rank < 3) return refuse("only the owner changes the group itself");
    }
  }
  // The context last, once every member the commit adds is known.
  for (const auto& p : staged.proposals()) {
    const auto* gce = std::get_if<mls::GroupContextExtensions>(&p.content);
    if (!gce) continue;
    auto others = [](std::vector<mls::Extension> list) {
      std::erase_if(list, [](const mls::Extension& e) { return e.extension_type == crypto::kGroupRolesExtension; });
      return list;
    };
    if (others(gce->extensions) != others(context_extensions) && rank < 3)
      return refuse("only the owner changes the group itself");
    auto after = roles_in_context(gce->extensions);
    if (after.error) return refuse(*after.error);
    if (!after.roles) {
      if (in_context.roles) return refuse("it drops the group's roles");
      continue;
    }
    if (auto why = roles_change_refused(view, *after.roles, by, members)) return refuse(*why);
  }
  return std::nullopt;
}

namespace {

std::string roles_fixed_key(std::string_view chat_id) { return "ctxroles:" + std::string(chat_id); }

}  // namespace

CoreResult<void> Client::adopt_context_roles(std::string_view chat_id, const mls::Group& group) {
  auto in = mavo::core::roles_in_context(group.context().extensions);
  if (!in.roles) return {};
  const auto& r = *in.roles;
  return store->transaction([&]() -> CoreResult<void> {
    if (auto w = store->set_chat_owner(chat_id, r.owner); !w) return w;
    if (auto w = store->set_chat_perms(chat_id, r.perms ? OptText(*r.perms) : OptText()); !w) return w;
    if (auto w = store->set_chat_admins(chat_id, Json(r.roles).dump()); !w) return w;
    if (auto w = store->set_chat_banned(chat_id, Json(std::vector<std::string>(r.banned.begin(), r.banned.end())).dump());
        !w)
      return w;
    static constexpr uint8_t kOne[] = {1};
    return store->kv_set(roles_fixed_key(chat_id), base::BytesView(kOne, 1));
  });
}

CoreResult<bool> Client::roles_fixed(std::string_view chat_id) {
  auto v = store->kv_get(roles_fixed_key(chat_id));
  if (!v) return std::unexpected(v.error());
  return v->has_value();
}

}  // namespace mavo::core
