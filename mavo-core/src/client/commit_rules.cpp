// What a receiver lets a commit do in a group with an owner: the committer's rank must
// allow every Add and Remove in it. A refused commit is never merged, so a member
// without the rank cannot change who is in the group on any other device.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "mavo/core/client/client.h"
#include "mavo/core/client/perms.h"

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

std::optional<CoreError> Client::commit_refused(const OpenChat& chat, std::string_view committer,
                                                const mls::StagedCommit& staged) {
  auto owner = store->chat_owner(chat.chat_id);
  if (!owner) return owner.error();
  // Direct chats and the account's own group have no ranks.
  if (!*owner) return std::nullopt;
  auto mine = role_of(chat.chat_id, committer);
  if (!mine) return mine.error();
  const int rank = role_rank(*mine);
  auto banned = banned_members(chat.chat_id);
  if (!banned) return banned.error();
  std::optional<std::set<std::string>> left;
  auto refuse = [](std::string why) { return CoreError(CoreError::Decode, "commit refused: " + why); };

  for (const auto& p : staged.proposals()) {
    if (const auto* add = std::get_if<mls::Add>(&p.content)) {
      auto id = crypto::credential_identity(add->key_package.leaf_node.credential);
      if (!id) return refuse("an added leaf has no identity");
      std::string who = base::to_string(*id);
      if (std::find(banned->begin(), banned->end(), who) != banned->end()) return refuse("it adds a banned member");
      // A member brings in its own new device whatever its rank.
      if (who == committer) continue;
      if (rank >= 1) continue;
      auto perms = store->chat_perms(chat.chat_id);
      if (!perms) return perms.error();
      auto parsed = perms->empty() ? std::expected<Perms, std::string>(Perms{}) : parse_perms(*perms);
      if (!parsed || parsed->add != true) return refuse("the committer may not add members");
    } else if (const auto* rem = std::get_if<mls::Remove>(&p.content)) {
      auto m = chat.group.member(rem->removed);
      if (!m) return refuse("it removes an empty leaf");
      auto id = crypto::credential_identity(m->credential);
      if (!id) return refuse("a removed leaf has no identity");
      std::string who = base::to_string(*id);
      // Its own other devices, and devices their account revoked, anyone may take out.
      if (who == committer) continue;
      auto revoked = is_revoked(who, device_fingerprint(m->signature_key));
      if (!revoked) return revoked.error();
      if (*revoked) continue;
      if (**owner == who) return refuse("nobody removes the owner");
      if (!left) {
        auto l = leavers(chat.chat_id);
        if (!l) return l.error();
        left = std::move(*l);
      }
      // A member who said it leaves is taken out by whoever works its leave off.
      if (left->contains(who)) continue;
      auto theirs = role_of(chat.chat_id, who);
      if (!theirs) return theirs.error();
      if (role_rank(*theirs) >= rank) return refuse("the committer may not remove " + who);
    } else if (std::holds_alternative<mls::ReInit>(p.content) ||
               std::holds_alternative<mls::GroupContextExtensions>(p.content) ||
               std::holds_alternative<mls::ExternalInit>(p.content)) {
      if (rank < 3) return refuse("only the owner changes the group itself");
    }
  }
  return std::nullopt;
}

}  // namespace mavo::core
