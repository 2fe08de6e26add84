// Adding and removing members: commits, invitations, system messages. A commit that
// reached nobody is taken back, so a failed fan-out never forks the group.
#include <algorithm>
#include <cstdio>
#include <set>

#include "base/encoding.h"
#include "base/endian.h"
#include "event/utf8.h"
#include "mavo/core/client/client.h"
#include "client/columns.h"
#include "mavo/core/client/welcome.h"

namespace mavo::core {

namespace {

// A commit that never leaves this device is taken back.
struct Rollback {
  MlsBackup backup;

  explicit Rollback(const crypto::Member& m) : backup(m) {}
  CoreResult<void> restore(Client& c, OpenChat& chat) {
    if (auto r = backup.restore(c.member, chat); !r) return r;
    return c.save_mls_snapshot();
  }
};

struct FanOut {
  size_t ok = 0;
  std::optional<CoreError> last;
};

// Deliveries of a membership commit (and its Welcome) that are owed: written with the
// state that made them, taken off as they reach the relay, and sent again by the receive
// loop until they do, so that no member falls out of the group for one missed enqueue.
enum class Owed : uint8_t { Commit = 0, Removal = 1, Welcome = 2 };

struct OwedDelivery {
  Owed kind = Owed::Commit;
  std::string member;   // whom it is for
  std::string mailbox;
  base::Bytes blob;
};

std::string outbox_key(std::string_view chat_id) { return "outbox:" + std::string(chat_id); }

CoreResult<std::vector<OwedDelivery>> load_outbox(Store& store, std::string_view chat_id) {
  std::vector<OwedDelivery> out;
  auto v = store.kv_get(outbox_key(chat_id));
  if (!v) return std::unexpected(v.error());
  if (!*v) return out;
  base::Reader r(**v);
  while (!r.empty()) {
    auto kind = r.u8();
    auto member = kind ? r.u32_be() : std::nullopt;
    auto member_bytes = member ? r.copy(*member) : std::nullopt;
    auto box = member_bytes ? r.u32_be() : std::nullopt;
    auto box_bytes = box ? r.copy(*box) : std::nullopt;
    auto blob = box_bytes ? r.u32_be() : std::nullopt;
    auto blob_bytes = blob ? r.copy(*blob) : std::nullopt;
    if (!blob_bytes || *kind > 2) break;
    out.push_back({static_cast<Owed>(*kind), base::to_string(*member_bytes), base::to_string(*box_bytes),
                   std::move(*blob_bytes)});
  }
  return out;
}

CoreResult<void> save_outbox(Store& store, std::string_view chat_id, const std::vector<OwedDelivery>& list) {
  if (list.empty()) {
    auto have = store.kv_get(outbox_key(chat_id));
    if (!have) return std::unexpected(have.error());
    if (!*have) return {};
  }
  base::Writer w;
  for (const auto& d : list) {
    w.u8(static_cast<uint8_t>(d.kind));
    for (std::string_view t : {std::string_view(d.member), std::string_view(d.mailbox)}) {
      w.u32_be(static_cast<uint32_t>(t.size()));
      w.bytes(base::as_bytes(t));
    }
    w.u32_be(static_cast<uint32_t>(d.blob.size()));
    w.bytes(d.blob);
  }
  return store.kv_set(outbox_key(chat_id), w.take());
}

// The new state and what it owes to others reach the disk together. Gives the members
// that were owed something already: they must get that first.
CoreResult<std::set<std::string>> save_with_owed(Client& c, std::string_view chat_id,
                                                 const std::vector<OwedDelivery>& owed) {
  std::set<std::string> behind;
  auto saved = c.store->transaction([&]() -> CoreResult<void> {
    if (auto r = c.save_mls_snapshot(); !r) return r;
    auto list = load_outbox(*c.store, chat_id);
    if (!list) return std::unexpected(list.error());
    for (const auto& d : *list) behind.insert(d.member);
    list->insert(list->end(), owed.begin(), owed.end());
    return save_outbox(*c.store, chat_id, *list);
  });
  if (!saved) return std::unexpected(saved.error());
  return behind;
}

// Sends what `owed` holds in order, recipient by recipient; a recipient that fails gets
// nothing later this time, so its commits never arrive out of order. Gives what is left.
Task<std::vector<OwedDelivery>> deliver(RelayTransport& t, std::vector<OwedDelivery> owed, FanOut& fan,
                                        std::set<std::string> skip) {
  std::vector<OwedDelivery> left;
  std::set<std::string> failed = std::move(skip);
  for (auto& d : owed) {
    if (failed.contains(d.member)) {
      left.push_back(std::move(d));
      continue;
    }
    std::string box = d.mailbox;
    base::Bytes copy = d.blob;
    auto sent = co_await t.enqueue(std::move(box), std::move(copy));
    if (sent) {
      ++fan.ok;
      continue;
    }
    fan.last = std::move(sent.error());
    failed.insert(d.member);
    left.push_back(std::move(d));
  }
  co_return left;
}

CoreResult<void> drop_owed(Client& c, std::string_view chat_id, const std::vector<OwedDelivery>& mine,
                           const std::vector<OwedDelivery>& still_owed) {
  auto list = load_outbox(*c.store, chat_id);
  if (!list) return std::unexpected(list.error());
  // This step's entries are the last ones; what of them is still owed replaces them.
  size_t keep = list->size() >= mine.size() ? list->size() - mine.size() : 0;
  list->resize(keep);
  list->insert(list->end(), still_owed.begin(), still_owed.end());
  return save_outbox(*c.store, chat_id, *list);
}

}  // namespace

Task<CoreResult<void>> Client::resend_owed(OpenChat& chat) {
  auto owed = load_outbox(*store, chat.chat_id);
  if (!owed) co_return std::unexpected(owed.error());
  if (owed->empty()) co_return CoreResult<void>{};
  auto members = member_identities(crypto::group_members(chat.group));
  auto in_group = [&](const std::string& m) { return std::find(members.begin(), members.end(), m) != members.end(); };
  // A member removed since is owed what leads up to its removal, so that it can read
  // the news; one who left otherwise is owed nothing more.
  std::set<std::string> removed;
  for (const auto& d : *owed)
    if (d.kind == Owed::Removal) removed.insert(d.member);
  std::vector<OwedDelivery> due;
  for (auto& d : *owed) {
    if (in_group(d.member) || removed.contains(d.member)) due.push_back(std::move(d));
  }
  FanOut fan;
  auto left = co_await deliver(*transport, std::move(due), fan, std::set<std::string>());
  if (auto r = save_outbox(*store, chat.chat_id, left); !r) co_return r;
  if (!left.empty() && fan.last) co_return std::unexpected(std::move(*fan.last));
  co_return CoreResult<void>{};
}

Task<CoreResult<void>> Client::add_member(OpenChat& chat, std::string member_id) {
  if (!is_member_id(member_id)) co_return core_fail(CoreError::Decode, "not a member id");
  auto banned = banned_members(chat.chat_id);
  if (!banned) co_return std::unexpected(banned.error());
  if (std::find(banned->begin(), banned->end(), member_id) != banned->end()) co_return core_fail(CoreError::Banned);
  std::string who = member_id;
  auto kp = co_await transport->fetch_key_package(std::move(who));
  if (!kp) co_return std::unexpected(std::move(kp.error()));
  if (!*kp) co_return core_fail(CoreError::NoKeyPackage);

  // Metadata first: nothing is committed for a chat whose rows cannot be read.
  WelcomeMeta meta;
  meta.chat_id = chat.chat_id;
  auto name = store->chat_name(chat.chat_id);
  if (!name) co_return std::unexpected(name.error());
  auto owner = store->chat_owner(chat.chat_id);
  if (!owner) co_return std::unexpected(owner.error());
  auto channel = store->chat_is_channel(chat.chat_id);
  if (!channel) co_return std::unexpected(channel.error());
  meta.name = *name;
  meta.owner = *owner;
  meta.channel = *channel;
  if (*channel) {
    auto ck = comment_key(chat.chat_id);
    if (!ck) co_return std::unexpected(ck.error());
    if (*ck) meta.ckey = base::hex_encode(**ck);
  }
  auto nonempty = [](CoreResult<std::string> v) -> CoreResult<std::optional<std::string>> {
    if (!v) return std::unexpected(v.error());
    if (v->empty()) return std::optional<std::string>();
    return std::optional<std::string>(std::move(*v));
  };
  auto roles = nonempty(store->chat_admins(chat.chat_id));
  auto perms = nonempty(store->chat_perms(chat.chat_id));
  auto bans = nonempty(store->chat_banned(chat.chat_id));
  for (auto* r : {&roles, &perms, &bans})
    if (!*r) co_return std::unexpected(r->error());
  meta.roles = *roles;
  meta.perms = *perms;
  meta.banned = *bans;
  {
    std::string id = chat.chat_id;
    SqlValue p[] = {std::string_view(id)};
    auto u = store->connection().query_row<std::optional<std::string>>("SELECT username FROM chats WHERE chat_id = ?1",
                                                                       p, first_opt_string);
    if (!u) co_return std::unexpected(u.error());
    if (*u) meta.username = **u;
  }

  Rollback before(member);
  auto made = member.add_peer(chat.group, member_id, **kp);
  if (!made) co_return std::unexpected(CoreError(made.error()));
  auto& [commit, welcome] = *made;

  std::vector<std::string> recipients;
  for (auto& m : other_members(identity, chat.group))
    if (m != member_id) recipients.push_back(std::move(m));
  std::vector<OwedDelivery> owed;
  for (const auto& m : recipients) owed.push_back({Owed::Commit, m, mailbox_name(chat.chat_id, m), commit});
  // The Welcome comes last, after every commit, so the member joins the epoch the others are in.
  owed.push_back({Owed::Welcome, member_id, member_id + "-welcome", build_welcome_envelope(meta, welcome)});
  auto behind = save_with_owed(*this, chat.chat_id, owed);
  if (!behind) {
    (void)before.restore(*this, chat);
    co_return std::unexpected(std::move(behind.error()));
  }
  // Commits first: when none of them reaches anybody, the add is taken back.
  std::vector<OwedDelivery> commits(owed.begin(), owed.end() - 1);
  FanOut fan;
  auto missed = co_await deliver(*transport, std::move(commits), fan, *behind);
  // (Members still owed an earlier commit were not tried: this one waits behind it.)
  if (!recipients.empty() && fan.ok == 0 && fan.last) {
    (void)before.restore(*this, chat);
    (void)drop_owed(*this, chat.chat_id, owed, std::vector<OwedDelivery>());
    co_return std::unexpected(std::move(*fan.last));
  }
  if (fan.last) {
    std::fprintf(stderr, "mavo-core: an add commit in %s missed %zu of %zu members; it is sent again: %s\n",
                 chat.chat_id.c_str(), recipients.size() - fan.ok, recipients.size(), fan.last->message().c_str());
  }
  FanOut invited;
  std::vector<OwedDelivery> invitation(1, owed.back());
  auto welcome_left = co_await deliver(*transport, std::move(invitation), invited, std::set<std::string>());
  missed.insert(missed.end(), welcome_left.begin(), welcome_left.end());
  if (!welcome_left.empty() && recipients.empty() && invited.last) {
    // With nobody else holding the commit it is taken back.
    (void)before.restore(*this, chat);
    (void)drop_owed(*this, chat.chat_id, owed, std::vector<OwedDelivery>());
    co_return std::unexpected(std::move(*invited.last));
  }
  if (auto r = drop_owed(*this, chat.chat_id, owed, missed); !r) co_return r;
  if (!welcome_left.empty() && invited.last) {
    // The group has moved on and the add stands; the Welcome is owed and sent again.
    co_return std::unexpected(std::move(*invited.last));
  }
  if (!*channel) {
    auto r = store->insert_text_message(chat.chat_id, "", kSystemSender, "joined:" + member_id, unix_time_ms(), "");
    if (!r) co_return std::unexpected(r.error());
  }
  co_return CoreResult<void>{};
}

Task<CoreResult<void>> Client::remove_member(OpenChat& chat, std::string member_id) {
  Rollback before(member);
  auto commit = member.remove_member(chat.group, base::as_bytes(member_id));
  if (!commit) co_return std::unexpected(CoreError(commit.error()));
  std::vector<OwedDelivery> owed;
  for (const auto& m : other_members(identity, chat.group)) {
    owed.push_back({Owed::Commit, m, mailbox_name(chat.chat_id, m), *commit});
  }
  owed.push_back({Owed::Removal, member_id, mailbox_name(chat.chat_id, member_id), *commit});
  auto behind = save_with_owed(*this, chat.chat_id, owed);
  if (!behind) {
    (void)before.restore(*this, chat);
    co_return std::unexpected(std::move(behind.error()));
  }
  FanOut fan;
  auto missed = co_await deliver(*transport, owed, fan, *behind);
  if (fan.ok == 0 && fan.last) {
    (void)before.restore(*this, chat);
    (void)drop_owed(*this, chat.chat_id, owed, std::vector<OwedDelivery>());
    co_return std::unexpected(std::move(*fan.last));
  }
  if (fan.last) {
    std::fprintf(stderr, "mavo-core: a remove commit in %s missed %zu of %zu recipients; it is sent again: %s\n",
                 chat.chat_id.c_str(), owed.size() - fan.ok, owed.size(), fan.last->message().c_str());
  }
  if (auto r = drop_owed(*this, chat.chat_id, owed, missed); !r) co_return r;
  auto channel = store->chat_is_channel(chat.chat_id);
  if (!channel) co_return std::unexpected(channel.error());
  if (!*channel) {
    auto r = store->insert_text_message(chat.chat_id, "", kSystemSender, "left:" + member_id, unix_time_ms(), "");
    if (!r) co_return std::unexpected(r.error());
  }
  co_return CoreResult<void>{};
}

Task<CoreResult<std::vector<std::string>>> Client::create_group_chat(std::string chat_id, std::string name, bool channel,
                                                                    std::optional<std::string> ckey,
                                                                    std::vector<Invitee> invitees) {
  MlsBackup backup(member);
  auto g = member.create_group();
  if (!g) co_return std::unexpected(CoreError(g.error()));
  // Every key package is checked first; those that pass go into one commit, and its one
  // Welcome goes to each of them.
  std::vector<std::string> skipped, added;
  std::vector<mls::KeyPackage> checked;
  std::set<base::Bytes> leaf_keys{member.signature_key};
  for (auto& inv : invitees) {
    if (!inv.key_package) {
      skipped.push_back(inv.id);
      continue;
    }
    auto kp = member.check_key_package(*g, inv.id, *inv.key_package);
    // A leaf key already in the commit (or this device's own) would spoil it for all.
    if (!kp || !leaf_keys.insert(kp->leaf_node.signature_key).second) {
      skipped.push_back(inv.id);
      continue;
    }
    checked.push_back(std::move(*kp));
    added.push_back(inv.id);
  }
  base::Bytes welcome;
  if (!checked.empty()) {
    auto made = member.add_peers(*g, checked);
    if (!made) {
      backup.restore(member);
      co_return std::unexpected(CoreError(made.error()));
    }
    welcome = std::move(made->second);
  }
  WelcomeMeta meta;
  meta.chat_id = chat_id;
  meta.name = name;
  meta.owner = identity;
  meta.channel = channel;
  meta.ckey = ckey;
  const base::Bytes envelope = build_welcome_envelope(meta, welcome);
  const std::string inbox = mailbox_name(chat_id, identity);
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
    return store->set_chat_owner(chat_id, identity);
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
  std::vector<OwedDelivery> owed{{Owed::Welcome, peer, peer + "-welcome", build_welcome_envelope(meta, made->second)}};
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
  chats.insert_or_assign(chat_id, std::move(open));
  co_return CoreResult<void>{};
}

CoreResult<void> Client::store_welcome_meta(std::string_view chat_id, const WelcomeMeta& meta) {
  if (meta.roles)
    if (auto r = store->set_chat_admins(chat_id, *meta.roles); !r) return r;
  if (meta.perms)
    if (auto r = store->set_chat_perms(chat_id, *meta.perms); !r) return r;
  if (meta.banned)
    if (auto r = store->set_chat_banned(chat_id, *meta.banned); !r) return r;
  if (meta.username)
    if (auto r = store->set_chat_username(chat_id, *meta.username); !r) return r;
  return {};
}

Task<CoreResult<void>> Client::replenish_key_packages() {
  std::string own = identity;
  auto count = co_await transport->key_package_count(std::move(own));
  uint64_t have = count.value_or(0);
  if (have >= 8) co_return CoreResult<void>{};
  std::vector<base::Bytes> built;
  for (uint64_t i = have; i < 8; ++i) {
    auto kp = member.build_key_package();
    if (!kp) co_return std::unexpected(CoreError(kp.error()));
    built.push_back(std::move(*kp));
  }
  // Their private keys are on disk before the key packages are anywhere else.
  if (auto r = save_mls_snapshot(); !r) co_return r;
  for (auto& kp : built) {
    std::string own_id = identity;
    auto r = co_await transport->publish_key_package(std::move(own_id), std::move(kp));
    if (!r) co_return r;
  }
  co_return CoreResult<void>{};
}

CoreResult<std::string> Client::insert_scheduled(std::string_view chat_id, std::string_view body, int64_t fire_at) {
  std::string id = new_random_id();
  SqlValue p[] = {std::string_view(id), chat_id, body, fire_at};
  auto r = store->connection().sql_execute("INSERT INTO scheduled (id, chat_id, body, fire_at) VALUES (?1, ?2, ?3, ?4)", p);
  if (!r) return std::unexpected(r.error());
  return id;
}

CoreResult<void> Client::delete_scheduled(std::string_view id) {
  SqlValue p[] = {id};
  auto r = store->connection().sql_execute("DELETE FROM scheduled WHERE id = ?1", p);
  if (!r) return std::unexpected(r.error());
  return {};
}

CoreResult<std::vector<std::pair<std::string, std::string>>> Client::sweep_expired(int64_t now) {
  std::vector<std::pair<std::string, std::string>> due;
  {
    SqlValue p[] = {now};
    auto rows = store->connection().query_rows<ExpiredMessage>(
        "SELECT chat_id, msg_id FROM messages WHERE expires_at IS NOT NULL AND expires_at <= ?1 AND deleted = 0 "
        "AND msg_id <> ''",
        p, read_expired_message);
    if (!rows) return std::unexpected(rows.error());
    for (auto& e : *rows) due.emplace_back(std::move(e.chat_id), std::move(e.msg_id));
  }
  if (due.empty()) return due;
  // One commit for all, without waiting for the disk: what was tombstoned before a failure
  // stays, and a tombstone lost to a power cut is made again by the next sweep.
  auto swept = store->unsynced_transaction([&]() -> CoreResult<void> {
    for (const auto& [chat, id] : due) {
      if (auto r = store->tombstone_message(chat, id); !r) return r;
    }
    return {};
  });
  if (!swept) return std::unexpected(swept.error());
  return due;
}

}  // namespace mavo::core
