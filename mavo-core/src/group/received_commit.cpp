// What happens when another member's commit arrives: who made it and whom it adds or
// removes are checked before it is merged, and the chat is told who joined and left.
#include <algorithm>
#include <cstdio>

#include "base/encoding.h"
#include "engine/incoming.h"
#include "event/utf8.h"
#include "mavo/core/engine/client.h"
#include "mavo/core/group/group_roles.h"

namespace mavo::core {

// A commit of another member: its committer, its Adds and Removes checked, then merged,
// with the notices of who joined and left. Gives the error to try it again for; none when
// it is taken or refused for good.
std::optional<CoreError> Client::take_commit(OpenChat& chat, crypto::ReceivedMessage& processed, uint8_t attempts,
                                             std::vector<ReceivedEvent>& items) {
  std::string sender_id;
  std::optional<base::Bytes> device_key;
  auto refused = sender_refused(processed, sender_id, device_key);
  if (refused) {
    if (refused->kind() == CoreError::Storage) return *refused;
    log_drop(chat.chat_id, attempts + 1u, refused->message());
    return std::nullopt;
  }
  auto& staged = *processed.staged_commit;
  if (auto no = commit_refused(chat, sender_id, staged)) {
    if (no->kind() == CoreError::Storage) return *no;
    log_drop(chat.chat_id, attempts + 1u, no->message());
    return std::nullopt;
  }
  std::vector<std::string> added, removed;
  bool self_removed = false;
  for (const auto& p : staged.proposals()) {
    if (const auto* add = std::get_if<mls::Add>(&p.content)) {
      auto mc = crypto::decode_basic_credential(add->key_package.leaf_node.credential);
      if (!mc) return CoreError(mc.error());
      if (auto b = crypto::verify_credential_binding(*mc, add->key_package.leaf_node.signature_key); !b) {
        return CoreError(b.error());
      }
      std::string id = base::to_string(mc->identity);
      if (!is_member_id(id)) return CoreError(CoreError::Decode, "added member has no member id");
      auto revoked = is_revoked(id, device_fingerprint(add->key_package.leaf_node.signature_key));
      if (!revoked) return revoked.error();
      if (*revoked) {
        // A revoked device never joins through us: the commit is refused, not merged.
        log_drop(chat.chat_id, attempts + 1u, "a commit adds a revoked device");
        return std::nullopt;
      }
      added.push_back(std::move(id));
    } else if (const auto* rem = std::get_if<mls::Remove>(&p.content)) {
      auto m = chat.group.member(rem->removed);
      if (!m) continue;
      auto id = crypto::credential_identity(m->credential);
      if (!id) continue;
      // Another device of this account may go; this one goes only with its own leaf.
      if (rem->removed == chat.group.own_leaf_index()) self_removed = true;
      removed.push_back(base::to_string(*id));
    }
  }

  const auto roles_before = roles_in_context(chat.group.context().extensions).roles;
  if (auto r = member.merge_commit(chat.group, std::move(*processed.staged_commit)); !r) {
    return CoreError(crypto::CryptoError(crypto::CryptoError::GroupOperation, r.error().detail()));
  }
  // The epoch's roles and bans are the ones the rest of the program reads.
  if (auto r = adopt_context_roles(chat.chat_id, chat.group); !r) {
    std::fprintf(stderr, "mavo-core: the roles of %s after a commit were not stored: %s\n", chat.chat_id.c_str(),
                 r.error().message().c_str());
  }
  if (auto after = roles_in_context(chat.group.context().extensions).roles; after && roles_before) {
    for (auto& e : roles_changes(*roles_before, *after)) items.push_back({sender_id, std::move(e)});
  }
  // The new epoch is saved with the batch, in the same transaction as the read position
  // (apply_and_save): saving it here as well wrote a 1,000-member tree twice per commit.
  for (const auto& r : removed) (void)set_leaver(chat.chat_id, r, false);
  auto sys = [&](const std::string& body) {
    auto r = store->insert_text_message(chat.chat_id, "", kSystemSender, body, unix_time_ms(), "");
    if (!r) std::fprintf(stderr, "mavo-core: a system message in %s was not stored\n", chat.chat_id.c_str());
  };
  if (self_removed) {
    sys("removed_from_group");
  } else if (!added.empty() || !removed.empty()) {
    auto ch = store->chat_is_channel(chat.chat_id);
    bool channel = ch && *ch;
    const auto accounts = member_accounts(chat.group);
    const auto& members = *accounts;
    bool marked = false;
    for (const auto& a : added) {
      if (std::count(members.begin(), members.end(), a) < 2) {
        marked = true;
        if (!channel) sys("joined:" + a);
      }
    }
    for (const auto& r : removed) {
      // An account that keeps another device in the chat has not left it.
      if (utf8_error_at(r) || std::count(members.begin(), members.end(), r) > 0) continue;
      marked = true;
      if (!channel) sys("left:" + r);
    }
    if (!marked && !channel) sys("encryption_changed");
  }
  return std::nullopt;
}

}  // namespace mavo::core
