// Adding and removing members: commits, invitations, system messages. A commit that
// reached nobody is taken back, so a failed fan-out never forks the group.
#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <set>

#include "base/encoding.h"
#include "base/endian.h"
#include "base/secure.h"
#include "client/columns.h"
#include "event/utf8.h"
#include "mavo/core/client/aside.h"
#include "mavo/core/client/client.h"
#include "mavo/core/client/ephemeral_keys.h"
#include "mavo/core/client/spread.h"
#include "mavo/core/client/welcome.h"
#include "mavo/core/net/started.h"
#include "mavo/wire/relay_auth.h"
#include "mls/tree_kem.h"

namespace mavo::core {

namespace {

// A commit's path secrets, one encryption per member of a sparse tree, on up to eight
// cores: the commit waits for them, and each stands alone. Their ephemeral keys come
// from the device's stock.
void spread_commits(Client& c, mls::Group& group) {
  group.set_parallel_for([](size_t n, const std::function<void(size_t)>& body) { spread(n, body, 32, 8); });
  group.set_ephemeral_keys(c.ephemeral_keys->stock());
  // The member merges every commit it makes at once, and the store keeps the merged state.
  group.set_pending_saved(false);
}

// After one of this device's commits, keys for the next one, which may reach every member.
void restock(Client& c, const mls::Group& group) {
  c.ephemeral_keys->want(group.tree().leaf_count(), mls::path_recipient_keys(group.tree(), group.own_leaf_index()));
}

// Keys for the device's next commit are asked for once this one is out or taken back, so
// that making them runs in idle time and not beside the save and fan-out this one waits on.
struct RestockAfter {
  Client& c;
  const mls::Group& group;
  ~RestockAfter() { restock(c, group); }
};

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
// On disk, this bit of the kind marks an entry whose blob is the one before it, so a
// commit owed to a thousand members is written once.
constexpr uint8_t kSameBlob = 0x80;
// And this one an entry that names the epoch hold of its commit: after its blob, unless it
// shares the blob and the hold of the entry before.
constexpr uint8_t kHeld = 0x40;
// And this one an entry whose mailbox is its member's in the chat, which is not written.
constexpr uint8_t kChatBox = 0x20;
// And this one a Welcome kept as what makes it again: the envelope's head, then the
// secrets of its epoch that the Welcome is sealed with. It holds secrets of the epoch.
constexpr uint8_t kDraft = 0x10;

// The epoch a commit leaves, by its name at the relay, and the token the commit claimed it
// with (random, this device's own): a copy sent again claims it again first. An add's
// Welcomes carry their commit's.
struct EpochHold {
  std::string name;
  std::string digest;
  bool operator==(const EpochHold&) const = default;
};

struct OwedDelivery {
  Owed kind = Owed::Commit;
  std::string member;   // whom it is for
  std::string mailbox;
  std::shared_ptr<const base::Bytes> blob;
  // None where nothing was claimed: a new group's Welcomes, an outbox written before holds were kept.
  std::shared_ptr<const EpochHold> hold{};
  bool draft = false;  // a Welcome kept as what makes it (kDraft)
};

// Bytes that hold secrets, wiped when the last holder lets go.
std::shared_ptr<const base::Bytes> secret_blob(base::Bytes b) {
  return std::shared_ptr<const base::Bytes>(new base::Bytes(std::move(b)), [](const base::Bytes* p) {
    auto* bytes = const_cast<base::Bytes*>(p);
    base::secure_zero(*bytes);
    delete bytes;
  });
}

bool same_hold(const std::shared_ptr<const EpochHold>& a, const std::shared_ptr<const EpochHold>& b) {
  return a == b || (a && b && *a == *b);
}
// Entries that go out as one: one blob, under one hold.
bool same_copy(const OwedDelivery& a, const OwedDelivery& b) {
  return a.draft == b.draft && (a.blob == b.blob || *a.blob == *b.blob) && same_hold(a.hold, b.hold);
}

void put_text(base::Writer& w, std::string_view t) {
  w.u32_be(static_cast<uint32_t>(t.size()));
  w.bytes(base::as_bytes(t));
}
std::optional<std::string> get_text(base::Reader& r) {
  auto n = r.u32_be();
  auto bytes = n ? r.copy(*n) : std::nullopt;
  if (!bytes) return std::nullopt;
  return base::to_string(*bytes);
}

std::string outbox_key(std::string_view chat_id) { return "outbox:" + std::string(chat_id); }

// An outbox cut short or spoilt reads as the entries before the fault.
CoreResult<std::vector<OwedDelivery>> load_outbox(Store& store, std::string_view chat_id) {
  std::vector<OwedDelivery> out;
  auto v = store.kv_get(outbox_key(chat_id));
  if (!v) return std::unexpected(v.error());
  if (!*v) return out;
  base::Reader r(**v);
  while (!r.empty()) {
    auto tag = r.u8();
    if (!tag) break;
    const bool same = (*tag & kSameBlob) != 0 && !out.empty();
    const bool held = (*tag & kHeld) != 0;
    const bool chat_box = (*tag & kChatBox) != 0;
    const bool draft = (*tag & kDraft) != 0;
    const uint8_t kind = *tag & static_cast<uint8_t>(~(kSameBlob | kHeld | kChatBox | kDraft));
    auto member = get_text(r);
    auto box = !member ? std::nullopt : chat_box ? std::optional(mailbox_name(chat_id, *member)) : get_text(r);
    if (!box || kind > 2 || ((*tag & kSameBlob) && !same) || (draft && kind != static_cast<uint8_t>(Owed::Welcome)))
      break;
    OwedDelivery d{static_cast<Owed>(kind), std::move(*member), std::move(*box), nullptr};
    d.draft = draft;
    if (same) {
      if (draft != out.back().draft) break;
      d.blob = out.back().blob;
      d.hold = out.back().hold;
      if (held != (d.hold != nullptr)) break;
    } else {
      auto len = r.u32_be();
      auto bytes = len ? r.copy(*len) : std::nullopt;
      if (!bytes) break;
      d.blob = draft ? secret_blob(std::move(*bytes)) : std::make_shared<const base::Bytes>(std::move(*bytes));
      if (held) {
        auto name = get_text(r);
        auto digest = name ? get_text(r) : std::nullopt;
        if (!digest) break;
        d.hold = std::make_shared<const EpochHold>(EpochHold{std::move(*name), std::move(*digest)});
      }
    }
    out.push_back(std::move(d));
  }
  return out;
}

CoreResult<void> save_outbox(Store& store, std::string_view chat_id, const std::vector<OwedDelivery>& list) {
  if (list.empty()) {
    auto have = store.kv_get(outbox_key(chat_id));
    if (!have) return std::unexpected(have.error());
    if (!*have) return {};
  }
  // Sized in advance: a growing buffer would leave copies of a draft's secrets behind.
  size_t total = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    const auto& d = list[i];
    total += 9 + d.member.size() + d.mailbox.size();
    if (i == 0 || !same_copy(list[i - 1], d))
      total += 4 + d.blob->size() + (d.hold ? 8 + d.hold->name.size() + d.hold->digest.size() : 0);
  }
  base::Writer w(total);
  const OwedDelivery* previous = nullptr;
  for (const auto& d : list) {
    const bool same = previous && same_copy(*previous, d);
    const bool chat_box = d.mailbox == mailbox_name(chat_id, d.member);
    w.u8(static_cast<uint8_t>(static_cast<uint8_t>(d.kind) | (same ? kSameBlob : 0) | (d.hold ? kHeld : 0) |
                              (chat_box ? kChatBox : 0) | (d.draft ? kDraft : 0)));
    put_text(w, d.member);
    if (!chat_box) put_text(w, d.mailbox);
    if (!same) {
      w.u32_be(static_cast<uint32_t>(d.blob->size()));
      w.bytes(*d.blob);
      if (d.hold) {
        put_text(w, d.hold->name);
        put_text(w, d.hold->digest);
      }
    }
    previous = &d;
  }
  const base::SecretBytes bytes(w.take());
  return store.kv_set(outbox_key(chat_id), bytes.view());
}

// Epochs this device claimed for a commit that never reached its store, to be given up:
// noted before the claim, so that a crash before the save frees the epoch at the next
// start instead of holding it from the whole group until the hold runs out. Kept as
// name and digest, one after the other.
std::string releases_key(std::string_view chat_id) { return "epoch-release:" + std::string(chat_id); }

std::vector<EpochHold> noted_releases(Store& store, std::string_view chat_id) {
  auto items = load_kept_list(store, releases_key(chat_id));
  std::vector<EpochHold> out;
  for (size_t i = 0; i + 1 < items.size(); i += 2)
    out.push_back({base::to_string(items[i]), base::to_string(items[i + 1])});
  return out;
}

CoreResult<void> note_releases(Store& store, std::string_view chat_id, const std::vector<EpochHold>& holds) {
  std::vector<base::Bytes> items;
  for (const auto& h : holds) {
    items.push_back(base::to_bytes(h.name));
    items.push_back(base::to_bytes(h.digest));
  }
  if (items.empty()) {
    auto have = store.kv_get(releases_key(chat_id));
    if (!have) return std::unexpected(have.error());
    if (!*have) return {};
  }
  return save_kept_list(store, releases_key(chat_id), items);
}

// Notes the hold to give up (`wanted`) or takes it off the notes.
CoreResult<void> mark_release(Store& store, std::string_view chat_id, const EpochHold& hold, bool wanted) {
  auto holds = noted_releases(store, chat_id);
  const bool noted = std::find(holds.begin(), holds.end(), hold) != holds.end();
  if (noted == wanted) return {};
  if (wanted) {
    holds.push_back(hold);
  } else {
    std::erase(holds, hold);
  }
  return note_releases(store, chat_id, holds);
}

// The new state and what it owes to others reach the disk together, and the hold of
// its commit comes off the notes of holds to give up. Gives the members that were owed
// something already: they must get that first.
CoreResult<std::set<std::string>> save_with_owed(Client& c, std::string_view chat_id,
                                                 const std::vector<OwedDelivery>& owed,
                                                 const std::shared_ptr<const EpochHold>& hold) {
  std::set<std::string> behind;
  auto saved = c.store->transaction([&]() -> CoreResult<void> {
    if (auto r = c.save_mls_snapshot(); !r) return r;
    auto list = load_outbox(*c.store, chat_id);
    if (!list) return std::unexpected(list.error());
    for (const auto& d : *list) behind.insert(d.member);
    list->insert(list->end(), owed.begin(), owed.end());
    if (auto r = save_outbox(*c.store, chat_id, *list); !r) return r;
    return hold ? mark_release(*c.store, chat_id, *hold, false) : CoreResult<void>{};
  });
  if (!saved) return std::unexpected(saved.error());
  return behind;
}

// Sends what `owed` holds in order, recipient by recipient; a recipient that fails gets
// nothing later this time, so its commits never arrive out of order. Neighbours that owe
// one blob go out as one fan-out. Gives what is left.
Task<std::vector<OwedDelivery>> deliver(RelayTransport& t, std::vector<OwedDelivery> owed, FanOut& fan,
                                        std::set<std::string> skip) {
  std::vector<OwedDelivery> left;
  std::set<std::string> failed = std::move(skip);
  for (size_t at = 0; at < owed.size();) {
    size_t end = at + 1;
    while (end < owed.size() && same_copy(owed[end], owed[at])) ++end;
    std::vector<size_t> tried;
    std::vector<std::string> boxes;
    for (size_t i = at; i < end; ++i) {
      if (failed.contains(owed[i].member)) continue;
      tried.push_back(i);
      boxes.push_back(owed[i].mailbox);
    }
    std::vector<CoreResult<void>> sent;
    if (!boxes.empty()) sent = co_await t.enqueue_many(std::move(boxes), *owed[at].blob);
    if (sent.size() != tried.size()) sent.resize(tried.size(), transport_fail("no answer for a mailbox"));
    size_t k = 0;
    for (size_t i = at; i < end; ++i) {
      if (k < tried.size() && tried[k] == i) {
        auto& r = sent[k++];
        if (r) {
          ++fan.ok;
          continue;
        }
        fan.last = std::move(r.error());
        failed.insert(owed[i].member);
      }
      left.push_back(std::move(owed[i]));
    }
    at = end;
  }
  co_return left;
}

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
                                                                       p, first_opt_string);
    if (!u) return std::unexpected(u.error());
    if (*u) meta.username = **u;
  }
  return meta;
}

// An add's copies of its commit and then its Welcomes, in one request where the relay
// takes it. When any copy of the commit goes, the Welcomes are put only once one of them
// was: a commit that reached nobody is taken back, and its Welcome must reach nobody
// either. `commits` and `welcomes` each share one blob. Gives what is left of each.
struct AddSent {
  std::vector<OwedDelivery> commits_left, welcomes_left;
};

// `staged`: the handle under which the relay holds the Welcome already, if it does.
Task<AddSent> deliver_add(RelayTransport& t, std::vector<OwedDelivery> commits, std::vector<OwedDelivery> welcomes,
                          FanOut& fan, FanOut& invited, const std::set<std::string>& skip, std::string staged) {
  std::vector<RelayTransport::EnqueuePart> parts;
  std::vector<size_t> tried;
  if (!commits.empty()) {
    RelayTransport::EnqueuePart copies{{}, commits.front().blob, false};
    for (size_t i = 0; i < commits.size(); ++i) {
      if (skip.contains(commits[i].member)) continue;
      tried.push_back(i);
      copies.mailboxes.push_back(commits[i].mailbox);
    }
    if (!copies.mailboxes.empty()) parts.push_back(std::move(copies));
  }
  const bool after = !parts.empty();
  if (!welcomes.empty()) {
    RelayTransport::EnqueuePart invitations{{}, welcomes.front().blob, after, std::move(staged)};
    for (const auto& w : welcomes) invitations.mailboxes.push_back(w.mailbox);
    parts.push_back(std::move(invitations));
  }
  std::vector<std::vector<CoreResult<void>>> results;
  if (!parts.empty()) results = co_await t.enqueue_parts(std::move(parts));
  results.resize(after + !welcomes.empty());
  AddSent out;
  size_t k = 0;
  for (size_t i = 0; i < commits.size(); ++i) {
    if (k < tried.size() && tried[k] == i) {
      auto r = k < results[0].size() ? std::move(results[0][k]) : transport_fail("no answer for a mailbox");
      ++k;
      if (r) {
        ++fan.ok;
        continue;
      }
      fan.last = std::move(r.error());
    }
    out.commits_left.push_back(std::move(commits[i]));
  }
  for (size_t i = 0; i < welcomes.size(); ++i) {
    auto& got = results.back();
    auto r = i < got.size() ? std::move(got[i]) : transport_fail("no answer for a mailbox");
    if (r) {
      ++invited.ok;
      continue;
    }
    invited.last = std::move(r.error());
    out.welcomes_left.push_back(std::move(welcomes[i]));
  }
  co_return out;
}

// `behind` names the members owed something before this step: with none, the outbox
// holds only this step's entries and is not read back.
// `then` (the notice of the change in the chat, say) is written in the same transaction,
// and a failure of it undoes only itself.
CoreResult<void> drop_owed(Client& c, std::string_view chat_id, const std::set<std::string>& behind,
                           const std::vector<OwedDelivery>& mine, const std::vector<OwedDelivery>& still_owed,
                           const std::function<CoreResult<void>()>& then = {}) {
  CoreResult<void> after;
  // Without waiting for the disk: a drop lost to a power cut only sends again what
  // arrived already, and receivers ignore a commit they have seen.
  auto dropped = c.store->unsynced_transaction([&]() -> CoreResult<void> {
    auto saved = [&]() -> CoreResult<void> {
      if (behind.empty()) return save_outbox(*c.store, chat_id, still_owed);
      auto list = load_outbox(*c.store, chat_id);
      if (!list) return std::unexpected(list.error());
      // This step's entries are the last ones; what of them is still owed replaces them.
      size_t keep = list->size() >= mine.size() ? list->size() - mine.size() : 0;
      list->resize(keep);
      list->insert(list->end(), still_owed.begin(), still_owed.end());
      return save_outbox(*c.store, chat_id, *list);
    }();
    if (saved && then) after = c.store->transaction(then);
    return saved;
  });
  if (!dropped) return dropped;
  return after;
}

// The name of the group's present epoch at the relay, which only the epoch's members can
// work out: the relay cannot tell two epochs of one group from two groups.
CoreResult<std::string> epoch_claim_name(const mls::Group& group) {
  auto secret = group.export_secret("mavo/epoch-claim/v1", {}, 32);
  if (!secret) return core_fail(CoreError::Crypto, secret.error().text);
  return base::hex_encode(*secret);
}

// A commit goes out only once the relay holds the epoch it leaves for it. Two members who
// commit in one epoch (a demotion and the demoted member's removal of someone, say) would
// otherwise each be merged by some members and refused as stale by the others; now the
// second is taken back before anybody has it, and is made again, if still allowed, in the
// epoch the first one made. The relay's hold runs out after a while, so that a commit that
// every member refused (or that never left its maker) does not stop the group for good.
// The claim goes out before the commit is made, and its answer comes in while it is: it
// names the epoch and a token, nothing of the commit. The hold is noted to be given up
// first, in case this device stops before its save.
struct EarlyClaim {
  std::shared_ptr<const EpochHold> hold;  // none when nothing is claimed
  std::optional<Started<RelayTransport::EpochClaim>> answer;
};

Task<CoreResult<EarlyClaim>> start_claim(Client& c, std::string_view chat_id, const mls::Group& group, bool wanted) {
  EarlyClaim early;
  if (!wanted) co_return early;
  auto name = epoch_claim_name(group);
  if (!name) co_return std::unexpected(std::move(name.error()));
  early.hold = std::make_shared<const EpochHold>(EpochHold{std::move(*name), base::hex_encode(base::random_bytes(32))});
  auto noted = c.store->unsynced_transaction([&] { return mark_release(*c.store, chat_id, *early.hold, true); });
  if (!noted) co_return std::unexpected(std::move(noted.error()));
  early.answer =
      co_await Started<RelayTransport::EpochClaim>::start(c.transport->claim_epoch(early.hold->name, early.hold->digest));
  co_return early;
}

// The claim's answer: a failure when another commit holds the epoch.
Task<CoreResult<void>> held(Client& c, std::string_view chat_id, EarlyClaim& early) {
  if (!early.answer) co_return CoreResult<void>{};
  auto answer = co_await early.answer->result();
  early.answer.reset();
  // Without an answer the relay may hold it all the same: the note stays.
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  if (*answer == RelayTransport::EpochClaim::Taken) {
    (void)mark_release(*c.store, chat_id, *early.hold, false);
    co_return core_fail(CoreError::Transport, std::string(kGroupChangedMeanwhile));
  }
  co_return CoreResult<void>{};
}

// A held epoch whose commit was taken back is given up at once, for the next try; if the
// relay cannot be told now, the next pass tells it.
Task<void> let_epoch_go(Client& c, std::string_view chat_id, const EpochHold& hold) {
  auto let = co_await c.transport->release_epoch(hold.name, hold.digest);
  (void)mark_release(*c.store, chat_id, hold, !let);
}

// For a commit that could not be made after its claim went out.
Task<void> drop_claim(Client& c, std::string_view chat_id, EarlyClaim& early) {
  if (!early.answer) co_return;
  auto answer = co_await early.answer->result();
  early.answer.reset();
  if (!answer) co_return;
  if (*answer == RelayTransport::EpochClaim::Granted) {
    co_await let_epoch_go(c, chat_id, *early.hold);
  } else {
    (void)mark_release(*c.store, chat_id, *early.hold, false);
  }
}

// Waits for the epoch's claim (none where nothing was claimed: a group nobody else is in
// has no rival commits), then saves the new state with what it owes, each entry under the
// hold, so that copies sent again claim it again first. Nothing of the commit has left
// when another commit holds the epoch, and the disk still has the state from before:
// taking the commit back is putting memory back. A failed save gives the claim up. Gives
// the members owed something already.
// With `meanwhile`, the save runs on the thread kept for work aside while this one does
// that; nothing `meanwhile` does may touch the store or the group.
Task<CoreResult<std::set<std::string>>> claim_and_save(Client& c, OpenChat& chat, Rollback& before,
                                                       std::vector<OwedDelivery>& owed, EarlyClaim& early,
                                                       const std::function<Task<void>()>& meanwhile = {}) {
  const std::shared_ptr<const EpochHold> hold = early.hold;
  if (auto h = co_await held(c, chat.chat_id, early); !h) {
    (void)before.backup.restore(c.member, chat);
    co_return std::unexpected(std::move(h.error()));
  }
  for (auto& d : owed) d.hold = hold;
  CoreResult<std::set<std::string>> behind;
  if (meanwhile) {
    auto saving = run_aside([&] { return save_with_owed(c, chat.chat_id, owed, hold); });
    co_await meanwhile();
    behind = saving.get();
  } else {
    behind = save_with_owed(c, chat.chat_id, owed, hold);
  }
  if (!behind) {
    (void)before.backup.restore(c.member, chat);
    if (hold) co_await let_epoch_go(c, chat.chat_id, *hold);
    co_return std::unexpected(std::move(behind.error()));
  }
  co_return std::move(*behind);
}

// Sends a commit made just now where `owed` says, kept on disk with the state until it
// arrives; when it reaches nobody, or another commit holds its epoch, it is taken back.
Task<CoreResult<void>> send_commit(Client& c, OpenChat& chat, Rollback& before, std::vector<OwedDelivery> owed,
                                   EarlyClaim& early, const char* what,
                                   std::function<CoreResult<void>()> then = {}) {
  auto behind = co_await claim_and_save(c, chat, before, owed, early);
  if (!behind) co_return std::unexpected(std::move(behind.error()));
  FanOut fan;
  auto missed = co_await deliver(*c.transport, owed, fan, *behind);
  if (!owed.empty() && fan.ok == 0 && fan.last) {
    (void)before.restore(c, chat);
    (void)drop_owed(c, chat.chat_id, *behind, owed, std::vector<OwedDelivery>());
    co_await let_epoch_go(c, chat.chat_id, *owed.front().hold);
    co_return std::unexpected(std::move(*fan.last));
  }
  if (fan.last) {
    std::fprintf(stderr, "mavo-core: a %s commit in %s missed %zu of %zu recipients; it is sent again: %s\n", what,
                 chat.chat_id.c_str(), owed.size() - fan.ok, owed.size(), fan.last->message().c_str());
  }
  co_return drop_owed(c, chat.chat_id, *behind, owed, missed, then);
}

// What of an outbox goes out now, once each commit's epoch is claimed again with the
// commit's own digest: a hold that ran out meanwhile is renewed before any more copies
// go. Where another commit holds it, the members still owed this one will take that one:
// its copies stay unsent and are dropped, with its Welcomes and what those members were
// owed after it (that builds on it). Welcomes whose commit reached every member go
// unasked: a copy went only while the epoch was held for it, so each member had it before
// any other commit of that epoch. Members whose hold the relay did not confirm now get
// nothing this time (`stuck`), as after a failed enqueue.
struct ClaimedAgain {
  std::vector<OwedDelivery> due;
  std::set<std::string> stuck;
};

Task<ClaimedAgain> claim_again(Client& c, std::string_view chat_id, std::vector<OwedDelivery> owed) {
  enum class Verdict : uint8_t { Go, Stuck, Lost };
  std::vector<std::pair<EpochHold, Verdict>> asked;
  std::vector<const EpochHold*> unsent;  // holds with copies of their commit still owed
  for (const auto& d : owed)
    if (d.hold && d.kind != Owed::Welcome) unsent.push_back(d.hold.get());
  auto has_copies = [&](const EpochHold& h) {
    return std::any_of(unsent.begin(), unsent.end(), [&](const EpochHold* u) { return *u == h; });
  };
  std::set<std::string> lost;
  ClaimedAgain out;
  size_t dropped = 0;
  for (auto& d : owed) {
    auto verdict = Verdict::Go;
    if (d.hold && has_copies(*d.hold)) {
      auto it = std::find_if(asked.begin(), asked.end(), [&](const auto& a) { return a.first == *d.hold; });
      if (it == asked.end()) {
        auto held = co_await c.transport->claim_epoch(d.hold->name, d.hold->digest);
        const auto v = !held ? Verdict::Stuck : *held == RelayTransport::EpochClaim::Taken ? Verdict::Lost : Verdict::Go;
        it = asked.emplace(asked.end(), *d.hold, v);
      }
      verdict = it->second;
    }
    if (verdict == Verdict::Lost || lost.contains(d.member)) {
      lost.insert(d.member);
      ++dropped;
      continue;
    }
    if (verdict == Verdict::Stuck) out.stuck.insert(d.member);
    out.due.push_back(std::move(d));
  }
  if (dropped > 0) {
    std::fprintf(stderr, "mavo-core: another commit holds the epoch an undelivered commit in %.*s leaves; %zu owed "
                 "deliveries are dropped\n", static_cast<int>(chat_id.size()), chat_id.data(), dropped);
  }
  co_return out;
}

// Holds noted to be given up (claims whose commit never reached the disk) are given up.
Task<void> give_up_noted(Client& c, std::string_view chat_id) {
  auto holds = noted_releases(*c.store, chat_id);
  if (holds.empty()) co_return;
  std::vector<EpochHold> kept;
  for (auto& h : holds)
    if (!co_await c.transport->release_epoch(h.name, h.digest)) kept.push_back(std::move(h));
  (void)note_releases(*c.store, chat_id, kept);
}

}  // namespace

namespace {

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

bool has_draft(const std::vector<OwedDelivery>& list) {
  return std::any_of(list.begin(), list.end(), [](const OwedDelivery& d) { return d.draft; });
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

Task<CoreResult<void>> Client::resend_owed(OpenChat& chat) {
  co_await give_up_noted(*this, chat.chat_id);
  auto owed = load_outbox(*store, chat.chat_id);
  if (!owed) co_return std::unexpected(owed.error());
  if (owed->empty()) co_return CoreResult<void>{};
  // (Made when the chat was opened; here only after a failure then.)
  if (has_draft(*owed)) {
    if (auto r = seal_kept_welcomes(chat); !r) co_return r;
    owed = load_outbox(*store, chat.chat_id);
    if (!owed) co_return std::unexpected(owed.error());
  }
  const auto members = member_accounts(chat.group);
  auto in_group = [&](const std::string& m) {
    return std::find(members->begin(), members->end(), address_account(m)) != members->end();
  };
  // A member removed since is owed what leads up to its removal, so that it can read
  // the news; one who left otherwise is owed nothing more.
  std::set<std::string> removed;
  for (const auto& d : *owed)
    if (d.kind == Owed::Removal) removed.insert(d.member);
  std::vector<OwedDelivery> due;
  for (auto& d : *owed) {
    if (in_group(d.member) || removed.contains(d.member)) due.push_back(std::move(d));
  }
  auto claimed = co_await claim_again(*this, chat.chat_id, std::move(due));
  FanOut fan;
  auto left = co_await deliver(*transport, std::move(claimed.due), fan, std::move(claimed.stuck));
  if (auto r = save_outbox(*store, chat.chat_id, left); !r) co_return r;
  if (!left.empty() && fan.last) co_return std::unexpected(std::move(*fan.last));
  co_return CoreResult<void>{};
}

Task<CoreResult<void>> Client::add_member(OpenChat& chat, std::string member_id) {
  if (!is_member_id(member_id)) co_return core_fail(CoreError::Decode, "not a member id");
  auto banned = banned_members(chat.chat_id);
  if (!banned) co_return std::unexpected(banned.error());
  // Under either spelling of the id: receivers refuse the add of a banned account however
  // it names itself.
  if (has_account(*banned, member_id)) co_return core_fail(CoreError::Banned);
  // The commit is read in the epoch it leaves, so it goes where each device reads now.
  auto recipients = recipient_addresses(chat.group);
  if (!recipients) co_return std::unexpected(std::move(recipients.error()));
  // The device list is asked for first and the epoch claimed beside it: their answers
  // come in while the other goes out and the chat's rows are read.
  auto fetching = co_await Started<DeviceKeyPackages>::start(fetch_device_key_packages(chat, member_id));
  auto early = co_await start_claim(*this, chat.chat_id, chat.group, !recipients->empty());
  // Metadata first: nothing is committed for a chat whose rows cannot be read.
  auto meta = welcome_meta(*this, chat.chat_id);
  auto devices = co_await fetching.result();
  if (!early) co_return std::unexpected(std::move(early.error()));
  if (!devices || devices->addresses.empty() || !meta) {
    co_await drop_claim(*this, chat.chat_id, *early);
    if (!devices) co_return std::unexpected(std::move(devices.error()));
    // Every device of the account is in the chat already.
    if (devices->addresses.empty()) co_return CoreResult<void>{};
    co_return std::unexpected(std::move(meta.error()));
  }
  const bool channel = meta->channel;
  const bool was_in = devices->account_in;
  Rollback before(member);
  spread_commits(*this, chat.group);
  auto made = member.add_devices_drafted(chat.group, member_id, devices->key_packages);
  if (!made) {
    co_await drop_claim(*this, chat.chat_id, *early);
    co_return std::unexpected(CoreError(made.error()));
  }
  RestockAfter restocked{*this, chat.group};
  auto& [commit, draft] = *made;

  std::vector<OwedDelivery> owed;
  auto shared_commit = std::make_shared<const base::Bytes>(std::move(commit));
  for (const auto& m : *recipients) owed.push_back({Owed::Commit, m, mailbox_name(chat.chat_id, m), shared_commit});
  // The Welcomes come last, after every commit, so the devices join the epoch the others are in.
  // The Welcome is signed over the whole tree and sealed on another thread while the
  // commit is saved; until it is out, the outbox keeps what makes it again.
  auto kept = kept_welcome(*meta, draft.secrets);
  for (const auto& a : devices->addresses) owed.push_back({Owed::Welcome, a, a + "-welcome", kept, nullptr, true});
  const size_t welcomes = devices->addresses.size();
  // While the commit is saved, the Welcome is sealed here and handed to the relay ahead of
  // the fan-out: its half megabyte then travels and is stored beside the save.
  std::optional<crypto::Result<base::Bytes>> sealed;
  std::shared_ptr<const base::Bytes> envelope;
  std::optional<Started<std::string>> staging;
  auto seal_and_stage = [&]() -> Task<void> {
    sealed = member.seal_welcome(std::move(draft));
    if (!*sealed) co_return;
    envelope = std::make_shared<const base::Bytes>(build_welcome_envelope(*meta, **sealed));
    staging = co_await Started<std::string>::start(stage_welcome(*transport, envelope));
  };
  auto behind = co_await claim_and_save(*this, chat, before, owed, *early, seal_and_stage);
  std::string staged;
  if (staging) {
    auto handle = co_await staging->result();
    if (handle) staged = std::move(*handle);
  }
  if (!behind) co_return std::unexpected(std::move(behind.error()));
  auto& welcome = *sealed;
  if (!welcome) {
    // Nothing has left: the add is taken back.
    (void)before.restore(*this, chat);
    (void)drop_owed(*this, chat.chat_id, *behind, owed, std::vector<OwedDelivery>());
    if (const auto hold = owed.front().hold) co_await let_epoch_go(*this, chat.chat_id, *hold);
    co_return std::unexpected(CoreError(welcome.error()));
  }
  // Commits first: when none of them reaches anybody, the add is taken back.
  std::vector<OwedDelivery> commits(owed.begin(), owed.end() - static_cast<std::ptrdiff_t>(welcomes));
  std::vector<OwedDelivery> invitation(owed.end() - static_cast<std::ptrdiff_t>(welcomes), owed.end());
  for (auto& w : invitation) {
    w.blob = envelope;
    w.draft = false;
  }
  FanOut fan, invited;
  auto sent =
      co_await deliver_add(*transport, std::move(commits), std::move(invitation), fan, invited, *behind, std::move(staged));
  auto missed = std::move(sent.commits_left);
  // (Members still owed an earlier commit were not tried: this one waits behind it.)
  if (!recipients->empty() && fan.ok == 0 && fan.last) {
    (void)before.restore(*this, chat);
    (void)drop_owed(*this, chat.chat_id, *behind, owed, std::vector<OwedDelivery>());
    co_await let_epoch_go(*this, chat.chat_id, *owed.front().hold);
    co_return std::unexpected(std::move(*fan.last));
  }
  if (fan.last) {
    std::fprintf(stderr, "mavo-core: an add commit in %s missed %zu of %zu members; it is sent again: %s\n",
                 chat.chat_id.c_str(), recipients->size() - fan.ok, recipients->size(), fan.last->message().c_str());
  }
  const auto& welcome_left = sent.welcomes_left;
  missed.insert(missed.end(), welcome_left.begin(), welcome_left.end());
  if (welcome_left.size() == welcomes && recipients->empty() && invited.last) {
    // With nobody else holding the commit it is taken back.
    (void)before.restore(*this, chat);
    (void)drop_owed(*this, chat.chat_id, *behind, owed, std::vector<OwedDelivery>());
    co_return std::unexpected(std::move(*invited.last));
  }
  // The group has moved on and the add stands; a Welcome that did not go is owed and sent
  // again. A device added to the chats of its own account joins no one new.
  const bool invited_now = !(welcome_left.size() == welcomes && invited.last);
  auto joined = [&]() -> CoreResult<void> {
    if (!invited_now || channel || was_in) return {};
    auto r = store->insert_text_message(chat.chat_id, "", kSystemSender, "joined:" + member_id, unix_time_ms(), "");
    if (!r) return std::unexpected(r.error());
    return {};
  };
  if (auto r = drop_owed(*this, chat.chat_id, *behind, owed, missed, joined); !r) co_return r;
  if (!invited_now) co_return std::unexpected(std::move(*invited.last));
  co_return CoreResult<void>{};
}

Task<CoreResult<void>> Client::remove_member(OpenChat& chat, std::string member_id) {
  co_return co_await remove_leaves(chat, member_id, {});
}

Task<CoreResult<void>> Client::remove_leaves(OpenChat& chat, std::string member_id,
                                             std::vector<base::Bytes> device_keys) {
  // Addressed as the devices read before the commit, the removed ones last. A revoked
  // device is not among them: it is told nothing.
  auto before_addresses = recipient_addresses(chat.group);
  if (!before_addresses) co_return std::unexpected(std::move(before_addresses.error()));
  std::vector<std::string> gone;
  for (const auto& k : device_keys) gone.push_back(device_fingerprint(k));
  // The removed member is owed the commit as well: only removing devices from a group
  // nobody else is in sends nothing.
  auto early = co_await start_claim(*this, chat.chat_id, chat.group, !before_addresses->empty() || device_keys.empty());
  if (!early) co_return std::unexpected(std::move(early.error()));
  Rollback before(member);
  spread_commits(*this, chat.group);
  auto commit = device_keys.empty() ? member.remove_member(chat.group, base::as_bytes(member_id))
                                    : member.remove_devices(chat.group, device_keys);
  if (!commit) {
    co_await drop_claim(*this, chat.chat_id, *early);
    co_return std::unexpected(CoreError(commit.error()));
  }
  RestockAfter restocked{*this, chat.group};
  std::vector<OwedDelivery> owed, removed;
  auto blob = std::make_shared<const base::Bytes>(std::move(*commit));
  for (const auto& m : *before_addresses) {
    auto fpr = wire::split_address(m);
    const bool leaves = device_keys.empty() ? address_account(m) == member_id
                                            : fpr && fpr->device &&
                                                  std::find(gone.begin(), gone.end(), *fpr->device) != gone.end();
    if (leaves) {
      removed.push_back({Owed::Removal, m, mailbox_name(chat.chat_id, m), blob});
    } else {
      owed.push_back({Owed::Commit, m, mailbox_name(chat.chat_id, m), blob});
    }
  }
  if (removed.empty() && device_keys.empty())
    removed.push_back({Owed::Removal, member_id, mailbox_name(chat.chat_id, member_id), blob});
  owed.insert(owed.end(), removed.begin(), removed.end());
  auto left = [&]() -> CoreResult<void> {
    if (!device_keys.empty()) return {};
    auto channel = store->chat_is_channel(chat.chat_id);
    if (!channel) return std::unexpected(channel.error());
    if (*channel) return {};
    auto r = store->insert_text_message(chat.chat_id, "", kSystemSender, "left:" + member_id, unix_time_ms(), "");
    if (!r) return std::unexpected(r.error());
    return {};
  };
  co_return co_await send_commit(*this, chat, before, owed, *early, "remove", left);
}

Task<CoreResult<void>> Client::commit_roles(OpenChat& chat, GroupRoles roles) {
  auto recipients = recipient_addresses(chat.group);
  if (!recipients) co_return std::unexpected(std::move(recipients.error()));
  auto early = co_await start_claim(*this, chat.chat_id, chat.group, !recipients->empty());
  if (!early) co_return std::unexpected(std::move(early.error()));
  Rollback before(member);
  spread_commits(*this, chat.group);
  auto commit = member.commit_context(chat.group, with_roles(chat.group.context().extensions, roles));
  if (!commit) {
    co_await drop_claim(*this, chat.chat_id, *early);
    co_return std::unexpected(CoreError(commit.error()));
  }
  RestockAfter restocked{*this, chat.group};
  auto blob = std::make_shared<const base::Bytes>(std::move(*commit));
  std::vector<OwedDelivery> owed;
  for (const auto& m : *recipients) owed.push_back({Owed::Commit, m, mailbox_name(chat.chat_id, m), blob});
  if (auto r = co_await send_commit(*this, chat, before, owed, *early, "roles"); !r) co_return r;
  co_return adopt_context_roles(chat.chat_id, chat.group);
}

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
  std::string own = own_address();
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
    std::string own_id = own_address();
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
