// Every device of an account is a leaf of its own and reads mailboxes of its own. In a
// chat's tree an account with one device goes by its id alone (the names a one-device
// account always had); an account with several is addressed per device.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "base/encoding.h"
#include "event/utf8.h"
#include "mavo/core/client/client.h"
#include "mavo/core/net/relay_auth.h"

namespace mavo::core {

namespace {

struct Leaf {
  std::string account;
  std::string fingerprint;
  mls::LeafIndex index = 0;
};

std::vector<Leaf> leaves_of(const mls::Group& group) {
  std::vector<Leaf> out;
  for (const auto& m : group.members()) {
    auto id = crypto::credential_identity(m.credential);
    if (!id) continue;
    std::string account = base::to_string(*id);
    if (utf8_error_at(account)) continue;
    out.push_back({std::move(account), device_fingerprint(m.signature_key), m.index});
  }
  return out;
}

std::string address_in(const std::vector<Leaf>& all, const Leaf& leaf) {
  auto devices = std::count_if(all.begin(), all.end(), [&](const Leaf& l) { return l.account == leaf.account; });
  return devices > 1 ? device_address(leaf.account, leaf.fingerprint) : leaf.account;
}

constexpr std::string_view kDevicesToAdd = "devices-to-add";

bool has_device(const mls::Group& group, std::string_view fpr) {
  for (const auto& m : group.members())
    if (device_fingerprint(m.signature_key) == fpr) return true;
  return false;
}

}  // namespace

std::string Client::own_address() const {
  // The device that holds the account key keeps the account's names; a linked one has
  // its own beside them.
  if (account_key) return identity;
  return device_address(identity, device_fingerprint(member.signature_key));
}

std::string Client::own_chat_address(const mls::Group& group) const {
  auto all = leaves_of(group);
  for (const auto& l : all)
    if (l.index == group.own_leaf_index()) return address_in(all, l);
  return identity;
}

CoreResult<std::vector<std::string>> Client::recipient_addresses(const mls::Group& group) {
  auto all = leaves_of(group);
  // Counted once, not per leaf: a large group's every send asks for these.
  std::unordered_map<std::string_view, size_t> leaves_per_account;
  for (const auto& l : all) ++leaves_per_account[l.account];
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& l : all) {
    if (l.index == group.own_leaf_index()) continue;
    // A revoked device gets nothing more, even before its leaf is gone.
    auto revoked = is_revoked(l.account, l.fingerprint);
    if (!revoked) return std::unexpected(revoked.error());
    if (*revoked) continue;
    std::string a = leaves_per_account[l.account] > 1 ? device_address(l.account, l.fingerprint) : l.account;
    if (seen.insert(a).second) out.push_back(std::move(a));
  }
  return out;
}

Task<CoreResult<Client::DeviceKeyPackages>> Client::fetch_device_key_packages(const OpenChat& chat,
                                                                               std::string member_id) {
  DeviceKeyPackages out;
  std::vector<base::Bytes> present;
  bool account_in = false;
  for (const auto& m : chat.group.members()) {
    present.push_back(m.signature_key);
    auto id = crypto::credential_identity(m.credential);
    account_in = account_in || (id && base::to_string(*id) == member_id);
  }
  auto listed = co_await transport->key_package_devices(member_id);
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  std::vector<std::string> seen;
  for (const auto& shelf : *listed) {
    auto addr = split_address(shelf);
    // The relay names the account in its own spelling; only the device part is taken.
    if (!addr || !identity_public_key(addr->account) ||
        identity_public_key(addr->account) != identity_public_key(member_id))
      continue;
    if (addr->device) {
      auto revoked = is_revoked(member_id, *addr->device);
      if (!revoked) co_return std::unexpected(revoked.error());
      if (*revoked) continue;
    }
    std::string name = addr->device ? device_address(member_id, *addr->device) : member_id;
    // Our own shelf, or a device in the chat already: no key package of it is spent.
    // The account's own shelf is its first device's, which is in the chat whenever the
    // account is.
    if (name == own_address() || (addr->device && has_device(chat.group, *addr->device)) ||
        (!addr->device && account_in))
      continue;
    auto kp = co_await transport->fetch_key_package(name);
    if (!kp) co_return std::unexpected(std::move(kp.error()));
    if (!*kp) continue;
    // A package that is not the account's own device's is passed over, not added.
    auto key = crypto::key_package_device_key(chat.group, **kp, member_id);
    if (!key) continue;
    const std::string fpr = device_fingerprint(*key);
    // A relay that files one device's package under another's name is not followed.
    if (addr->device && *addr->device != fpr) continue;
    if (std::find(present.begin(), present.end(), *key) != present.end()) continue;
    if (std::find(seen.begin(), seen.end(), fpr) != seen.end()) continue;
    auto revoked = is_revoked(member_id, fpr);
    if (!revoked) co_return std::unexpected(revoked.error());
    if (*revoked) continue;
    seen.push_back(fpr);
    out.addresses.push_back(std::move(name));
    out.key_packages.push_back(std::move(**kp));
  }
  if (out.addresses.empty() && !account_in) co_return core_fail(CoreError::NoKeyPackage);
  co_return out;
}

namespace {

// Each entry is the fingerprint, a blank and when it was linked; a link that was never
// finished stops being tried after a week.
constexpr int64_t kLinkedDeviceWaitMs = 7LL * 24 * 3600 * 1000;

std::pair<std::string, int64_t> linked_entry(base::BytesView entry) {
  std::string text = base::to_string(entry);
  auto sp = text.find(' ');
  if (sp == std::string::npos) return {text, 0};
  int64_t at = 0;
  for (char ch : text.substr(sp + 1)) at = ch >= '0' && ch <= '9' ? saturating_add(saturating_mul(at, 10), ch - '0') : at;
  return {text.substr(0, sp), at};
}

}  // namespace

CoreResult<void> Client::note_linked_device(std::string_view fingerprint) {
  auto list = load_kept_list(*store, kDevicesToAdd);
  for (const auto& f : list)
    if (linked_entry(f).first == fingerprint) return {};
  list.push_back(base::to_bytes(std::string(fingerprint) + " " + std::to_string(now_ms())));
  return save_kept_list(*store, kDevicesToAdd, list);
}

Task<CoreResult<void>> Client::add_linked_devices(OpenChat& chat) {
  if (!account_key || chat.chat_id == kSelfGroup) co_return CoreResult<void>{};
  auto list = load_kept_list(*store, kDevicesToAdd);
  if (list.empty()) co_return CoreResult<void>{};
  bool missing = false;
  for (const auto& f : list) missing = missing || !has_device(chat.group, linked_entry(f).first);
  if (missing) {
    // One commit brings in every new device that has key packages out; a device that
    // has none yet is tried again in the next pass. The commit and its Welcomes go
    // through the outbox, so a crash or a refusing relay sends them again.
    auto r = co_await add_member(chat, identity);
    if (!r && r.error().kind() != CoreError::NoKeyPackage) co_return r;
  }
  // A device is done once every open chat has it.
  std::vector<base::Bytes> left;
  for (auto& f : list) {
    const auto [fpr, at] = linked_entry(f);
    auto revoked = is_revoked(identity, fpr);
    if ((revoked && *revoked) || now_ms() - at > kLinkedDeviceWaitMs) continue;
    bool everywhere = true;
    for (const auto& [id, c] : chats) everywhere = everywhere && (id == kSelfGroup || has_device(c.group, fpr));
    if (!everywhere) left.push_back(std::move(f));
  }
  if (left.size() != list.size()) co_return save_kept_list(*store, kDevicesToAdd, left);
  co_return CoreResult<void>{};
}

Task<CoreResult<void>> Client::remove_revoked_devices(OpenChat& chat) {
  if (!account_key) co_return CoreResult<void>{};
  std::vector<base::Bytes> keys;
  for (const auto& m : chat.group.members()) {
    if (m.index == chat.group.own_leaf_index()) continue;
    auto id = crypto::credential_identity(m.credential);
    if (!id || base::to_string(*id) != identity) continue;
    auto revoked = is_revoked(identity, device_fingerprint(m.signature_key));
    if (!revoked) co_return std::unexpected(revoked.error());
    if (*revoked) keys.push_back(m.signature_key);
  }
  if (keys.empty()) co_return CoreResult<void>{};
  co_return co_await remove_leaves(chat, identity, std::move(keys));
}

std::string address_account(std::string_view address) {
  auto sep = address.find(kDeviceSeparator);
  return std::string(address.substr(0, sep));
}

}  // namespace mavo::core
