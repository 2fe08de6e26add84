// Invitations between the mailbox and an open chat: the kept list and the chat row a
// joined invitation writes.
#include "base/encoding.h"
#include "base/endian.h"
#include "mavo/core/engine/client.h"
#include "mavo/core/group/welcome.h"

namespace mavo::core {

namespace {
constexpr std::string_view kPendingWelcomes = "pending-welcomes";
}  // namespace

std::vector<base::Bytes> load_kept_list(Store& store, std::string_view key) {
  std::vector<base::Bytes> out;
  auto v = store.kv_get(key);
  if (!v || !*v) return out;
  base::Reader r(**v);
  while (!r.empty()) {
    auto n = r.u32_be();
    if (!n) break;
    auto b = r.copy(*n);
    if (!b) break;
    out.push_back(std::move(*b));
  }
  return out;
}

CoreResult<void> save_kept_list(Store& store, std::string_view key, const std::vector<base::Bytes>& list) {
  base::Writer w;
  for (const auto& b : list) {
    w.u32_be(static_cast<uint32_t>(b.size()));
    w.bytes(b);
  }
  return store.kv_set(key, w.take());
}

std::vector<base::Bytes> load_pending_welcomes(Client& c) { return load_kept_list(*c.store, kPendingWelcomes); }

CoreResult<void> save_pending_welcomes(Client& c, const std::vector<base::Bytes>& list) {
  return save_kept_list(*c.store, kPendingWelcomes, list);
}

CoreResult<void> Client::store_joined_chat(std::string_view chat_id, base::BytesView group_id,
                                           std::string_view inbox, const WelcomeMeta& meta) {
  if (auto r = store->upsert_chat(chat_id, group_id, inbox); !r) return r;
  if (auto r = store->set_chat_name(chat_id, meta.name ? OptText(*meta.name) : OptText(), meta.name.has_value()); !r)
    return r;
  // A one-to-one chat has no owner, roles, rules, bans or channel flag: an inviter that
  // names any would rule over the other's messages.
  if (!meta.name) return {};
  if (meta.owner)
    if (auto r = store->set_chat_owner(chat_id, *meta.owner); !r) return r;
  if (meta.channel)
    if (auto r = store->set_chat_channel(chat_id); !r) return r;
  if (meta.ckey) {
    // A key that is not 64 hex digits is skipped: no comment key can be made of it.
    if (auto key = base::hex_decode(*meta.ckey); key && key->size() == 32)
      if (auto r = set_comment_key(chat_id, *key); !r) return r;
  }
  return store_welcome_meta(chat_id, meta);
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

}  // namespace mavo::core
