// The group changes this device commits: adds, removals and roles. A commit that reached
// nobody is taken back, so a failed fan-out never forks the group.
#include "group/commits.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <set>

#include "mavo/core/devices/ephemeral_keys.h"
#include "mavo/core/runtime/fork_join.h"
#include "mavo/core/runtime/kept_thread.h"
#include "mavo/core/runtime/started.h"
#include "mavo/core/group/welcome.h"
#include "mavo/wire/relay_auth.h"
#include "group/epoch_claims.h"
#include "group/outbox.h"
#include "group/welcome_staging.h"
#include "mls/tree_kem.h"

namespace mavo::core {

// After one of this device's commits, keys for the next one, which may reach every member.
void restock(Client& c, const mls::Group& group) {
  c.ephemeral_keys->want(group.tree().leaf_count(), mls::path_recipient_keys(group.tree(), group.own_leaf_index()));
}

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
    behind = co_await saving.result();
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

}  // namespace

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

}  // namespace mavo::core
