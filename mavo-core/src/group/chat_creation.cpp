// A new group or channel with its first members, and a direct chat started with a peer.
#include <cstdio>
#include <memory>
#include <set>

#include "group/commits.h"
#include "group/outbox.h"
#include "mavo/core/group/welcome.h"
#include "mavo/wire/relay_auth.h"

namespace mavo::core {

Task<CoreResult<std::vector<std::string>>> Client::create_group_chat(std::string chat_id, std::string name, bool channel,
                                                                    std::optional<std::string> ckey,
                                                                    std::vector<Invitee> invitees) {
  MlsBackup backup(member);
  // Every key package is checked first; those that pass go into one commit, and its one
  // Welcome goes to each of them.
  std::vector<std::string> skipped, added;
  std::vector<mls::KeyPackage> checked;
  std::set<base::Bytes> leaf_keys{member.signature_key};
  for (auto& inv : invitees) {
    const bool device = !inv.address.empty();
    if (!inv.key_package) {
      if (!device) skipped.push_back(inv.id);
      continue;
    }
    auto kp = member.check_key_package(inv.id, *inv.key_package);
    // A leaf key already in the commit (or this device's own) would spoil it for all; a
    // package filed under another device's name is not followed.
    bool fits = kp && leaf_keys.insert(kp->leaf_node.signature_key).second;
    if (fits && device) {
      auto addr = wire::split_address(inv.address);
      fits = addr && addr->device && *addr->device == device_fingerprint(kp->leaf_node.signature_key);
    }
    if (!fits) {
      if (!device) skipped.push_back(inv.id);
      continue;
    }
    checked.push_back(std::move(*kp));
    added.push_back(device ? inv.address : inv.id);
  }
  // The owner's context carries the roles and bans from the start, unless a device made
  // before there were such roles is among the invited: its leaf could not hold them.
  GroupRoles roles;
  roles.owner = identity;
  const std::vector<mls::Extension> context = with_roles({}, roles);
  const bool all_hold = std::all_of(checked.begin(), checked.end(), [&](const mls::KeyPackage& kp) {
    return mls::supports_extensions(kp.leaf_node, context);
  });
  auto g = member.create_group(all_hold ? context : std::vector<mls::Extension>());
  if (!g) co_return std::unexpected(CoreError(g.error()));
  base::Bytes welcome;
  if (!checked.empty()) {
    auto made = member.add_peers(*g, checked);
    if (!made) {
      backup.restore(member);
      co_return std::unexpected(CoreError(made.error()));
    }
    welcome = std::move(made->second);
    restock(*this, *g);
  }
  WelcomeMeta meta;
  meta.chat_id = chat_id;
  meta.name = name;
  meta.owner = identity;
  meta.channel = channel;
  meta.ckey = ckey;
  auto envelope = std::make_shared<const base::Bytes>(build_welcome_envelope(meta, welcome));
  const std::string inbox = mailbox_name(chat_id, own_chat_address(*g));
  auto undo = [&]() {
    backup.restore(member);
    (void)store->transaction([&]() -> CoreResult<void> {
      if (auto r = save_mls_snapshot(); !r) return r;
      SqlValue p[] = {std::string_view(chat_id)};
      auto r = store->connection().sql_execute("DELETE FROM chats WHERE chat_id = ?1", p);
      if (!r) return std::unexpected(r.error());
      return {};
    });
  };
  auto saved = store->transaction([&]() -> CoreResult<void> {
    if (auto r = save_mls_snapshot(); !r) return r;
    if (auto r = store->upsert_chat(chat_id, g->group_id(), inbox); !r) return r;
    if (auto r = store->set_chat_name(chat_id, name, true); !r) return r;
    if (channel)
      if (auto r = store->set_chat_channel(chat_id); !r) return r;
    if (auto r = store->set_chat_owner(chat_id, identity); !r) return r;
    return adopt_context_roles(chat_id, *g);
  });
  if (!saved) {
    undo();
    co_return std::unexpected(std::move(saved.error()));
  }
  // The invitations go from memory (one Welcome, n mailboxes); only those that missed are
  // kept to be sent again, so a large group's Welcome is not written n times.
  std::vector<OwedDelivery> owed;
  owed.reserve(added.size());
  for (const auto& m : added) owed.push_back({Owed::Welcome, m, m + "-welcome", envelope});
  FanOut fan;
  auto left = co_await deliver(*transport, std::move(owed), fan, std::set<std::string>());
  if (!added.empty() && fan.ok == 0) {
    // Nothing left this device: the group is taken back as if never made.
    undo();
    co_return std::unexpected(fan.last ? std::move(*fan.last) : CoreError(CoreError::Transport, "no recipient reachable"));
  }
  if (!left.empty()) {
    std::fprintf(stderr, "mavo-core: %zu of %zu invitations to %s are sent again later\n", left.size(), added.size(),
                 chat_id.c_str());
    (void)save_outbox(*store, chat_id, left);
  }
  OpenChat open(std::move(*g));
  open.peer_inbox = inbox;
  open.chat_id = chat_id;
  open.started_at = now_ms();
  open.started_here = true;
  chats.insert_or_assign(chat_id, std::move(open));
  co_return skipped;
}

Task<CoreResult<void>> Client::start_direct_chat(std::string chat_id, std::string peer, base::Bytes key_package) {
  // Until the chat is on disk with the invitation it owes, a failure puts the MLS state
  // back: no half-made group stays behind to be saved by a later snapshot.
  MlsBackup backup(member);
  auto g = member.create_group();
  if (!g) {
    backup.restore(member);
    co_return std::unexpected(CoreError(g.error()));
  }
  auto made = member.add_peer(*g, peer, key_package);
  if (!made) {
    backup.restore(member);
    co_return std::unexpected(CoreError(made.error()));
  }
  auto mailbox = my_mailbox(chat_id);
  if (!mailbox) {
    backup.restore(member);
    co_return std::unexpected(mailbox.error());
  }
  WelcomeMeta meta;
  meta.chat_id = chat_id;
  meta.mailbox = *mailbox;
  std::string inbox = mailbox_name(chat_id, peer);
  std::vector<OwedDelivery> owed{{Owed::Welcome, peer, peer + "-welcome",
                                  std::make_shared<const base::Bytes>(build_welcome_envelope(meta, made->second))}};
  // The group, its row and the invitation it owes reach the disk before the invitation
  // leaves: a crash after that finds the chat, and the receive loop sends what is owed.
  auto saved = store->transaction([&]() -> CoreResult<void> {
    if (auto r = save_mls_snapshot(); !r) return r;
    if (auto r = store->upsert_chat(chat_id, g->group_id(), inbox); !r) return r;
    return save_outbox(*store, chat_id, owed);
  });
  if (!saved) {
    backup.restore(member);
    co_return saved;
  }
  FanOut fan;
  auto left = co_await deliver(*transport, owed, fan, std::set<std::string>());
  if (!left.empty()) {
    // Never sent: the chat is taken back as if it had not been started.
    backup.restore(member);
    (void)store->transaction([&]() -> CoreResult<void> {
      if (auto r = save_mls_snapshot(); !r) return r;
      if (auto r = save_outbox(*store, chat_id, {}); !r) return r;
      SqlValue p[] = {std::string_view(chat_id)};
      auto r = store->connection().sql_execute("DELETE FROM chats WHERE chat_id = ?1", p);
      if (!r) return std::unexpected(r.error());
      return {};
    });
    co_return std::unexpected(fan.last ? std::move(*fan.last) : CoreError(CoreError::Transport, "welcome not sent"));
  }
  // Sent: a failure to note it only sends it once more.
  (void)save_outbox(*store, chat_id, {});
  OpenChat open(std::move(*g));
  open.peer_inbox = std::move(inbox);
  open.chat_id = chat_id;
  open.peer = std::move(peer);
  open.started_at = now_ms();
  open.started_here = true;
  auto& opened = chats.insert_or_assign(chat_id, std::move(open)).first->second;
  // The peer's other devices and our own join too; an account that has no other device
  // out has nothing to add.
  for (const std::string& who : {std::string(opened.peer), identity}) {
    auto more = co_await add_member(opened, who);
    if (!more && more.error().kind() != CoreError::NoKeyPackage)
      std::fprintf(stderr, "mavo-core: other devices were not added to %s: %s\n", chat_id.c_str(),
                   more.error().message().c_str());
  }
  co_return CoreResult<void>{};
}

}  // namespace mavo::core
