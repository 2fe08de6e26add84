// Every device of an account is a leaf of its own and reads mailboxes of its own. In a
// chat's tree an account with one device goes by its id alone (the names a one-device
// account always had); an account with several is addressed per device.
#include <cstdio>
#include <algorithm>
#include <memory>
#include <unordered_set>

#include "base/encoding.h"
#include "base/secure.h"
#include "event/utf8.h"
#include "mavo/core/engine/client.h"
#include "mavo/core/link.h"
#include "mavo/core/runtime/started.h"
#include "mavo/core/runtime/started.h"
#include "mavo/wire/frames.h"
#include "mavo/wire/relay_auth.h"
#include "mavo/crypto/tree_memo.h"
#include "mavo/wire/frames.h"
#include "mavo/wire/relay_auth.h"

namespace mavo::core {

namespace {

// The names of one leaf node, worked out once while the node lives.
struct LeafNames {
  std::string account;
  std::string fingerprint;
  std::string device;  // the device's own address, for an account with several in the chat
};
using Names = std::shared_ptr<const LeafNames>;

struct Leaf {
  Names names;
  mls::LeafIndex index = 0;
  bool per_device = false;  // the account has other leaves in the chat
  const std::string& account() const { return names->account; }
  const std::string& fingerprint() const { return names->fingerprint; }
  // As the chat's mailboxes name this device.
  const std::string& address() const { return per_device ? names->device : names->account; }
};

struct LeafList {
  std::vector<Leaf> leaves;
  bool repeated = false;  // two leaves of one address
};

using Leaves = std::shared_ptr<const LeafList>;

// The account and device of one leaf; nothing for a leaf without a readable member id.
Names leaf_names(const mls::LeafNode& leaf) {
  auto id = crypto::credential_identity(leaf.credential);
  if (!id) return nullptr;
  std::string account = base::to_string(*id);
  if (utf8_error_at(account)) return nullptr;
  std::string fingerprint = device_fingerprint(leaf.signature_key);
  std::string device = wire::device_address(account, fingerprint);
  return std::make_shared<const LeafNames>(LeafNames{std::move(account), std::move(fingerprint), std::move(device)});
}

Names names_of(const std::shared_ptr<const mls::LeafNode>& leaf) {
  static crypto::LeafMemo<Names> names;
  return names.get(leaf, leaf_names);
}

// Run once a tree, and over every leaf of a large group: nothing is copied per leaf.
LeafList read_leaves(const mls::Group& group) {
  LeafList out;
  const mls::PublicTree& tree = group.tree();
  out.leaves.reserve(tree.leaf_count());
  for (mls::LeafIndex i = 0; i < tree.leaf_count(); ++i) {
    auto leaf = tree.shared_leaf(i);
    if (!leaf) continue;
    auto named = names_of(leaf);
    if (!named) continue;
    out.leaves.push_back({std::move(named), i, false});
  }
  // The accounts with more than one leaf, found by sorting: usually there are none, and
  // then every address is its account and no two are the same.
  std::vector<std::string_view> accounts;
  accounts.reserve(out.leaves.size());
  for (const auto& l : out.leaves) accounts.push_back(l.account());
  std::sort(accounts.begin(), accounts.end());
  std::vector<std::string_view> several;
  for (size_t i = 1; i < accounts.size(); ++i)
    if (accounts[i] == accounts[i - 1] && (several.empty() || several.back() != accounts[i]))
      several.push_back(accounts[i]);
  if (several.empty()) return out;
  std::unordered_set<std::string_view> seen;
  for (auto& l : out.leaves) {
    l.per_device = std::binary_search(several.begin(), several.end(), std::string_view(l.account()));
    out.repeated = !seen.insert(l.address()).second || out.repeated;
  }
  return out;
}

Leaves leaves_of(const mls::Group& group) {
  static crypto::TreeMemo<LeafList> memo;
  return memo.get(group, read_leaves);
}

constexpr std::string_view kDevicesToAdd = "devices-to-add";

// (Every leaf has a readable member id: each add is checked for its account binding.)
bool has_device(const mls::Group& group, std::string_view fpr) {
  const auto held = leaves_of(group);
  return std::any_of(held->leaves.begin(), held->leaves.end(), [&](const Leaf& l) { return l.fingerprint() == fpr; });
}

}  // namespace

std::string Client::own_address() const {
  // The device that holds the account key keeps the account's names; a linked one has
  // its own beside them.
  if (account_key) return identity;
  return wire::device_address(identity, device_fingerprint(member.signature_key));
}

std::string Client::own_chat_address(const mls::Group& group) const {
  const auto held = leaves_of(group);
  for (const auto& l : held->leaves)
    if (l.index == group.own_leaf_index()) return l.address();
  return identity;
}

CoreResult<std::vector<std::string>> Client::recipient_addresses(const mls::Group& group) {
  const auto held = leaves_of(group);
  std::vector<std::string> out;
  out.reserve(held->leaves.size());
  std::unordered_set<std::string_view> seen;
  for (const auto& l : held->leaves) {
    if (l.index == group.own_leaf_index()) continue;
    // A revoked device gets nothing more, even before its leaf is gone.
    auto revoked = is_revoked(l.account(), l.fingerprint());
    if (!revoked) return std::unexpected(revoked.error());
    if (*revoked) continue;
    if (held->repeated && !seen.insert(l.address()).second) continue;
    out.push_back(l.address());
  }
  return out;
}

Task<CoreResult<Client::DeviceKeyPackages>> Client::fetch_device_key_packages(const OpenChat& chat,
                                                                               std::string member_id) {
  DeviceKeyPackages out;
  const auto held = leaves_of(chat.group);
  const bool account_in = std::any_of(held->leaves.begin(), held->leaves.end(),
                                      [&](const Leaf& l) { return l.account() == member_id; });
  out.account_in = account_in;
  // An account's first device keeps its packages on the account's own shelf, which the
  // list names whenever it holds any: that package is asked for beside the list, in one
  // round trip with it. A list that leaves the shelf out (only a relay that lies would)
  // costs that package.
  std::optional<Started<Blob>> first_shelf;
  if (!account_in && member_id != own_address())
    first_shelf = co_await Started<Blob>::start(transport->fetch_key_package(member_id));
  auto listed = co_await transport->key_package_devices(member_id);
  std::optional<CoreError> failed;
  if (!listed) failed = std::move(listed.error());
  const std::vector<std::string> none;
  std::vector<std::string> seen;
  for (const auto& shelf : listed ? *listed : none) {
    auto addr = wire::split_address(shelf);
    // The relay names the account in its own spelling; only the device part is taken.
    if (!addr || !wire::identity_public_key(addr->account) ||
        wire::identity_public_key(addr->account) != wire::identity_public_key(member_id))
      continue;
    if (addr->device) {
      auto revoked = is_revoked(member_id, *addr->device);
      if (!revoked) {
        failed = std::move(revoked.error());
        break;
      }
      if (*revoked) continue;
    }
    std::string name = addr->device ? wire::device_address(member_id, *addr->device) : member_id;
    // Our own shelf, or a device in the chat already: no key package of it is spent.
    // The account's own shelf is its first device's, which is in the chat whenever the
    // account is.
    if (name == own_address() || (addr->device && has_device(chat.group, *addr->device)) ||
        (!addr->device && account_in))
      continue;
    CoreResult<Blob> kp = Blob();
    if (first_shelf && !addr->device) {
      kp = co_await first_shelf->result();
      first_shelf.reset();
    } else {
      kp = co_await transport->fetch_key_package(name);
    }
    if (!kp) {
      failed = std::move(kp.error());
      break;
    }
    if (!*kp) continue;
    // A package that is not the account's own device's is passed over, not added.
    auto key = crypto::key_package_device_key(chat.group, **kp, member_id);
    if (!key) continue;
    const std::string fpr = device_fingerprint(*key);
    // A relay that files one device's package under another's name is not followed.
    if (addr->device && *addr->device != fpr) continue;
    if (has_device(chat.group, fpr)) continue;
    if (std::find(seen.begin(), seen.end(), fpr) != seen.end()) continue;
    auto revoked = is_revoked(member_id, fpr);
    if (!revoked) {
      failed = std::move(revoked.error());
      break;
    }
    if (*revoked) continue;
    seen.push_back(fpr);
    out.addresses.push_back(std::move(name));
    out.key_packages.push_back(std::move(**kp));
  }
  if (first_shelf) (void)co_await first_shelf->result();
  if (failed) co_return std::unexpected(std::move(*failed));
  if (out.addresses.empty() && !account_in) co_return core_fail(CoreError::NoKeyPackage);
  co_return out;
}

namespace {

// Each entry is the fingerprint, when it was linked and the last message row the link's
// history held; a link that was never finished stops being tried after a week.
constexpr int64_t kLinkedDeviceWaitMs = 7LL * 24 * 3600 * 1000;

struct LinkedEntry {
  std::string fpr;
  int64_t at = 0;
  std::optional<int64_t> cut;  // none in entries written before top-ups were sent
};

int64_t read_digits(std::string_view text) {
  int64_t v = 0;
  for (char ch : text) v = ch >= '0' && ch <= '9' ? saturating_add(saturating_mul(v, 10), ch - '0') : v;
  return v;
}

LinkedEntry linked_entry(base::BytesView entry) {
  std::string text = base::to_string(entry);
  auto sp = text.find(' ');
  if (sp == std::string::npos) return {text, 0, std::nullopt};
  LinkedEntry e{text.substr(0, sp), 0, std::nullopt};
  auto sp2 = text.find(' ', sp + 1);
  e.at = read_digits(std::string_view(text).substr(sp + 1, sp2 == std::string::npos ? std::string::npos : sp2 - sp - 1));
  if (sp2 != std::string::npos) e.cut = read_digits(std::string_view(text).substr(sp2 + 1));
  return e;
}

// The chats whose missed messages a linked device has been sent (or was owed none).
std::string topped_up_key(std::string_view fpr) { return "topped-up:" + std::string(fpr); }
bool topped_up(Store& store, const LinkedEntry& e, std::string_view chat_id) {
  if (!e.cut) return true;
  auto done = load_kept_list(store, topped_up_key(e.fpr));
  return std::find(done.begin(), done.end(), base::to_bytes(std::string(chat_id))) != done.end();
}

// Tries, one entry of the chat's id each. Each try spends generations of this
// device's sending keys that the chat's members then skip, so a relay that keeps refusing
// is tried only so often.
std::string top_up_tries_key(std::string_view fpr) { return "top-up-tries:" + std::string(fpr); }
constexpr size_t kMaxTopUpTries = 16;

// Rows for one blob: well under the relay's limit once encrypted.
constexpr size_t kTopUpPlainBytes = wire::kMaxBlobBytes / 2;

}  // namespace

CoreResult<void> Client::note_linked_device(std::string_view fingerprint, std::optional<int64_t> history_cut) {
  auto list = load_kept_list(*store, kDevicesToAdd);
  for (const auto& f : list)
    if (linked_entry(f).fpr == fingerprint) return {};
  if (!history_cut) {
    auto last = store->last_message_row();
    if (!last) return std::unexpected(last.error());
    history_cut = *last;
  }
  list.push_back(base::to_bytes(std::string(fingerprint) + " " + std::to_string(now_ms()) + " " +
                                std::to_string(*history_cut)));
  return save_kept_list(*store, kDevicesToAdd, list);
}

Task<CoreResult<void>> Client::add_linked_devices(OpenChat& chat) {
  if (!account_key || chat.chat_id == kSelfGroup) co_return CoreResult<void>{};
  auto list = load_kept_list(*store, kDevicesToAdd);
  if (list.empty()) co_return CoreResult<void>{};
  bool missing = false;
  for (const auto& f : list) missing = missing || !has_device(chat.group, linked_entry(f).fpr);
  if (missing) {
    // One commit brings in every new device that has key packages out; a device that
    // has none yet is tried again in the next pass. The commit and its Welcomes go
    // through the outbox, so a crash or a refusing relay sends them again.
    auto r = co_await add_member(chat, identity);
    if (!r && r.error().kind() != CoreError::NoKeyPackage) co_return r;
  }
  // A device is done once every open chat has it and has sent it what it missed.
  std::vector<base::Bytes> left;
  std::vector<std::string> done;
  for (auto& f : list) {
    const auto e = linked_entry(f);
    auto revoked = is_revoked(identity, e.fpr);
    bool everywhere = (revoked && *revoked) || now_ms() - e.at > kLinkedDeviceWaitMs;
    if (!everywhere) {
      everywhere = true;
      for (const auto& [id, c] : chats)
        everywhere = everywhere && (id == kSelfGroup || (has_device(c.group, e.fpr) && topped_up(*store, e, id)));
    }
    if (everywhere) {
      done.push_back(e.fpr);
    } else {
      left.push_back(std::move(f));
    }
  }
  if (left.size() == list.size()) co_return CoreResult<void>{};
  co_return store->transaction([&]() -> CoreResult<void> {
    for (const auto& fpr : done)
      for (const auto& key : {topped_up_key(fpr), top_up_tries_key(fpr)})
        if (auto r = save_kept_list(*store, key, {}); !r) return r;
    return save_kept_list(*store, kDevicesToAdd, left);
  });
}

// Encrypted afresh at each try, so a top-up never trails this device's later messages by
// more generations than the new device keeps keys for; it is marked sent only once the
// relay has every part, and a repeat after a crash or a refusal is stored once.
Task<CoreResult<void>> Client::send_history_top_ups(OpenChat& chat, bool drained) {
  // Only once everything waiting in the chat's mailbox is read, so the top-up holds it too.
  if (!drained || !account_key || chat.chat_id == kSelfGroup) co_return CoreResult<void>{};
  auto list = load_kept_list(*store, kDevicesToAdd);
  const auto held = leaves_of(chat.group);
  const auto& all = held->leaves;
  for (const auto& f : list) {
    const auto e = linked_entry(f);
    if (!e.cut || topped_up(*store, e, chat.chat_id)) continue;
    auto leaf = std::find_if(all.begin(), all.end(), [&](const Leaf& l) { return l.account() == identity && l.fingerprint() == e.fpr; });
    if (leaf == all.end()) continue;
    auto revoked = is_revoked(identity, e.fpr);
    if (!revoked) co_return std::unexpected(revoked.error());
    if (*revoked) continue;
    const std::string to = leaf->address();
    // What this device stored in the chat since the link's history was cut, sent and
    // received, in the order the history has. Records without an id are this device's
    // own notes (joins, key changes); the new device makes its own.
    std::string sql = "SELECT " + std::string(kMessageColumns) +
                      " FROM messages WHERE chat_id = ?1 AND id > ?2 AND msg_id <> '' ORDER BY ts ASC, id ASC";
    const SqlValue p[] = {std::string_view(chat.chat_id), *e.cut};
    auto rows = store->query_messages(sql, p);
    if (!rows) co_return std::unexpected(rows.error());
    std::vector<base::Bytes> out;
    std::vector<MessageRow> chunk;
    size_t chunk_bytes = 0;
    std::optional<CoreError> failed;
    auto seal = [&] {
      if (chunk.empty() || failed) return;
      auto plain = encode_history_top_up(chunk);
      auto ct = member.encrypt_message(chat.group, plain);
      base::secure_zero(plain);
      if (!ct) {
        failed = CoreError(ct.error());
        return;
      }
      out.push_back(std::move(*ct));
      chunk.clear();
      chunk_bytes = 0;
    };
    for (auto& row : *rows) {
      const size_t bytes = encode_history_top_up({row}).size();
      if (bytes > kTopUpPlainBytes) {
        std::fprintf(stderr, "mavo-core: a message of %zu bytes in %s is too large to send to a linked device\n",
                     bytes, chat.chat_id.c_str());
        continue;
      }
      if (chunk_bytes + bytes > kTopUpPlainBytes) seal();
      chunk_bytes += bytes;
      chunk.push_back(std::move(row));
    }
    seal();
    if (failed) co_return std::unexpected(std::move(*failed));
    // The generations just used, and the try, are on disk before a ciphertext leaves.
    const base::Bytes id = base::to_bytes(chat.chat_id);
    auto tries = load_kept_list(*store, top_up_tries_key(e.fpr));
    const bool last_try = static_cast<size_t>(std::count(tries.begin(), tries.end(), id)) + 1 >= kMaxTopUpTries;
    tries.push_back(id);
    if (auto r = store->transaction([&]() -> CoreResult<void> {
          if (auto m = save_mls_snapshot(); !m) return m;
          return save_kept_list(*store, top_up_tries_key(e.fpr), tries);
        });
        !r)
      co_return r;
    std::optional<CoreError> refused;
    for (auto& blob : out) {
      auto sent = co_await transport->enqueue(mailbox_name(chat.chat_id, to), std::move(blob));
      if (!sent) {
        refused = std::move(sent.error());
        break;
      }
    }
    if (refused && !last_try) co_return std::unexpected(std::move(*refused));
    if (refused)
      std::fprintf(stderr, "mavo-core: the messages a linked device missed in %s are given up after %zu tries: %s\n",
                   chat.chat_id.c_str(), kMaxTopUpTries, refused->message().c_str());
    auto done = load_kept_list(*store, topped_up_key(e.fpr));
    done.push_back(id);
    if (auto r = save_kept_list(*store, topped_up_key(e.fpr), done); !r) co_return r;
  }
  co_return CoreResult<void>{};
}

Task<CoreResult<void>> Client::remove_revoked_devices(OpenChat& chat) {
  if (!account_key) co_return CoreResult<void>{};
  std::vector<base::Bytes> keys;
  // Asked every pass: from the leaves worked out once a tree.
  const auto held = leaves_of(chat.group);
  for (const auto& l : held->leaves) {
    if (l.index == chat.group.own_leaf_index() || l.account() != identity) continue;
    auto revoked = is_revoked(identity, l.fingerprint());
    if (!revoked) co_return std::unexpected(revoked.error());
    const mls::LeafNode* leaf = chat.group.tree().leaf(l.index);
    if (*revoked && leaf) keys.push_back(leaf->signature_key);
  }
  if (keys.empty()) co_return CoreResult<void>{};
  co_return co_await remove_leaves(chat, identity, std::move(keys));
}

void learn_leaf_names(const mls::Group& group) {
  const mls::PublicTree& tree = group.tree();
  for (mls::LeafIndex i = 0; i < tree.leaf_count(); ++i)
    if (auto leaf = tree.shared_leaf(i)) (void)names_of(leaf);
}

std::shared_ptr<const std::vector<std::string>> member_accounts(const mls::Group& group) {
  static crypto::TreeMemo<std::vector<std::string>> memo;
  return memo.get(group, [](const mls::Group& g) {
    const auto held = leaves_of(g);
    std::vector<std::string> out;
    out.reserve(held->leaves.size());
    for (const auto& l : held->leaves) out.push_back(l.account());
    return out;
  });
}

std::string address_account(std::string_view address) {
  auto sep = address.find(wire::kDeviceSeparator);
  return std::string(address.substr(0, sep));
}

}  // namespace mavo::core
