// Making a Client, its open chats, roles, the self-group, the snapshot and revocations.
#include "mavo/core/engine/client.h"
#include "mavo/core/devices/ephemeral_keys.h"
#include "mavo/core/devices/revocations.h"
#include "store/columns.h"
#include "engine/mls_state.h"

#include <algorithm>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/endian.h"
#include "base/endian.h"
#include "base/secure.h"
#include "event/utf8.h"
#include "mavo/core/group/welcome.h"

namespace mavo::core {

namespace {

bool utf8_ok(std::string_view s) { return !utf8_error_at(s); }

// A buffer kept across a restart comes back with the chat.
void load_buffer(Store& store, OpenChat& chat) {
  std::string_view chat_id = chat.chat_id;
  // Each record is a kind byte, an attempts byte, a big-endian u32 length and the blob. Kind 1
  // adds the decrypted text and the sender, both length-prefixed, and the u64 receive time.
  // save_buffer writes the same order, so the two must change together. A failed read of the key
  // just leaves the buffer empty.
  if (auto buf = store.kv_get("inbox-buffer:" + std::string(chat_id)); buf && *buf) {
    base::Reader r(**buf);
    while (!r.empty()) {
      auto kind = r.u8();
      auto attempts = r.u8();
      auto n = r.u32_be();
      // A record cut short ends the reading here; the whole records before it are kept.
      if (!kind || !attempts || !n) break;
      auto blob = r.copy(*n);
      if (!blob) break;
      BufferedBlob b{std::move(*blob), *attempts, std::nullopt};
      if (*kind == 1) {
        auto pn = r.u32_be();
        if (!pn) break;
        auto plain = r.copy(*pn);
        if (!plain) break;
        auto sn = r.u32_be();
        if (!sn) break;
        auto sender = r.copy(*sn);
        auto at = r.u64_be();
        if (!sender || !at) break;
        b.decrypted = DecryptedMessage{base::to_string(*sender), std::move(*plain), static_cast<int64_t>(*at)};
      }
      chat.buffered.push_back(std::move(b));
    }
  }
}


}  // namespace

Client::Client(ClientParts parts, crypto::Member m, std::string id)
    : store(std::move(parts.store)),
      transport(std::move(parts.transport)),
      member(std::move(m)),
      identity(std::move(id)),
      account_key(std::move(parts.account_key)),
      ephemeral_keys(std::make_unique<EphemeralKeys>()),
      piece_memo(std::make_unique<PieceMemo>()) {
  // The device that signs with the account key reads the mailboxes that name it with
  // its own certified MLS key.
  if (transport && transport->signer() && !transport->signer()->device_certificate()) {
    // The signer is copied, given the device key and certificate, and only then set back on the
    // transport. A credential that does not decode leaves the signer as it was.
    if (auto mc = crypto::decode_basic_credential(member.credential)) {
      crypto::Signer s = *transport->signer();
      s.set_device(crypto::ed25519_signing_key(member.key_pair.private_bytes().first<32>()), mc->device_certificate);
      transport->set_signer(std::move(s));
    }
  }
}

Client::~Client() {
  chats.clear();  // groups refer to the member's storage
  if (account_key) {
    // The key object is shared and immutable; the seed copy is ours to wipe.
    auto seed = account_key->seed();
    base::secure_zero(const_cast<uint8_t*>(seed.data()), seed.size());
  }
}

// Writes the account's rows first and builds the Client from the same parts afterwards, so a
// failed write returns before there is a Client. The member's identity is copied out because the
// member itself is moved into the constructor.
CoreResult<std::unique_ptr<Client>> Client::create(ClientParts parts, crypto::Member member,
                                                   std::string display_name) {
  if (!parts.store || !parts.transport) return core_fail(CoreError::NoAccount);
  std::string id = member.identity;
  auto& st = *parts.store;
  // The braced list runs all four writes, in this order, before the loop looks at the first
  // result; the first error found is the one returned.
  for (auto r : {st.kv_set("identity", base::as_bytes(id)), st.kv_set("sig_pub", member.signature_key),
                 save_mls_state(st, member), st.kv_set("display_name", base::as_bytes(display_name))}) {
    if (!r) return std::unexpected(r.error());
  }
  std::unique_ptr<Client> c(new Client(std::move(parts), std::move(member), std::move(id)));
  c->display_name = std::move(display_name);
  if (auto r = c->ensure_self_group(); !r) return std::unexpected(r.error());
  return c;
}

// Rebuilds the Client from what create stored. A store that cannot be read returns its own error,
// while a missing identity, signature key or MLS state means NoAccount. Chats are opened before
// the self-group is looked at, and a failure in either step fails the load.
CoreResult<std::unique_ptr<Client>> Client::load(ClientParts parts) {
  if (!parts.store || !parts.transport) return core_fail(CoreError::NoAccount);
  auto& st = *parts.store;
  auto id = st.kv_get("identity");
  if (!id) return std::unexpected(id.error());
  auto sig = st.kv_get("sig_pub");
  if (!sig) return std::unexpected(sig.error());
  auto memo = std::make_unique<PieceMemo>();
  auto snap = load_mls_state(st, memo.get());
  if (!snap) return std::unexpected(snap.error());
  if (!*id || !*sig || !*snap) return core_fail(CoreError::NoAccount);
  std::string identity = base::to_string(**id);
  auto member = crypto::Member::restore(identity, **sig, **snap);
  if (!member) return std::unexpected(CoreError(member.error()));
  std::unique_ptr<Client> c(new Client(std::move(parts), std::move(*member), std::move(identity)));
  // Replaces the empty memo the constructor made with the one load_mls_state was given, so that
  // save_mls_snapshot goes on with the same object.
  c->piece_memo = std::move(memo);
  auto name = c->stored_display_name();
  if (!name) return std::unexpected(name.error());
  c->display_name = name->value_or("");
  if (auto r = c->open_stored_chats(); !r) return std::unexpected(r.error());
  if (auto r = c->ensure_self_group(); !r) return std::unexpected(r.error());
  return c;
}

// Collects the chat ids in a scope of their own, so the connection object is gone before open_chat
// starts its own queries. One chat that fails does not fail the start; only the listing query can.
CoreResult<void> Client::open_stored_chats() {
  std::vector<std::string> ids;
  {
    auto conn = store->connection();
    auto r = conn.query("SELECT chat_id FROM chats", {}, [&](const SqlRow& row) -> CoreResult<bool> {
      // A row whose id cannot be read is left out and the listing goes on.
      auto v = row_get_string(row, 0);
      if (v) ids.push_back(std::move(*v));
      return true;
    });
    if (!r) return std::unexpected(r.error());
  }
  for (const auto& id : ids) {
    if (id == kSelfGroup) continue;
    // A chat whose closed state cannot be read is treated like a closed one and stays unopened.
    if (auto closed = is_closed_chat(id); !closed || *closed) continue;
    (void)open_chat(id, true);  // rows that cannot be opened are skipped
  }
  // A crash between a commit's saved state and the rows it rewrites left the rows a step
  // behind the context: they are written again from it, all in one transaction.
  (void)store->transaction([&]() -> CoreResult<void> {
    // A failure is logged and the loop goes on, and the transaction still returns success, so one
    // chat's bad roles do not undo the rows of the others.
    for (const auto& [id, chat] : chats)
      if (auto r = adopt_context_roles(id, chat.group); !r)
        std::fprintf(stderr, "mavo-core: the roles of %s were not stored: %s\n", id.c_str(), r.error().message().c_str());
    return {};
  });
  return {};
}

// Has three results: an error, an empty optional for a chat without a group (no row, an empty
// group id, or a group the storage lacks), and the chat. Callers must tell the first two apart.
CoreResult<std::optional<OpenChat>> Client::load_chat_group(std::string_view chat_id) {
  auto row = store->chat_group(chat_id);
  if (!row) return std::unexpected(row.error());
  if (!*row || (*row)->first.empty()) return std::optional<OpenChat>();
  auto g = member.load_group((*row)->first);
  // A group the storage does not hold is no failure: the chat just has none.
  if (!g && g.error().detail().find("no such group in storage") != std::string::npos) return std::optional<OpenChat>();
  if (!g) {
    auto text = g.error().detail().empty() ? g.error().message() : g.error().detail();
    return std::unexpected(CoreError(crypto::CryptoError(crypto::CryptoError::GroupOperation, text)));
  }
  OpenChat chat(std::move(*g));
  chat.peer_inbox = (*row)->second;
  // Must be set before load_buffer, which builds its store key from it.
  chat.chat_id = std::string(chat_id);
  load_buffer(*store, chat);
  // Once a start, not in the first commit that comes in: a large group's leaves are many.
  learn_leaf_names(chat.group);
  if (auto r = seal_kept_welcomes(chat); !r)
    std::fprintf(stderr, "mavo-core: the kept Welcomes of %s were not made: %s\n", chat.chat_id.c_str(),
                 r.error().message().c_str());
  return std::optional<OpenChat>(std::move(chat));
}

// Loads the chat and puts it into chats, replacing an entry already open under that id along with
// its in-memory buffer. A chat without a group gives a null pointer, not an error. The pointer
// refers into chats and is good only while that entry stays there.
CoreResult<OpenChat*> Client::open_chat(std::string_view chat_id, bool from_store) {
  auto loaded = load_chat_group(chat_id);
  if (!loaded) return std::unexpected(loaded.error());
  if (!*loaded) return static_cast<OpenChat*>(nullptr);
  OpenChat chat = std::move(**loaded);
  chat.peer = direct_peer_of(chat_id, identity);
  if (from_store) {
    auto conn = store->connection();
    std::string id(chat_id);
    SqlValue p[] = {std::string_view(id)};
    auto hidden = conn.query_row<int64_t>("SELECT hidden FROM chats WHERE chat_id = ?1", p, col0_i64);
    // A failed query, a missing row, a null and a zero all count as not hidden.
    chat.hidden = hidden && *hidden && **hidden != 0;
  }
  auto [it, inserted] = chats.insert_or_assign(std::string(chat_id), std::move(chat));
  return &it->second;
}

OpenChat* Client::find_open(std::string_view chat_id) {
  auto it = chats.find(chat_id);
  return it == chats.end() ? nullptr : &it->second;
}

// Writes the whole buffer anew in the layout load_buffer reads. A 5-byte blob not yet decrypted
// takes 1 + 1 + 4 + 5 = 11 bytes. apply_and_save calls this inside its transaction, so the buffer
// is stored together with the MLS state.
CoreResult<void> Client::save_buffer(const OpenChat& chat) {
  base::Writer w;
  for (const auto& b : chat.buffered) {
    w.u8(b.decrypted ? 1 : 0);
    w.u8(b.attempts);
    w.u32_be(static_cast<uint32_t>(b.blob.size()));
    w.bytes(b.blob);
    if (b.decrypted) {
      w.u32_be(static_cast<uint32_t>(b.decrypted->plaintext.size()));
      w.bytes(b.decrypted->plaintext);
      w.u32_be(static_cast<uint32_t>(b.decrypted->sender.size()));
      w.bytes(base::as_bytes(b.decrypted->sender));
      w.u64_be(static_cast<uint64_t>(b.decrypted->received_at));
    }
  }
  std::string key = "inbox-buffer:" + chat.chat_id;
  auto bytes = w.take();
  // With nothing buffered and no key stored there is nothing to write. If the key exists, the
  // empty value must still be written, or the old records would come back at the next load.
  if (bytes.empty()) {
    auto have = store->kv_get(key);
    if (!have) return std::unexpected(have.error());
    if (!*have) return {};
  }
  return store->kv_set(key, bytes);
}

// Changes the stored row only; the hidden flag of an OpenChat in memory is not touched here.
CoreResult<void> Client::unhide_chat(std::string_view chat_id) {
  std::string id(chat_id);
  SqlValue p[] = {std::string_view(id)};
  auto r = store->connection().sql_execute("UPDATE chats SET hidden = 0 WHERE chat_id = ?1", p);
  if (!r) return std::unexpected(r.error());
  return {};
}

// Reads the roles from the JSON object kept with the chat. Empty or malformed text, or JSON of
// another type, gives an empty map rather than an error, and values that are not strings are
// dropped: {"a":"admin","b":3} yields only a.
CoreResult<std::map<std::string, std::string>> Client::chat_roles(std::string_view chat_id) {
  auto text = store->chat_admins(chat_id);
  if (!text) return std::unexpected(text.error());
  std::map<std::string, std::string> out;
  if (text->empty()) return out;
  // The false turns exceptions off: bad text gives a discarded value, which the object check below
  // catches.
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (!j.is_object()) return out;
  for (auto& [k, v] : j.items()) {
    if (v.is_string()) out[k] = v.get<std::string>();
  }
  return out;
}

CoreResult<std::string> Client::role_of(std::string_view chat_id, std::string_view member_id) {
  auto owner = store->chat_owner(chat_id);
  if (!owner) return std::unexpected(owner.error());
  // The owner is decided before the role list is read, so an entry there cannot lower the owner's
  // role.
  if (*owner && same_account(**owner, member_id)) return std::string("owner");
  auto roles = chat_roles(chat_id);
  if (!roles) return std::unexpected(roles.error());
  // Under either spelling of its id, as the commit rules read it.
  return listed_role(*roles, member_id);
}

// A store failure comes back as an error, not as false; callers must check for it before using the
// answer.
CoreResult<bool> Client::is_admin(std::string_view chat_id, std::string_view member_id) {
  auto role = role_of(chat_id, member_id);
  if (!role) return std::unexpected(role.error());
  return *role == "owner" || *role == "admin";
}

// Lists the other accounts in leaf order. With own = B, the leaves A, B, A, C give A, C. Ids are
// compared as text.
std::vector<std::string> other_members(std::string_view own, const mls::Group& group) {
  auto ids = crypto::group_members(group);
  std::vector<std::string> out;
  for (auto& id : member_identities(ids)) {
    // An account with several devices has several leaves: it is listed once.
    if (id != own && std::find(out.begin(), out.end(), id) == out.end()) out.push_back(std::move(id));
  }
  return out;
}

// Takes the first leaf whose identity is not this account's. If that identity is not valid UTF-8
// the search stops there instead of trying the next leaf, and ends in the same Decode error as a
// group holding only this account.
CoreResult<std::string> Client::direct_peer(const mls::Group& group) const {
  for (const auto& raw : crypto::group_members(group)) {
    std::string id = base::to_string(raw);
    if (id == identity) continue;
    if (utf8_ok(id)) return id;
    break;
  }
  return core_fail(CoreError::Decode, "group has no other member");
}

// Makes the chat's mailbox id on first use and returns the stored one afterwards. The new id is
// stored before it is returned, so a caller never gets one that a restart would change. A stored
// value that is not valid UTF-8 is replaced.
CoreResult<std::string> Client::my_mailbox(std::string_view chat_id) {
  std::string key = "mailbox-mine:" + std::string(chat_id);
  auto have = store->kv_get(key);
  if (!have) return std::unexpected(have.error());
  if (*have) {
    std::string v = base::to_string(**have);
    if (utf8_ok(v)) return v;
  }
  std::string id = new_random_id();
  if (auto r = store->kv_set(key, base::as_bytes(id)); !r) return std::unexpected(r.error());
  return id;
}

CoreResult<void> Client::ensure_self_group() {
  auto row = store->chat_group(kSelfGroup);
  if (!row) return std::unexpected(row.error());
  // Any row is enough, even one whose group would not load.
  if (*row) return {};
  auto g = member.create_group();
  if (!g) return std::unexpected(CoreError(g.error()));
  // The MLS state goes to disk before the row that names the group. A crash between the two leaves
  // no row, and the next call simply makes another group.
  if (auto r = save_mls_snapshot(); !r) return r;
  return store->upsert_chat(kSelfGroup, g->group_id(), mailbox_name(kSelfGroup, identity));
}

CoreResult<void> Client::save_mls_snapshot() {
  return save_mls_state(*store, member, piece_memo.get());
}

CoreResult<uint64_t> Client::revoke_device(const std::vector<std::string>& fingerprints) {
  return revoke_devices_of(identity, fingerprints);
}

namespace {

// Must give the same text as the SELECT in revoked_leaf_keys, since is_revoked_device looks this
// key up among those rows: owner X and fingerprint ab12 give X:ab12.
std::string leaf_key(std::string_view owner, std::string_view fpr) {
  return std::string(owner) + ":" + std::string(fpr);
}

CoreResult<std::vector<std::string>> revoked_leaf_keys(Store& store) {
  CoreResult<std::string> (*first)(const SqlRow&) = [](const SqlRow& r) { return row_get_string(r, 0); };
  return store.connection().query_rows("SELECT account || ':' || device_fpr FROM revoked_leaves", {}, first);
}

}  // namespace

// Records the fingerprints as revoked for the account and returns how many were new, as the
// difference in row count. With 5 rows before and two fingerprints of which one is known, there
// are 6 after and the result is 1. An account that revocation_owner cannot resolve is an error.
CoreResult<uint64_t> Client::revoke_devices_of(std::string_view account, const std::vector<std::string>& fingerprints) {
  auto owner = revocation_owner(account);
  if (!owner) return core_fail(CoreError::Decode, "revocation of no account");
  // Both sides go through revocation_owner, so the comparison is between resolved owners and not
  // the texts passed in.
  const bool own = revocation_owner(identity) == owner;
  auto before = revoked_leaf_keys(*store);
  if (!before) return std::unexpected(before.error());
  const int64_t t = unix_time_ms();
  for (const auto& fpr : fingerprints) {
    if (fpr.empty()) continue;
    SqlValue leaf[] = {std::string_view(*owner), std::string_view(fpr), t};
    // A conflict changes nothing, so a repeated revocation keeps its first time.
    auto r = store->connection().sql_execute(
        "INSERT INTO revoked_leaves (account, device_fpr, revoked_at) VALUES (?1, ?2, ?3) "
        "ON CONFLICT(account, device_fpr) DO NOTHING",
        leaf);
    if (!r) return std::unexpected(r.error());
    if (!own) continue;
    // The account's own devices, as the devices list shows them.
    SqlValue p[] = {std::string_view(fpr), t};
    {
      auto listed = store->connection().sql_execute(
          "INSERT INTO revoked_devices (device_fpr, revoked_at) VALUES (?1, ?2) "
          "ON CONFLICT(device_fpr) DO NOTHING",
          p);
      if (!listed) return std::unexpected(listed.error());
    }
    // Leaves out this device's own row and rows already marked, whose earlier time stays.
    auto marked = store->connection().sql_execute(
        "UPDATE devices SET revoked_at = ?2 WHERE device_fpr = ?1 AND is_self = 0 AND revoked_at = 0", p);
    if (!marked) return std::unexpected(marked.error());
  }
  // Dropped after the inserts, so that the next is_revoked_device reads the new rows.
  clear_revoked_cache();
  auto after = revoked_leaf_keys(*store);
  if (!after) return std::unexpected(after.error());
  // The sizes are unsigned: without the comparison, a table that shrank in between would wrap to a
  // huge count.
  return after->size() > before->size() ? after->size() - before->size() : 0;
}

// Answers from a set held in memory, which the first call after a clear fills from the store. An
// unset cache means not loaded, while an empty set means nothing is revoked. A failed read is
// returned as an error, so callers can refuse instead of taking it for a no.
CoreResult<bool> Client::is_revoked_device(std::string_view account, std::string_view fingerprint) {
  {
    // Asked for every leaf of a large group: with nothing revoked, no name is worked out.
    std::shared_lock l(revoked_mu_);
    if (revoked_cache_ && revoked_cache_->empty()) return false;
  }
  auto owner = revocation_owner(account);
  // An account with no revocation owner can have no row, since revoke_devices_of refuses it too.
  if (!owner) return false;
  const std::string key = leaf_key(*owner, fingerprint);
  {
    std::shared_lock l(revoked_mu_);
    if (revoked_cache_) return revoked_cache_->contains(key);
  }
  // The query runs with no lock held, so other readers are not kept waiting by the database.
  auto all = revoked_leaf_keys(*store);
  if (!all) return std::unexpected(all.error());
  std::unique_lock l(revoked_mu_);
  revoked_cache_.emplace(all->begin(), all->end());
  return revoked_cache_->contains(key);
}

void Client::clear_revoked_cache() {
  std::unique_lock l(revoked_mu_);
  // Unsets the cache instead of emptying the set: an empty set would answer false for every
  // device.
  revoked_cache_.reset();
}

// One delivery is enough for success, and the errors of the other recipients are then dropped.
// With none, the last error is returned, or a Transport error when there was nobody to try.
CoreResult<void> fan_out_result(size_t successes, std::optional<CoreError> last) {
  if (successes > 0) return {};
  if (last) return std::unexpected(std::move(*last));
  return core_fail(CoreError::Transport, "no recipient reachable");
}

}  // namespace mavo::core
