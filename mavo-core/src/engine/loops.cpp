// The receive loop, the scheduled-send loop and the key-package top-up.
#include "mavo/core/engine/loops.h"

#include <algorithm>
#include <cstdio>
#include <random>

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/endian.h"
#include "base/secure.h"
#include "mavo/core/engine/client.h"
#include "mavo/core/engine/drain.h"
#include "mavo/core/group/groups.h"
#include "mavo/core/group/perms.h"
#include "mavo/core/group/welcome.h"
#include "mavo/core/transport/relay_request.h"
#include "mavo/core/transport/updates.h"

namespace mavo::core {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

bool stopped(const LoopOptions& o) { return o.stop && o.stop->load(); }

struct Pass {
  std::vector<json> opened;
  std::vector<std::string> closed;
  std::vector<json> events;
  std::vector<json> logins;
  bool more = false;  // a mailbox was left with more to read
};

// Batches of one mailbox per pass: a relay that never runs dry holds nobody up.
constexpr size_t kBatchesPerPass = 1;
constexpr uint64_t kWelcomeBatch = 16;

std::string welcome_box(const Client& c) { return c.own_address() + "-welcome"; }

EarlyBatch* early_of(std::optional<EarlyBatch>& e) { return e ? &*e : nullptr; }

asio::awaitable<void> land(std::optional<EarlyBatch>& e) {
  if (e) co_await e->land();
}

// The first read of a chat's mailbox, sent now; none when the chat is gone or its read
// position cannot be loaded, and the drain then asks in its turn.
asio::awaitable<std::optional<EarlyBatch>> read_ahead(Client& c, const OpenChat* chat) {
  if (!chat) co_return std::nullopt;
  auto started = co_await start_chat_read(c, *chat);
  if (!started) co_return std::nullopt;
  co_return std::move(*started);
}

json announcement(std::string_view chat_id, std::string_view peer, const std::optional<std::string>& name,
                  bool is_group, const std::vector<std::string>& members, const std::optional<std::string>& owner,
                  const std::map<std::string, std::string>& roles, bool is_channel) {
  json j = json::object();
  // The members of these payloads keep their declared order, so they are written by hand.
  std::string text = "{\"chat_id\":" + json(std::string(chat_id)).dump() + ",\"peer\":" + json(std::string(peer)).dump() +
                     ",\"name\":" + (name ? json(*name).dump() : "null") + ",\"is_group\":" + (is_group ? "true" : "false") +
                     ",\"members\":" + json(members).dump() + ",\"owner\":" + (owner ? json(*owner).dump() : "null") +
                     ",\"roles\":" + json(roles).dump() + ",\"is_channel\":" + (is_channel ? "true" : "false") + "}";
  return json::parse(text);
}

json chat_event_payload(std::string_view chat_id, std::string_view from, const ChatEvent& event) {
  std::string ev;
  serialize_chat_event(event, ev);
  return json{{"chat_id", std::string(chat_id)}, {"from", std::string(from)}, {"event", json::parse(ev)}};
}

// A group invitation names a chat of its own: never a direct chat, the self-group or the
// saved-messages chat, nor anything that could steer a mailbox or a path.
bool acceptable_group_id(std::string_view id) {
  return is_chat_id(id) && id.find("__") == std::string_view::npos && id != kSelfGroup && id != kSavedChat;
}

enum class Joined { Done, Dropped, Retry };

// One invitation. Retry: a transient failure; the state is as before, so it can be tried
// again. Dropped: it can never work.
asio::awaitable<Joined> join_invitation(Client& c, base::BytesView blob, Pass& pass) {
  auto parsed = parse_welcome_envelope(blob);
  if (!parsed) co_return Joined::Dropped;
  auto& [meta, welcome] = *parsed;
  const bool group = meta.name.has_value();
  if (group && !acceptable_group_id(meta.chat_id)) co_return Joined::Dropped;
  if (meta.owner && !is_member_id(*meta.owner)) co_return Joined::Dropped;
  // A group this device was removed from may take it in again, but only into a group
  // its known owner is in: nobody else gets the chat's history under another group.
  std::optional<std::string> rejoin_owner;
  if (group) {
    // A known chat keeps its group, owner, roles, permissions and bans.
    auto known = c.store->chat_group(meta.chat_id);
    if (!known) co_return Joined::Retry;
    if (c.find_open(meta.chat_id)) co_return Joined::Dropped;
    if (*known) {
      auto closed = c.is_closed_chat(meta.chat_id);
      if (!closed) co_return Joined::Retry;
      auto owner = c.store->chat_owner(meta.chat_id);
      if (!owner) co_return Joined::Retry;
      if (!*closed || !*owner) co_return Joined::Dropped;
      rejoin_owner = **owner;
    }
  }
  MlsBackup backup(c.member);
  auto g = c.member.join_welcome(welcome);
  if (!g) co_return Joined::Dropped;
  auto undo = [&](Joined why) {
    backup.restore(c.member);
    return why;
  };
  if (rejoin_owner) {
    auto in = member_identities(crypto::group_members(*g));
    if (std::find(in.begin(), in.end(), *rejoin_owner) == in.end()) co_return undo(Joined::Dropped);
    // Brought back only by a member who may add by the rules this device holds for the
    // chat: anyone else could make a group of the owner's published key package and this
    // device, and be handed what this device then writes in the chat.
    const auto by = g->welcomed_by();
    const mls::LeafNode* leaf = by ? g->tree().leaf(*by) : nullptr;
    auto welcomer = leaf ? crypto::credential_identity(leaf->credential) : std::nullopt;
    auto rules = c.stored_group_roles(meta.chat_id);
    if (!rules) co_return undo(Joined::Retry);
    if (!welcomer || !*rules || !(*rules)->may_add(base::to_string(*welcomer))) co_return undo(Joined::Dropped);
    meta.owner = *rejoin_owner;
  }
  // No chat is joined with a revoked device in it (a store failure tries again later).
  if (auto revoked = c.revoked_member(*g))
    co_return undo(revoked->kind() == CoreError::Storage ? Joined::Retry : Joined::Dropped);
  std::string chat_id, peer;
  auto members = member_identities(crypto::group_members(*g));
  if (!group && meta.chat_id == kSelfGroup) {
    // Another device of this account brings this one into the account's own group; a
    // group with anyone else in it is no own group.
    bool own = members.size() > 1;
    for (const auto& m : members) own = own && m == c.identity;
    if (!own) co_return undo(Joined::Dropped);
    if (!c.save_mls_snapshot()) co_return undo(Joined::Retry);
    if (!c.store->upsert_chat(kSelfGroup, g->group_id(), mailbox_name(kSelfGroup, c.identity))) {
      backup.restore(c.member);
      (void)c.save_mls_snapshot();
      co_return Joined::Retry;
    }
    co_return Joined::Done;
  }
  if (group) {
    chat_id = meta.chat_id;
  } else {
    auto p = c.direct_peer(*g);
    if (!p || !is_member_id(*p)) co_return undo(Joined::Dropped);
    // A one-to-one chat holds the two accounts and nobody else.
    for (const auto& m : members)
      if (m != *p && m != c.identity) co_return undo(Joined::Dropped);
    peer = *p;
    chat_id = direct_chat_id(c.identity, peer);
  }
  std::string own_mailbox;
  if (!group) {
    if (meta.mailbox && is_random_id(*meta.mailbox)) {
      if (!c.store->kv_set("mailbox-peer:" + chat_id, base::as_bytes(*meta.mailbox))) co_return undo(Joined::Retry);
    }
    auto mine = c.my_mailbox(chat_id);
    if (!mine) co_return undo(Joined::Retry);
    own_mailbox = *mine;
  }
  OpenChat* open = c.find_open(chat_id);
  // A direct chat that exists is never replaced by an invitation: only when both sides
  // started it at once does the larger identity give up the one it started just now.
  if (!group && open) {
    const bool same = open->group.group_id() == g->group_id();
    int64_t age = now_ms() - open->started_at;
    const bool yields = open->started_here && age >= 0 && age < 60000 && peer < c.identity;
    if (same || !yields) {
      (void)c.store->upsert_chat(chat_id, open->group.group_id(), open->peer_inbox);
      co_return undo(same ? Joined::Done : Joined::Dropped);
    }
  }
  if (!group && !open) {
    auto known = c.store->chat_group(chat_id);
    if (!known) co_return undo(Joined::Retry);
    if (*known) co_return undo(Joined::Dropped);
  }
  // The owner a group's context names is every member's; the invitation's word is not.
  if (group) {
    auto in = roles_in_context(g->context().extensions);
    if (in.error) co_return undo(Joined::Dropped);
    if (in.roles) meta.owner = in.roles->owner;
  }
  if (!c.save_mls_snapshot()) co_return undo(Joined::Retry);
  std::string inbox = mailbox_name(chat_id, peer);
  auto written = c.store_joined_chat(chat_id, g->group_id(), inbox, meta);
  if (written && rejoin_owner) written = c.reopen_chat(chat_id);
  if (!written) {
    if (!rejoin_owner) (void)c.delete_chat(chat_id);
    backup.restore(c.member);
    (void)c.save_mls_snapshot();
    co_return Joined::Retry;
  }
  OpenChat chat(std::move(*g));
  chat.peer_inbox = inbox;
  chat.chat_id = chat_id;
  chat.peer = peer;
  const bool replacing = open != nullptr;
  auto [it, _] = c.chats.insert_or_assign(chat_id, std::move(chat));
  if (group)
    if (auto r = c.adopt_context_roles(chat_id, it->second.group); !r)
      std::fprintf(stderr, "mavo-core: the roles of %s were not stored: %s\n", chat_id.c_str(), r.error().message().c_str());
  if (!group) {
    ChatEvent announce = ChatEvent::MailboxAnnounce{own_mailbox};
    (void)co_await c.send_event(it->second, std::move(announce));
  }
  if (!replacing) {
    std::map<std::string, std::string> roles;
    if (group)
      if (auto r = c.chat_roles(chat_id)) roles = *r;
    pass.opened.push_back(announcement(chat_id, peer, group ? meta.name : std::nullopt, group, members,
                                       group ? meta.owner : std::nullopt, roles, group && meta.channel));
  }
  co_return Joined::Done;
}

asio::awaitable<void> invitations(Client& c, Pass& pass, EarlyBatch* early) {
  auto pending = load_pending_welcomes(c);
  const bool had = !pending.empty();
  std::vector<base::Bytes> retry;
  for (auto& b : pending) {
    if (co_await join_invitation(c, b, pass) == Joined::Retry && retry.size() < kMaxPendingWelcomes)
      retry.push_back(std::move(b));
  }
  bool saved = false;
  // The invitations that wait for another try are kept before the relay may forget them;
  // once the list is full, the rest wait on the relay.
  bool more = false;
  (void)co_await drain_acked(
      c, welcome_box(c), kWelcomeBatch,
      [&](wire::QueuedBlob& b) -> Task<Taken> {
        if (retry.size() >= kMaxPendingWelcomes) co_return Taken::Left;
        if (co_await join_invitation(c, b.data, pass) == Joined::Retry) retry.push_back(std::move(b.data));
        co_return Taken::Next;
      },
      [&] {
        saved = true;
        return save_pending_welcomes(c, retry);
      },
      kBatchesPerPass, &more, early);
  pass.more = pass.more || more;
  if ((had || !retry.empty()) && !saved) (void)save_pending_welcomes(c, retry);
}

// Join requests wait in the store until they are worked off, so the relay may forget them.
constexpr size_t kMaxPendingJoins = 256;
constexpr size_t kMaxJoinAddsPerPass = 8;

std::string pending_joins_key(std::string_view chat_id) { return "pending-joins:" + std::string(chat_id); }

CoreResult<std::set<std::string>> load_pending_joins(Client& c, std::string_view chat_id) {
  auto v = c.store->kv_get(pending_joins_key(chat_id));
  if (!v) return std::unexpected(v.error());
  std::set<std::string> out;
  if (!*v) return out;
  auto j = json::parse(base::to_string(**v), nullptr, false);
  if (!j.is_array()) return out;
  for (const auto& id : j)
    if (id.is_string() && is_member_id(id.get<std::string>())) out.insert(id.get<std::string>());
  return out;
}

CoreResult<void> save_pending_joins(Client& c, std::string_view chat_id, const std::set<std::string>& ids) {
  return c.store->kv_set(pending_joins_key(chat_id), base::as_bytes(json(ids).dump()));
}

// The chat's join-request mailbox into its pending joins, each kept on disk first. Past
// kMaxPendingJoins the rest wait on the relay, so a flood cannot grow them without bound.
asio::awaitable<void> take_join_requests(Client& c, OpenChat& chat, Pass& pass) {
  // Those kept by an earlier run of the program first.
  if (auto kept = load_pending_joins(c, chat.chat_id)) chat.pending_joins.insert(kept->begin(), kept->end());
  std::set<std::string> asked;
  auto named = has_public_username(c, chat.chat_id);
  const bool listed = named && *named;
  if (!listed && !chat.pending_joins.empty()) {
    // Requests kept from before are dropped too.
    chat.pending_joins.clear();
    (void)save_pending_joins(c, chat.chat_id, chat.pending_joins);
  }
  const size_t room = kMaxPendingJoins - std::min(kMaxPendingJoins, chat.pending_joins.size());
  bool more = false;
  (void)co_await drain_acked(
      c, chat.chat_id + "-joinreq", 64,
      [&](wire::QueuedBlob& b) -> Task<Taken> {
        // Only a request its requester signed for this chat, and only in a group found by
        // its public name; any other is dropped, so knowing a private group's id gets
        // nobody in.
        if (!listed) co_return Taken::Next;
        auto read = read_signed_join_request(b.data, chat.chat_id, now_ms());
        if (!read) co_return Taken::Next;
        std::string id = std::move(*read);
        if (id == c.identity || !is_member_id(id)) co_return Taken::Next;
        if (asked.size() >= room && !asked.contains(id) && !chat.pending_joins.contains(id)) co_return Taken::Left;
        asked.insert(std::move(id));
        co_return Taken::Next;
      },
      [&]() -> CoreResult<void> {
        auto kept = load_pending_joins(c, chat.chat_id);
        if (!kept) return std::unexpected(kept.error());
        kept->insert(asked.begin(), asked.end());
        return save_pending_joins(c, chat.chat_id, *kept);
      },
      kBatchesPerPass, &more);
  pass.more = pass.more || more;
  // What is on disk now; the requests of a batch whose save failed come again.
  if (auto kept = load_pending_joins(c, chat.chat_id)) chat.pending_joins.insert(kept->begin(), kept->end());
}

asio::awaitable<void> chat_step(Client& c, OpenChat& chat, Pass& pass, EarlyBatch* early) {
  // Membership commits and Welcomes that missed someone go out again first, before
  // anything newer of ours could reach that member.
  (void)co_await c.resend_owed(chat);
  // Own sent messages whose local copy failed are stored before anything newer, and
  // what a crash kept from leaving goes out.
  (void)co_await c.resend_unsent(chat);
  (void)c.apply_kept_sends(chat.chat_id);
  std::string fallback = chat.peer;
  auto drained = co_await c.drain_chat(chat, std::move(fallback), kBatchesPerPass, early);
  pass.more = pass.more || drained.more;
  // Removing a revoked device is a commit too, so it comes after this pass's read; it does
  // not wait for the mailbox to be empty, which the revoked device itself could prevent.
  (void)co_await c.remove_revoked_devices(chat);
  // A commit makes what waits in the mailbox unreadable (it is of the epoch left), so a
  // linked device is brought in only once the mailbox is read to its end; what the chat
  // stored since the link's history then goes to it.
  const bool read_out = !drained.more && !drained.error;
  if (read_out) (void)co_await c.add_linked_devices(chat);
  (void)co_await c.send_history_top_ups(chat, read_out);
  if (!drained.items.empty() && chat.hidden) {
    chat.hidden = false;
    (void)c.unhide_chat(chat.chat_id);
    pass.opened.push_back(announcement(chat.chat_id, chat.peer, std::nullopt, false, {}, std::nullopt, {}, false));
  }
  for (auto& item : drained.items) {
    if (const auto* leave = item.event.get<ChatEvent::Leave>(); leave && leave->who == item.sender) {
      chat.pending_removals.insert(leave->who);
    }
    pass.events.push_back(chat_event_payload(chat.chat_id, item.sender, item.event));
  }
  auto members = member_accounts(chat.group);
  for (auto it = chat.pending_removals.begin(); it != chat.pending_removals.end();) {
    if (std::find(members->begin(), members->end(), *it) == members->end()) {
      it = chat.pending_removals.erase(it);
      continue;
    }
    std::vector<std::string> rest;
    for (const auto& m : *members)
      if (m != *it) rest.push_back(m);
    std::sort(rest.begin(), rest.end());
    if (!rest.empty() && rest.front() == c.identity) {
      std::string who = *it;
      if (co_await c.remove_member(chat, std::move(who))) {
        it = chat.pending_removals.erase(it);
        members = member_accounts(chat.group);
        continue;
      }
    }
    ++it;
  }
  if (std::find(members->begin(), members->end(), c.identity) == members->end() || !chat.group.is_active()) {
    pass.closed.push_back(chat.chat_id);
    co_return;
  }
  auto admin = c.is_admin(chat.chat_id, c.identity);
  if (admin && *admin) co_await take_join_requests(c, chat, pass);
  if (!chat.pending_joins.empty() && admin && *admin) {
    const size_t before = chat.pending_joins.size();
    // A few adds a pass: the lock is held for each, and other chats wait.
    size_t tried = 0;
    auto banned = c.banned_members(chat.chat_id);
    std::vector<std::string> none;
    const auto& bans = banned ? *banned : none;
    for (auto it = chat.pending_joins.begin(); it != chat.pending_joins.end();) {
      // Asked for under the other spelling of its id, an account is the same one.
      const bool member = has_account(*members, *it);
      const bool ban = has_account(bans, *it);
      if (member || ban) {
        it = chat.pending_joins.erase(it);
        continue;
      }
      if (tried == kMaxJoinAddsPerPass) break;
      ++tried;
      std::string who = *it;
      auto added = co_await c.add_member(chat, std::move(who));
      // Only a relay failure is worth another try; a request that can never be added
      // (no key package naming that identity, banned, not a member id) goes.
      if (added || (added.error().kind() != CoreError::Transport && added.error().kind() != CoreError::Storage)) {
        it = chat.pending_joins.erase(it);
        members = member_accounts(chat.group);
        continue;
      }
      ++it;
    }
    // A failed save leaves settled requests listed; the next pass drops them as members.
    if (chat.pending_joins.size() != before) (void)save_pending_joins(c, chat.chat_id, chat.pending_joins);
  }
}

asio::awaitable<void> self_group_step(Client& c, Pass& pass, EarlyBatch* early) {
  auto loaded = c.load_chat_group(kSelfGroup);
  if (!loaded || !*loaded) co_return;
  (void)co_await c.resend_unsent(**loaded);
  (void)c.apply_kept_sends(kSelfGroup);
  std::string nobody;
  auto drained = co_await c.drain_chat(**loaded, std::move(nobody), kBatchesPerPass, early);
  pass.more = pass.more || drained.more;
  auto devices = c.store->list_devices();
  if (!devices) co_return;
  std::set<std::string> known;
  for (const auto& d : *devices)
    if (!d.device_fpr.empty()) known.insert(d.device_fpr);
  for (const auto& item : drained.items) {
    const auto* login = item.event.get<ChatEvent::NewLogin>();
    if (!login || known.contains(login->device_id)) continue;
    // Members keep the declared order of the payload.
    pass.logins.push_back(json::parse("{\"deviceId\":" + json(login->device_id).dump() + ",\"deviceName\":" +
                                      json(login->device_name).dump() + ",\"ts\":" + std::to_string(login->ts) + "}"));
  }
}

// The first requests of the invitation, first chat's and self-group mailboxes: their
// answers hang on nothing the pass does before it reads them, so they go out together at
// its start.
struct EarlyReads {
  std::optional<EarlyBatch> welcome, first_chat, self_group;

  static asio::awaitable<EarlyReads> start(Client& c) {
    EarlyReads early;
    auto welcome = co_await EarlyBatch::start(c, welcome_box(c), kWelcomeBatch);
    if (welcome) early.welcome = std::move(*welcome);
    if (!c.chats.empty()) early.first_chat = co_await read_ahead(c, &c.chats.begin()->second);
    auto own = c.load_chat_group(kSelfGroup);
    if (own && *own) early.self_group = co_await read_ahead(c, &**own);
    co_return early;
  }
  asio::awaitable<void> land() {
    co_await mavo::core::land(welcome);
    co_await mavo::core::land(first_chat);
    co_await mavo::core::land(self_group);
  }
};

void emit_pass(EventSink& sink, Pass& pass) {
  for (auto& j : pass.opened) sink.emit("chat:opened", std::move(j));
  for (auto& id : pass.closed) sink.emit("chat:closed", json{{"chat_id", id}});
  for (auto& j : pass.events) sink.emit("chat:event", std::move(j));
  for (auto& j : pass.logins) sink.emit("device:new-login", std::move(j));
}

// Why a due entry did not go, kept beside it until it goes or is cancelled.
CoreResult<void> mark_scheduled_failure(Client& c, std::string_view id, std::string_view why) {
  SqlValue p[] = {id, why};
  auto r = c.store->connection().sql_execute("UPDATE scheduled SET error = ?2 WHERE id = ?1", p);
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace

asio::awaitable<bool> receive_pass(CoreState& core, EventSink& sink, bool* more) {
  Pass pass;
  std::vector<std::string> ids;
  Client* client = nullptr;
  std::optional<EarlyBatch> next_read, self_read;
  {
    auto guard = co_await core.lock();
    if (!guard) co_return false;
    client = guard.client();
    auto early = co_await EarlyReads::start(*client);
    co_await invitations(*client, pass, early_of(early.welcome));
    for (const auto& [id, _] : client->chats) ids.push_back(id);
    // In before the lock goes: a command may then drop the transport the requests use.
    co_await early.land();
    next_read = std::move(early.first_chat);
    self_read = std::move(early.self_group);
  }
  // The lock is let go between chats, so a command waits for one chat's batch at most.
  // An account dropped or switched meanwhile ends the pass. Each chat's first read goes
  // out while the chat before it takes its turn.
  bool same = true;
  for (size_t i = 0; i < ids.size(); ++i) {
    auto guard = co_await core.lock();
    if (!guard || guard.client() != client) {
      same = false;
      break;
    }
    Client& c = *client;
    auto read = std::move(next_read);
    next_read.reset();
    if (i + 1 < ids.size()) next_read = co_await read_ahead(c, c.find_open(ids[i + 1]));
    if (auto* chat = c.find_open(ids[i])) {
      const size_t closed = pass.closed.size();
      co_await chat_step(c, *chat, pass, early_of(read));
      if (pass.closed.size() != closed) {
        // Its history stays: a removal takes the member out of the group, not its past.
        c.chats.erase(ids[i]);
        (void)c.close_chat(ids[i]);
      }
    }
    co_await land(next_read);
  }
  if (same) {
    auto guard = co_await core.lock();
    if (guard && guard.client() == client) co_await self_group_step(*client, pass, early_of(self_read));
  }
  if (more) *more = pass.more;
  emit_pass(sink, pass);
  co_return true;
}

std::chrono::milliseconds updates_backoff(uint32_t failures) {
  uint64_t bound = 700ull << std::min<uint32_t>(failures, 16);
  bound = std::min<uint64_t>(bound, 5000);
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::chrono::milliseconds(std::uniform_int_distribution<uint64_t>(0, bound - 1)(rng));
}

asio::awaitable<bool> wait_for_updates(const RelayState& relay, const ProxyState& proxy, const crypto::Signer& signer,
                                       uint64_t wait_secs, std::chrono::milliseconds timeout) {
  // The one place the wake-up request is made.
  auto client = build_http_client(proxy);
  auto req = updates_request(relay_base_url(relay), signer, wait_secs);
  req.timeout = timeout;
  req.read_body = false;
  auto r = co_await relay_fetch(*client, std::move(req));
  co_return r && r->status >= 200 && r->status <= 299;
}

asio::awaitable<void> run_chat_receive_loop(CoreState& core, EventSink& sink, const RelayState& relay,
                                            const ProxyState& proxy, LoopOptions options) {
  uint32_t failures = 0;
  while (!stopped(options)) {
    bool more = false;
    if (!co_await receive_pass(core, sink, &more)) {
      co_await pause_for(options.pause, options.idle_wait);
      continue;
    }
    // Mailboxes left with more to read: the next pass starts at once.
    if (more) continue;
    std::optional<crypto::Signer> signer;
    {
      auto guard = co_await core.lock();
      if (guard) signer = guard->transport->signer();
    }
    if (stopped(options)) break;
    // Without the account's key there is no wake-up to wait for: the pass just repeats
    // after a back-off.
    if (signer && co_await wait_for_updates(relay, proxy, *signer, options.updates_wait_secs, options.updates_timeout)) {
      failures = 0;
    } else {
      co_await pause_for(options.pause, updates_backoff(failures));
      if (failures < UINT32_MAX) ++failures;
    }
  }
}

asio::awaitable<bool> scheduled_pass(CoreState& core, EventSink& sink, const base::Clock& clock) {
  std::vector<json> items;
  {
    auto guard = co_await core.lock();
    if (!guard) co_return false;
    Client& c = *guard.client();
    const int64_t now = clock.now_ms();
    std::vector<DueScheduledRow> due;
    {
      SqlValue p[] = {now};
      auto rows = c.store->connection().query_rows<DueScheduledRow>(
          "SELECT id, chat_id, body FROM scheduled WHERE fire_at <= ?1 ORDER BY fire_at ASC", p, read_due_scheduled_row);
      if (rows) due = std::move(*rows);
    }
    for (const auto& e : due) {
      OpenChat* chat = e.chat_id == kSavedChat ? nullptr : c.find_open(e.chat_id);
      if (e.chat_id != kSavedChat && !chat) continue;
      // The rules may have changed since the entry was made (a role taken away, slow
      // mode): a refused entry stays, with the refusal for the user to see.
      if (auto allowed = check_may_post(c, e.chat_id); !allowed) {
        (void)mark_scheduled_failure(c, e.id, allowed.error());
        continue;
      }
      // The entry's id is the message's id, so a send repeated after a crash is stored
      // once; the entry goes only once the message is out, and a failed one keeps its id.
      CoreResult<void> sent;
      if (!chat) {
        sent = c.apply_event(kSavedChat, c.identity, ChatEvent::Text{e.id, e.body, {}, false, std::nullopt}, unix_time_ms());
      } else {
        std::string id = e.id, body = e.body;
        std::vector<std::string> mentions;
        auto r = co_await c.send_text_with_id(*chat, std::move(id), std::move(body), std::move(mentions), false);
        if (!r) sent = std::unexpected(std::move(r.error()));
      }
      if (!sent) {
        (void)mark_scheduled_failure(c, e.id, sent.error().message());
        continue;
      }
      (void)c.delete_scheduled(e.id);
      items.push_back(chat_event_payload(e.chat_id, c.identity, ChatEvent::Text{e.id, e.body, {}, false, std::nullopt}));
    }
    if (auto swept = c.sweep_expired(clock.now_ms())) {
      for (const auto& [chat, id] : *swept) items.push_back(chat_event_payload(chat, c.identity, ChatEvent::Delete{id}));
    }
  }
  for (auto& j : items) sink.emit("chat:event", std::move(j));
  co_return true;
}

asio::awaitable<void> run_scheduled_send_loop(CoreState& core, EventSink& sink, LoopOptions options) {
  while (!stopped(options)) {
    co_await pause_for(options.pause, options.scheduled_tick);
    if (stopped(options)) break;
    co_await scheduled_pass(core, sink);
  }
}

asio::awaitable<CoreResult<void>> top_up_key_packages(CoreState& core) {
  auto guard = co_await core.lock();
  if (!guard) co_return CoreResult<void>{};
  co_return co_await guard->replenish_key_packages();
}

}  // namespace mavo::core
