// Adding and removing members: commits, invitations, system messages. A commit that
// reached nobody is taken back, so a failed fan-out never forks the group.
#include <cstdio>

#include "base/encoding.h"
#include "event/utf8.h"
#include "mavo/core/client/client.h"
#include "client/columns.h"
#include "mavo/core/client/welcome.h"

namespace mavo::core {

namespace {

// The member's whole MLS storage as it was before a commit, to put back if the commit
// never leaves this device.
struct Rollback {
  mls::StorageProvider::Map saved;

  explicit Rollback(const crypto::Member& m) {
    m.provider->read_all([&](const mls::StorageProvider::Map& map) { saved = map; });
  }
  CoreResult<void> restore(Client& c, OpenChat& chat) {
    base::Bytes group_id = chat.group.group_id();
    c.member.provider->replace_all(std::move(saved));
    auto g = c.member.load_group(group_id);
    if (!g) return std::unexpected(CoreError(g.error()));
    chat.group = std::move(*g);
    return c.save_mls_snapshot();
  }
};

struct FanOut {
  size_t ok = 0;
  std::optional<CoreError> last;
};

Task<FanOut> send_to_each(RelayTransport& t, std::string_view chat_id, const std::vector<std::string>& to,
                          const base::Bytes& blob) {
  FanOut f;
  for (const auto& r : to) {
    auto sent = co_await t.enqueue(mailbox_name(chat_id, r), blob);
    if (sent) {
      ++f.ok;
    } else {
      f.last = std::move(sent.error());
    }
  }
  co_return f;
}

}  // namespace

Task<CoreResult<void>> Client::add_member(OpenChat& chat, std::string member_id) {
  if (!is_member_id(member_id)) co_return core_fail(CoreError::Decode, "not a member id");
  auto banned = banned_members(chat.chat_id);
  if (!banned) co_return std::unexpected(banned.error());
  if (std::find(banned->begin(), banned->end(), member_id) != banned->end()) co_return core_fail(CoreError::Banned);
  auto kp = co_await transport->fetch_key_package(member_id);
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
  if (auto r = save_mls_snapshot(); !r) {
    (void)before.restore(*this, chat);
    co_return r;
  }

  std::vector<std::string> recipients;
  for (auto& m : other_members(identity, chat.group))
    if (m != member_id) recipients.push_back(std::move(m));
  auto fan = co_await send_to_each(*transport, chat.chat_id, recipients, commit);
  if (!recipients.empty() && fan.ok == 0) {
    (void)before.restore(*this, chat);
    co_return std::unexpected(std::move(*fan.last));
  }
  if (fan.last) {
    std::fprintf(stderr, "mavo-core: an add commit in %s missed %zu of %zu members: %s\n", chat.chat_id.c_str(),
                 recipients.size() - fan.ok, recipients.size(), fan.last->message().c_str());
  }
  auto sent = co_await transport->enqueue(member_id + "-welcome", build_welcome_envelope(meta, welcome));
  if (!sent) {
    // With nobody else holding the commit it is taken back; otherwise the group has moved
    // on and the add stands (the new member can be invited again).
    if (recipients.empty()) (void)before.restore(*this, chat);
    co_return std::unexpected(std::move(sent.error()));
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
  if (auto r = save_mls_snapshot(); !r) {
    (void)before.restore(*this, chat);
    co_return r;
  }
  auto recipients = other_members(identity, chat.group);
  const size_t staying = recipients.size();
  recipients.push_back(member_id);
  auto fan = co_await send_to_each(*transport, chat.chat_id, recipients, *commit);
  if (fan.ok == 0) {
    (void)before.restore(*this, chat);
    co_return std::unexpected(std::move(*fan.last));
  }
  if (fan.last) {
    std::fprintf(stderr, "mavo-core: a remove commit in %s missed %zu of %zu recipients: %s\n", chat.chat_id.c_str(),
                 recipients.size() - fan.ok, recipients.size(), fan.last->message().c_str());
  }
  (void)staying;
  auto channel = store->chat_is_channel(chat.chat_id);
  if (!channel) co_return std::unexpected(channel.error());
  if (!*channel) {
    auto r = store->insert_text_message(chat.chat_id, "", kSystemSender, "left:" + member_id, unix_time_ms(), "");
    if (!r) co_return std::unexpected(r.error());
  }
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
  auto count = co_await transport->key_package_count(identity);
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
    auto r = co_await transport->publish_key_package(identity, std::move(kp));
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
  for (const auto& [chat, id] : due) {
    if (auto r = store->tombstone_message(chat, id); !r) return std::unexpected(r.error());
  }
  return due;
}

}  // namespace mavo::core
