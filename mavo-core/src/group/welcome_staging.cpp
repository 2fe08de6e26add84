// Welcome staging: the envelope's metadata, the Welcome an add keeps until it is out, the
// relay's hold of it ahead of the fan-out, and the sealing of kept ones after a crash.
#include "group/welcome_staging.h"

#include <cstdio>

#include "base/encoding.h"
#include "base/endian.h"
#include "base/secure.h"
#include "store/columns.h"
#include "group/outbox.h"

namespace mavo::core {

// What a Welcome's envelope says of the chat, from its rows.
CoreResult<WelcomeMeta> welcome_meta(Client& c, std::string_view chat_id) {
  WelcomeMeta meta;
  meta.chat_id = std::string(chat_id);
  auto name = c.store->chat_name(chat_id);
  if (!name) return std::unexpected(name.error());
  auto owner = c.store->chat_owner(chat_id);
  if (!owner) return std::unexpected(owner.error());
  auto channel = c.store->chat_is_channel(chat_id);
  if (!channel) return std::unexpected(channel.error());
  meta.name = *name;
  meta.owner = *owner;
  meta.channel = *channel;
  if (*channel) {
    auto ck = c.comment_key(chat_id);
    if (!ck) return std::unexpected(ck.error());
    if (*ck) meta.ckey = base::hex_encode(**ck);
  }
  auto nonempty = [](CoreResult<std::string> v) -> CoreResult<std::optional<std::string>> {
    if (!v) return std::unexpected(v.error());
    if (v->empty()) return std::optional<std::string>();
    return std::optional<std::string>(std::move(*v));
  };
  auto roles = nonempty(c.store->chat_admins(chat_id));
  auto perms = nonempty(c.store->chat_perms(chat_id));
  auto bans = nonempty(c.store->chat_banned(chat_id));
  for (auto* r : {&roles, &perms, &bans})
    if (!*r) return std::unexpected(r->error());
  meta.roles = *roles;
  meta.perms = *perms;
  meta.banned = *bans;
  {
    std::string id(chat_id);
    SqlValue p[] = {std::string_view(id)};
    auto u = c.store->connection().query_row<std::optional<std::string>>("SELECT username FROM chats WHERE chat_id = ?1",
                                                                       p, col0_opt_string);
    if (!u) return std::unexpected(u.error());
    if (*u) meta.username = **u;
  }
  return meta;
}

// What an add keeps of its Welcome until it is out: the envelope's head, then the secrets
// the Welcome is sealed with.
std::shared_ptr<const base::Bytes> kept_welcome(const WelcomeMeta& meta, const mls::WelcomeSecrets& secrets) {
  const base::Bytes head = build_welcome_envelope(meta, {});
  const base::SecretBytes tail = mls::encode_welcome_secrets(secrets);
  base::Bytes out;
  out.reserve(head.size() + tail.size());
  base::append(out, head);
  base::append(out, tail.view());
  return secret_blob(std::move(out));
}

// The handle under which the relay holds a Welcome staged; a failure where it took none.
Task<CoreResult<std::string>> stage_welcome(const RelayTransport& t, std::shared_ptr<const base::Bytes> envelope) {
  auto handle = co_await t.stage_payload(std::move(envelope));
  if (!handle) co_return transport_fail("the relay holds no staged payloads");
  co_return std::move(*handle);
}

namespace {

// The envelope of a kept Welcome, made from the group in the epoch its commit made.
CoreResult<base::Bytes> seal_kept(const crypto::Member& m, const mls::Group& group, base::BytesView kept) {
  base::Reader r(kept);
  auto n = r.u32_be();
  if (!n || kept.size() - 4 < *n) return core_fail(CoreError::Decode, "a kept welcome cut short");
  const size_t head = 4 + static_cast<size_t>(*n);
  auto secrets = mls::decode_welcome_secrets(kept.subspan(head));
  if (!secrets) return core_fail(CoreError::Decode, secrets.error().text);
  auto draft = group.welcome_draft(std::move(*secrets));
  if (!draft) return core_fail(CoreError::Crypto, draft.error().text);
  auto welcome = m.seal_welcome(std::move(*draft));
  if (!welcome) return std::unexpected(CoreError(welcome.error()));
  base::Bytes out(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(head));
  base::append(out, *welcome);
  return out;
}

}  // namespace

CoreResult<void> Client::seal_kept_welcomes(OpenChat& chat) {
  auto list = load_outbox(*store, chat.chat_id);
  if (!list) return std::unexpected(list.error());
  if (!has_draft(*list)) return {};
  std::vector<OwedDelivery> kept;
  std::shared_ptr<const base::Bytes> from, made;
  for (auto& d : *list) {
    if (!d.draft) {
      kept.push_back(std::move(d));
      continue;
    }
    if (d.blob != from) {
      from = d.blob;
      auto sealed = seal_kept(member, chat.group, *d.blob);
      made = sealed ? std::make_shared<const base::Bytes>(std::move(*sealed)) : nullptr;
      // Only a group put back to the epoch before (its commit taken back) cannot make it:
      // then nobody is owed it.
      if (!sealed)
        std::fprintf(stderr, "mavo-core: a kept Welcome of %s is dropped: %s\n", chat.chat_id.c_str(),
                     sealed.error().message().c_str());
    }
    if (!made) continue;
    d.blob = made;
    d.draft = false;
    kept.push_back(std::move(d));
  }
  return store->transaction([&] { return save_outbox(*store, chat.chat_id, kept); });
}

}  // namespace mavo::core
