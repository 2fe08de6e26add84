/*
 * Creates, opens, edits and removes the account of a slot, and lists these operations as command
 * table entries. Creation turns a phrase into keys, a relay transport, a store and a client, then
 * seals the phrase in the keyring; opening starts from the sealed secret and rebuilds the same
 * client. The longer commands bind the active slot first and do their slow work without holding
 * the core lock. They check that binding again before they touch the slot's files or put a client
 * in the shared core state, so a switch in between makes them refuse.
 */
#include "mavo/desktop/commands/account/account.h"

#include "base/encoding.h"
#include "base/secure.h"
#include "base/utf8.h"
#include "commands/table.h"
#include "mavo/core/connect/autoconnect.h"
#include "mavo/core/runtime/blocking.h"
#include "mavo/core/transport/http_client.h"
#include "mavo/core/transport/relay_request.h"
#include "mavo/crypto/bip39.h"
#include "mavo/crypto/ed25519.h"
#include "mavo/crypto/member.h"
#include "mavo/desktop/account/account_keys.h"
#include "mavo/desktop/account/account_services.h"
#include "mavo/desktop/account/account_slots.h"
#include "mavo/desktop/commands/account/session.h"
#include "mavo/desktop/log.h"
#include "mavo/desktop/states.h"
#include "mavo/wire/account_auth.h"

namespace mavo::desktop {

using nlohmann::json;

namespace {

std::string_view trim(std::string_view s) {
  constexpr std::string_view kBlank = " \t\n\r\v\f";
  auto b = s.find_first_not_of(kBlank);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kBlank) - b + 1);
}

}  // namespace

CommandResult has_account(const DataFolders& folders, const ActiveSlot& slot) {
  auto path = store_path(folders, slot.get());
  // A slot whose path cannot be worked out is reported as having no account, not as an error; the
  // error_code overload does the same for a failed file check.
  if (!path) return false;
  std::error_code ec;
  return std::filesystem::exists(*path, ec);
}

CommandResult generate_mnemonic(uint64_t words) {
  // Only two lengths come out: anything below 24 gives 16 bytes and so 12 words, the rest gives 32
  // bytes and 24 words.
  base::SecretBytes entropy(base::random_bytes(words < 24 ? 16 : 32));
  auto mnemonic = crypto::bip39::from_entropy(entropy);
  return json(mnemonic->words());
}

CommandResult validate_mnemonic(const json& mnemonic) {
  if (!mnemonic.is_array()) return std::unexpected(std::string("invalid args: mnemonic must be an array of strings"));
  json bad = json::array();
  std::string joined;
  for (size_t i = 0; i < mnemonic.size(); ++i) {
    if (!mnemonic[i].is_string()) return std::unexpected(std::string("invalid args: mnemonic must be an array of strings"));
    const auto& word = mnemonic[i].get_ref<const std::string&>();
    auto t = trim(word);
    // The position is stored, not the word, so the caller can mark the input field. For three
    // words with the second misspelt, badWords is [1].
    if (!t.empty() && !crypto::bip39::word_index(t)) bad.push_back(i);
    if (i) joined.push_back(' ');
    joined += word;
  }
  json out = json::object();
  // Known words are not enough: is_valid checks the phrase as a whole, and BIP-39 phrases carry a
  // checksum, so swapped words can fail with badWords empty.
  out["valid"] = bad.empty() && crypto::bip39::is_valid(trim(joined));
  out["badWords"] = std::move(bad);
  base::secure_wipe(joined);
  return out;
}

// ---- Table entries.

namespace {

CommandResult has_account_cmd() { return has_account(account_services().folders, account_services().slot); }
CommandResult generate_mnemonic_cmd(uint64_t words) { return generate_mnemonic(words); }
CommandResult validate_mnemonic_cmd(const std::vector<std::string>& words) {
  // The typed list is turned back into JSON so that the table entry and direct callers go through
  // the same checks.
  return validate_mnemonic(nlohmann::json(words));
}

}  // namespace

std::vector<CommandEntry> account_commands() {
  return {
      sync_command("has_account", &has_account_cmd),
      sync_command("generate_mnemonic", &generate_mnemonic_cmd, Arg<uint64_t>{"words"}),
      sync_command("validate_mnemonic", &validate_mnemonic_cmd, Arg<std::vector<std::string>>{"mnemonic"}),
  };
}

// ---- The account session.

namespace fs = std::filesystem;

namespace {

std::unexpected<std::string> refuse(std::string text) { return std::unexpected(std::move(text)); }

// An application value: absent when missing, empty or not UTF-8.
std::expected<json, std::string> app_text(core::Client& c, std::string_view name) {
  // The result has two layers: the outer one fails when the read fails and is passed on as an
  // error, the inner one is empty when the key is missing and becomes null.
  auto v = c.app_get(name);
  if (!v) return refuse(v.error().message());
  if (!*v || (*v)->empty()) return json(nullptr);
  std::string text = base::to_string(**v);
  if (!base::is_utf8(text)) return json(nullptr);
  return json(std::move(text));
}

// The store files of a slot moved aside while a fresh account is made in their place,
// and put back if making it fails: a failed creation never wipes a slot.
class StoreBackup {
 public:
  explicit StoreBackup(fs::path path) : path_(std::move(path)) {
    std::error_code ec;
    // With no main file there is nothing to keep; held_ stays false and the destructor leaves the
    // path alone.
    if (!fs::exists(path_, ec)) return;
    // SQLite keeps its journal and shared memory beside the main file, and the three belong
    // together. The suffix goes after ".old", so the moved set has the names of a store at path +
    // ".old", which is what commit() hands to remove_store_files.
    for (const char* suffix : {"", "-wal", "-shm"}) {
      fs::path from = fs::path(path_).concat(suffix), to = fs::path(path_).concat(std::string(".old") + suffix);
      // An ".old" file left from an earlier run is removed even if this store has no such file;
      // otherwise a stale "-wal" could be put back beside a main file it does not belong to.
      fs::remove(to, ec);
      if (fs::exists(from, ec)) fs::rename(from, to, ec);
    }
    held_ = true;
  }
  void commit() {
    if (held_) remove_store_files(fs::path(path_).concat(".old"));
    // Clearing the flag turns the destructor into a no-op, so the new store stays.
    held_ = false;
  }
  ~StoreBackup() {
    if (!held_) return;
    // Whatever the failed creation wrote goes first, so no new "-wal" or "-shm" stays beside the
    // restored main file.
    remove_store_files(path_);
    std::error_code ec;
    for (const char* suffix : {"", "-wal", "-shm"}) {
      fs::path from = fs::path(path_).concat(std::string(".old") + suffix), to = fs::path(path_).concat(suffix);
      if (fs::exists(from, ec)) fs::rename(from, to, ec);
    }
  }

 private:
  fs::path path_;
  bool held_ = false;
};

}  // namespace

std::expected<void, std::string> install_client(core::CoreState::Guard& guard, const ActiveSlot& slot,
                                                const ActiveSlot::Binding& binding,
                                                std::unique_ptr<core::Client> client) {
  // The caller holds the core lock through guard, so the check and the assignment cannot be split
  // by another holder of it. On refusal the client is destroyed here and the current session stays
  // as it was.
  if (!slot.session_current(binding)) return std::unexpected(std::string(kSlotSwitched));
  guard.slot() = std::move(client);
  return {};
}

std::string keyring_unavailable(std::string_view detail) {
  return "The system keyring cannot be read, so the account cannot be opened (" + std::string(detail) +
         "). Unlock your keyring (log in to the desktop session or unlock it in your keyring manager), then try "
         "again.";
}

// Builds the profile object from the store and the client's identity. A missing display name
// becomes an empty string and other missing values become null, while any failed read fails the
// whole profile.
CommandResult load_account_profile(core::Client& client) {
  auto avatar = client.store->kv_get("avatar");
  if (!avatar) return refuse(avatar.error().message());
  auto name = client.stored_display_name();
  if (!name) return refuse(name.error().message());
  json out = json::object();
  out["mavoId"] = client.identity;
  out["displayName"] = name->value_or("");
  // The avatar is stored as raw bytes, and the JSON library refuses to serialise a string that is
  // not UTF-8, so bad sequences are replaced first.
  out["avatar"] = *avatar ? json(base::utf8_lossy(base::to_string(**avatar))) : json(nullptr);
  // The first of each pair is the key in the reply, the second the key in the store; they differ
  // for emojiStatus.
  for (auto [key, field] : {std::pair{"birthday", "birthday"}, {"bio", "bio"}, {"emojiStatus", "emoji_status"}}) {
    auto v = app_text(client, field);
    if (!v) return refuse(v.error());
    out[key] = std::move(*v);
  }
  return out;
}

// Makes an account from a phrase in the active slot and installs its session. With fresh set, an
// existing store is moved aside and comes back on any return before commit(); without it, an
// existing store stays where it is. The result is the same profile object that current_account
// gives.
SessionTask<CommandResult> create_account(AccountServices& s, core::CoreState& core, RelaySettings net,
                                          std::vector<std::string> mnemonic, std::string first_name,
                                          std::string last_name, std::optional<std::string> avatar, bool fresh) {
  std::string display_name(trim(first_name));
  // The space is added only between two non-blank parts: " Ann " and "Lee" give "Ann Lee", while a
  // blank first name gives just "Lee".
  if (!trim(last_name).empty()) display_name += (display_name.empty() ? "" : " ") + std::string(trim(last_name));
  std::string joined;
  for (size_t i = 0; i < mnemonic.size(); ++i) {
    if (i) joined.push_back(' ');
    joined += mnemonic[i];
    // Each word is wiped as soon as it is copied, and the joined text once the SecretBytes holds
    // it, so phrase is the copy the rest of the function works from.
    base::secure_wipe(mnemonic[i]);
  }
  base::SecretBytes phrase = base::SecretBytes::from_text(joined);
  base::secure_wipe(joined);
  // Taken before the first co_await, so a slot switch during any later wait shows up in the checks
  // against it.
  const ActiveSlot::Binding bound = s.slot.bind();
  // The phrase is checked before any directory is made or file moved, so a mistyped one changes
  // nothing on disk.
  if (auto parsed = crypto::bip39::parse(phrase.text()); !parsed) co_return refuse(parsed.error());
  // The lambda borrows phrase by reference; that holds because this coroutine stays suspended,
  // with its locals alive, until the work is done.
  auto keys = co_await core::run_blocking([&] { return derive_account_keys(phrase.text()); });
  auto path = store_path(s.folders, bound.id);
  if (!path) co_return refuse(path.error());
  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  if (ec) co_return refuse(ec.message());

  // The slot's old store is replaced only once the new account is complete; its session
  // is closed first, as its files are about to move.
  std::optional<StoreBackup> backup;
  if (fresh && fs::exists(*path, ec)) {
    {
      auto guard = co_await core.lock();
      // Checked under the lock and before the reset, or the command could close the session of a
      // slot that was switched to meanwhile.
      if (!s.slot.is_current(bound)) co_return refuse(std::string(kSlotSwitched));
      guard.slot().reset();
    }
    // while_current runs the lambda only if the binding still holds and returns false otherwise,
    // so the files are never moved for a slot that is no longer active.
    if (!s.slot.while_current(bound, [&] { backup.emplace(*path); })) co_return refuse(std::string(kSlotSwitched));
  }

  auto transport = co_await core::connect_transport(crypto::Signer(keys->account_id, keys->signing_key), net.relay,
                                                    net.proxy, net.transport);
  // Connecting comes before the new store is opened, so an unreachable relay ends the command
  // before a new file exists, and a store moved aside is put back.
  if (!transport) co_return refuse(transport.error());
  auto store_key = co_await core::run_blocking([&] { return derive_store_key(phrase.text()); });
  auto member = crypto::Member::create(keys->account_id, keys->signing_key);
  // This and client are declared after backup and so are destroyed before it: on an early return
  // the new store is closed before the destructor of StoreBackup deletes and renames files. The
  // initial error is only a placeholder until one of the branches below replaces it.
  core::CoreResult<std::unique_ptr<core::Store>> opened = std::unexpected(core::CoreError(core::CoreError::NoAccount));
  if (!member) {
    // A failed member skips opening the store but not the error handling: its error travels
    // through opened into client and is reported in one place below.
    opened = std::unexpected(core::CoreError(member.error()));
  } else if (!co_await core::run_blocking([&] {
               // The first read derives the store's key: over a second, never on a runtime thread.
               return s.slot.while_current(bound, [&] { opened = core::Store::open(path->string(), store_key.text()); });
             })) {
    co_return refuse(std::string(kSlotSwitched));
  }
  core::CoreResult<std::unique_ptr<core::Client>> client = std::unexpected(core::CoreError(core::CoreError::NoAccount));
  if (opened) {
    client = core::Client::create(core::ClientParts{std::move(*opened), std::move(*transport), keys->signing_key},
                                  std::move(*member), display_name);
  } else {
    client = std::unexpected(opened.error());
  }
  if (!client) {
    // Without fresh nothing was moved aside, so a store file at the path is taken to mean that the
    // slot already holds another account.
    if (!fresh && fs::exists(*path, ec)) co_return refuse(std::string(kOtherAccountHere));
    co_return refuse(client.error().message());
  }
  if (avatar) {
    if (auto r = (*client)->store->kv_set("avatar", base::as_bytes(*avatar)); !r) co_return refuse(r.error().message());
  }
  auto platform = s.platform(bound);
  // Sealing comes before commit(): if the keyring refuses, backup is still held and the old store
  // returns.
  if (auto sealed = co_await core::run_blocking([&] { return seal_account_secret(platform, phrase.text()); });
      !sealed) {
    co_return refuse(sealed.error());
  }
  // The keyring now opens only the new store: the old one can never come back.
  if (backup) backup->commit();
  // The slot's line, then the session: both for the bound slot only.
  if (!s.slot.while_current(bound, [&] {
        update_account_slot(s.folders, bound.id, keys->account_id, display_name,
                            avatar ? std::optional<std::string_view>(*avatar) : std::nullopt);
      })) {
    co_return refuse(std::string(kSlotSwitched));
  }
  // Read while this function still owns the client: after the move below, client no longer points
  // to it.
  auto profile = load_account_profile(**client);
  if (!profile) co_return profile;
  {
    auto guard = co_await core.lock();
    if (auto put = install_client(guard, s.slot, bound, std::move(*client)); !put) co_return refuse(put.error());
  }
  log_line(Level::Info, "account", fresh ? "account ready (fresh=true)" : "account ready (fresh=false)");
  co_return profile;
}

// Opens the account of the active slot, or returns the profile at once if a session is already in
// place. Null means there is no account to open, either no store file or no secret for it; a
// locked secret gives the error "locked", which is different from an unreadable keyring.
SessionTask<CommandResult> current_account(AccountServices& s, core::CoreState& core, RelaySettings net,
                                           const UnlockState& unlock) {
  // Bound before anything is read: a switch or a lock from here on keeps this session out.
  const ActiveSlot::Binding bound = s.slot.bind();
  {
    auto guard = co_await core.lock();
    // The guard tests true only when a client is installed. Its scope ends before the slow steps,
    // so other commands can take the lock during key derivation and connecting.
    if (guard) co_return load_account_profile(*guard.client());
  }
  auto path = store_path(s.folders, bound.id);
  if (!path) co_return refuse(path.error());
  std::error_code ec;
  // A missing store is a normal state for a new slot, so the answer is null and the keyring is not
  // asked.
  if (!fs::exists(*path, ec)) co_return nullptr;
  auto platform = s.platform(bound);
  auto found = co_await core::run_blocking([&] { return load_account_secret(platform, unlock); });
  if (found.kind == SecretLookup::Unavailable) co_return refuse(keyring_unavailable(found.error));
  if (found.kind == SecretLookup::Missing) co_return nullptr;
  if (found.kind == SecretLookup::Locked) co_return refuse("locked");
  // Unlike in create_account, failure here is not an error. It marks a linked device, whose secret
  // does not yield account keys; the transport then starts without a signer and gets one after the
  // client is loaded.
  auto keys = co_await core::run_blocking([&] { return derive_account_keys(found.secret.text()); });
  std::optional<crypto::Signer> signer;
  if (keys) signer.emplace(keys->account_id, keys->signing_key);
  auto transport = co_await core::connect_transport(std::move(signer), net.relay, net.proxy, net.transport);
  if (!transport) co_return refuse(transport.error());
  auto store_key = co_await core::run_blocking([&] { return derive_store_key(found.secret.text()); });
  auto opened = co_await core::run_blocking([&] { return core::Store::open(path->string(), store_key.text()); });
  if (!opened) co_return refuse(opened.error().message());
  std::optional<crypto::SigningKey> account_key;
  // Stays empty on a linked device, and account_delete relies on that to refuse there.
  if (keys) account_key = keys->signing_key;
  auto client = core::Client::load(core::ClientParts{std::move(*opened), std::move(*transport), account_key});
  if (!client) co_return refuse(client.error().message());
  // A linked device signs its relay requests with its own key and the account's
  // certificate over it.
  if (!keys) {
    // This has to follow Client::load, as both the device's key pair and the credential with its
    // certificate come out of the loaded client.
    auto& c = **client;
    if (auto mc = crypto::decode_basic_credential(c.member.credential)) {
      c.transport->set_signer(crypto::Signer(
          c.identity, crypto::ed25519_signing_key(c.member.key_pair.private_bytes().first<32>()),
          mc->device_certificate));
    }
  }
  auto profile = load_account_profile(**client);
  if (!profile) co_return profile;
  {
    auto guard = co_await core.lock();
    if (auto put = install_client(guard, s.slot, bound, std::move(*client)); !put) {
      // install_client can refuse for two reasons. If the slot is still the bound one, the session
      // was ended by a lock, so the caller gets "locked" instead of the slot-switched text.
      co_return refuse(s.slot.is_current(bound) ? "locked" : put.error());
    }
  }
  const auto& p = *profile;
  // Refreshes the slot's line in the registry with the current name and avatar. The result is not
  // checked: the session is already installed, and the line is simply left alone after a switch.
  s.slot.while_current(bound, [&] {
    update_account_slot(s.folders, bound.id, p["mavoId"].get<std::string>(), p["displayName"].get<std::string>(),
                        p["avatar"].is_string()
                            ? std::optional<std::string_view>(p["avatar"].get_ref<const std::string&>())
                            : std::nullopt);
  });
  co_return profile;
}

namespace {

// The session closed, then the secret, the store files and the slot's line removed, all
// of the slot the command started in. Once another slot is active, nothing is touched.
// The store stays while the keyring still holds its secret (a locked keyring), so that
// the account is not lost half way.
SessionTask<CommandResult> local_cleanup(AccountServices& s, core::CoreState& core, UnlockState* unlock,
                                         const ActiveSlot::Binding& bound) {
  {
    // The client is dropped under the lock before anything is deleted, so the core state no longer
    // holds the store when its files go.
    auto guard = co_await core.lock();
    if (!s.slot.is_current(bound)) co_return refuse(std::string(kSlotSwitched));
    guard.slot().reset();
  }
  // Callers without an unlock state pass null.
  if (unlock) unlock->clear_unlocked();
  auto path = store_path(s.folders, bound.id);
  if (!path) co_return refuse(path.error());
  // One write section: a switch waits for all of it, or none of it runs.
  auto done = co_await core::run_blocking([&]() -> CommandResult {
    // The refusal is the starting value, so it is what remains when while_current does not run the
    // lambda.
    CommandResult r = refuse(std::string(kSlotSwitched));
    s.slot.while_current(bound, [&] {
      // The secret goes first, and an error leaves the store and the slot's line in place. In the
      // other order, a locked keyring would leave a secret whose store is already gone.
      if (auto removed = s.keyring->remove(credential_entry(bound.id)); !removed) {
        r = refuse(removed.error());
        return;
      }
      remove_store_files(*path);
      (void)remove_account_slot(s.folders, bound.id);
      r = nullptr;
    });
    return r;
  });
  co_return done;
}

}  // namespace

SessionTask<CommandResult> logout(AccountServices& s, core::CoreState& core, UnlockState* unlock) {
  // local_cleanup takes the binding by reference. The temporary lives until this whole co_await
  // expression ends, so the task must not be kept and awaited later.
  auto done = co_await local_cleanup(s, core, unlock, s.slot.bind());
  if (!done) co_return done;
  log_line(Level::Info, "account", "logout");
  co_return nullptr;
}

// Deletes the account on the relay, then on this device. The local part runs only after the relay
// has confirmed, so a failed request leaves the account usable.
SessionTask<CommandResult> account_delete(AccountServices& s, core::CoreState& core, const core::RelayState& relay,
                                          const core::ProxyState& proxy, UnlockState* unlock) {
  const ActiveSlot::Binding bound = s.slot.bind();
  core::HttpRequest req;
  {
    auto guard = co_await core.lock();
    // The client read below must belong to the bound slot, or the request would be signed for a
    // different account.
    if (!s.slot.session_current(bound)) co_return refuse(std::string(kSlotSwitched));
    if (!guard) co_return refuse("no account");
    if (!guard->account_key) co_return refuse("Удалить аккаунт можно только на устройстве с секретной фразой.");
    const int64_t ts = core::now_ms();
    // The timestamp is part of the signed bytes and also travels in its own header. Both have to
    // come from the same ts, or the signature would not match the header.
    auto sig = crypto::sign_ed25519(*guard->account_key,
                                    wire::account_delete_signed_bytes(guard->identity, static_cast<uint64_t>(ts)));
    req.method = "DELETE";
    req.url = core::relay_base_url(relay) + "/v1/accounts/" + guard->identity;
    req.headers.emplace_back(wire::kHeaderAccountTs, std::to_string(ts));
    req.headers.emplace_back(wire::kHeaderAccountSig, base::base64_encode(sig));
    // Only the status is looked at, so the body is not read.
    req.read_body = false;
  }
  // The lock was released with the block above, so a slow relay does not hold up other commands;
  // req carries its own copies of all it needs from the client.
  auto resp = co_await core::relay_fetch(*core::build_http_client(proxy), std::move(req));
  if (!resp) co_return refuse("Сервер недоступен — удаление не выполнено: " + resp.error());
  // Only 200 to 299 counts as deleted: 204 goes on to the cleanup, while 404 is refused and the
  // local data stays.
  if (resp->status < 200 || resp->status > 299) {
    co_return refuse("Сервер отклонил удаление (код " + std::to_string(resp->status) + ").");
  }
  // The binding from the start is passed on, not a new one, so a switch during the request cannot
  // turn the cleanup on the newly active slot.
  co_return co_await local_cleanup(s, core, unlock, bound);
}

SessionTask<CommandResult> set_avatar(core::CoreState& core, std::string avatar) {
  auto guard = co_await core.lock();
  if (!guard) co_return refuse("no account on this device");
  // This is the key load_account_profile reads. The slot's line in the registry is not changed
  // here; current_account copies the avatar there the next time it opens the store.
  if (auto r = guard->store->kv_set("avatar", base::as_bytes(avatar)); !r) co_return refuse(r.error().message());
  co_return nullptr;
}

SessionTask<CommandResult> check_connection(const core::RelayState& relay, const core::ProxyState& proxy) {
  const bool reachable = co_await core::probe_relay(relay, proxy);
  log_line_owned(Level::Info, "net", std::string("connection check: ") + (reachable ? "reachable" : "unreachable"));
  // An unreachable relay is a normal false answer, not a command error.
  co_return reachable;
}

SessionTask<CommandResult> set_display_name(core::CoreState& core, std::string name) {
  auto guard = co_await core.lock();
  if (!guard) co_return refuse("no account on this device");
  // The store is written first, so a failed write leaves the client with the old name; the name is
  // moved only after its bytes have been used.
  if (auto r = guard->store->kv_set("display_name", base::as_bytes(name)); !r) co_return refuse(r.error().message());
  guard->set_display_name(std::move(name));
  co_return nullptr;
}

// Sets one of three fixed profile fields; other names are refused, so this command cannot write
// arbitrary application keys. The field uses the stored spelling emoji_status, not the emojiStatus
// of the profile reply.
SessionTask<CommandResult> set_profile_field(core::CoreState& core, std::string field, std::string value) {
  if (field != "birthday" && field != "bio" && field != "emoji_status") co_return refuse("unknown profile field");
  auto guard = co_await core.lock();
  if (!guard) co_return refuse("no account");
  // A value of blanks is stored as empty, and app_text reads empty as null, so this is how a field
  // is cleared.
  if (auto r = guard->app_set(field, base::as_bytes(trim(value))); !r) co_return refuse(r.error().message());
  co_return nullptr;
}

SessionTask<CommandResult> app_kv_get(core::CoreState& core, std::string key) {
  auto guard = co_await core.lock();
  if (!guard) co_return refuse("no account");
  // The value is read while the guard is still held. A missing, empty or non-UTF-8 value comes
  // back as null, not as an error.
  co_return app_text(*guard.client(), key);
}

SessionTask<CommandResult> app_kv_set(core::CoreState& core, std::string key, std::string value) {
  auto guard = co_await core.lock();
  if (!guard) co_return refuse("no account");
  // The value is stored as given, without trimming; an empty one is read back by app_kv_get as
  // null.
  if (auto r = guard->app_set(key, base::as_bytes(value)); !r) co_return refuse(r.error().message());
  co_return nullptr;
}

// ---- Table entries.

namespace {

// The wrappers add the process-wide account services and pack the relay, proxy and transport
// states into one RelaySettings, so the functions above can also be called with other services.
Task<CommandResult> create_account_cmd(CoreState& core, RelayState& relay, ProxyState& proxy, TransportState& tcfg,
                                       std::vector<std::string> mnemonic, std::string first, std::string last,
                                       std::optional<std::string> avatar, bool fresh) {
  co_return co_await create_account(account_services(), core, {relay, proxy, tcfg}, std::move(mnemonic),
                                    std::move(first), std::move(last), std::move(avatar), fresh);
}
Task<CommandResult> current_account_cmd(CoreState& core, RelayState& relay, ProxyState& proxy, TransportState& tcfg,
                                        UnlockState& unlock) {
  co_return co_await current_account(account_services(), core, {relay, proxy, tcfg}, unlock);
}
Task<CommandResult> check_connection_cmd(RelayState& relay, ProxyState& proxy) {
  co_return co_await check_connection(relay, proxy);
}
Task<CommandResult> logout_cmd(CoreState& core, UnlockState& unlock) {
  co_return co_await logout(account_services(), core, &unlock);
}
Task<CommandResult> account_delete_cmd(CoreState& core, RelayState& relay, ProxyState& proxy, UnlockState& unlock) {
  co_return co_await account_delete(account_services(), core, relay, proxy, &unlock);
}

}  // namespace

// The descriptors after each handler follow the order of its parameters, so the two must be
// changed together. Handlers that need only the core state and arguments are registered directly,
// without a wrapper. The avatar of create_account is the one optional argument.
std::vector<CommandEntry> session_commands() {
  return {
      async_command("create_account", &create_account_cmd, State<CoreState>{"state"}, State<RelayState>{"relay"},
                    State<ProxyState>{"proxy"}, State<TransportState>{"transport"},
                    Arg<std::vector<std::string>>{"mnemonic"}, Arg<std::string>{"firstName"},
                    Arg<std::string>{"lastName"}, Opt<std::string>{"avatar"}, Arg<bool>{"fresh"}),
      async_command("current_account", &current_account_cmd, State<CoreState>{"state"}, State<RelayState>{"relay"},
                    State<ProxyState>{"proxy"}, State<TransportState>{"transport"}, State<UnlockState>{"unlock"}),
      async_command("check_connection", &check_connection_cmd, State<RelayState>{"relay"}, State<ProxyState>{"proxy"}),
      async_command("logout", &logout_cmd, State<CoreState>{"state"}, State<UnlockState>{"unlock"}),
      async_command("account_delete", &account_delete_cmd, State<CoreState>{"state"}, State<RelayState>{"relay"},
                    State<ProxyState>{"proxy"}, State<UnlockState>{"unlock"}),
      async_command("set_avatar", &set_avatar, State<CoreState>{"state"}, Arg<std::string>{"avatar"}),
      async_command("set_display_name", &set_display_name, State<CoreState>{"state"}, Arg<std::string>{"name"}),
      async_command("set_profile_field", &set_profile_field, State<CoreState>{"state"}, Arg<std::string>{"field"},
                    Arg<std::string>{"value"}),
      async_command("app_kv_get", &app_kv_get, State<CoreState>{"state"}, Arg<std::string>{"key"}),
      async_command("app_kv_set", &app_kv_set, State<CoreState>{"state"}, Arg<std::string>{"key"},
                    Arg<std::string>{"value"}),
  };
}

}  // namespace mavo::desktop
