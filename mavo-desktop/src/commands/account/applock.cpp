/*
 * Puts a passcode over the stored account secret, changes it, takes it off, and answers queries
 * about it. The secret lies sealed in storage, either bare or wrapped in a passcode blob, and
 * is_applock_blob on the unsealed text tells which. Setting, changing and disabling write the new
 * form back first and then leave the bare secret in the shared UnlockState, which also counts
 * attempts; unlocking only fills that state. The functions taking AccountPlatform do the work, and
 * most _cmd wrappers run them on the blocking pool.
 */
#include "mavo/desktop/commands/account/applock.h"

#include "base/utf8.h"
#include "commands/table.h"
#include "mavo/core/engine/client.h"
#include "mavo/core/runtime/blocking.h"
#include "mavo/crypto/bip39.h"
#include "mavo/desktop/account/account_services.h"
#include "mavo/desktop/states.h"

namespace mavo::desktop {

namespace {

using nlohmann::json;

constexpr std::string_view kTag = "applock";
constexpr std::string_view kNotEnabled = "app-lock is not enabled in this build";
constexpr std::string_view kLockedOut = "too many attempts — restart Mavo to try again";

std::unexpected<std::string> refuse(std::string_view text) { return std::unexpected(std::string(text)); }

// Wipes the passcodes a command was given, on every way out.
struct WipeTexts {
  // Pointers only: the strings must outlive this object, as by-value parameters of the same
  // function do. The list's backing array lives as long as the object because it is
  // brace-initialised as an aggregate; with a constructor added, the destructor would walk a dead
  // array.
  std::initializer_list<std::string*> texts;
  ~WipeTexts() {
    for (auto* t : texts) base::secure_wipe(*t);
  }
};

// Returns the error text, or nullopt when the length is fine. Length comes from utf8_length, not
// size(), so a Cyrillic letter of two bytes does not count as two characters.
std::optional<std::string> check_passcode_length(std::string_view passcode) {
  if (base::utf8_length(passcode) >= kMinPasscodeLength) return std::nullopt;
  return "passcode must be at least " + std::to_string(kMinPasscodeLength) + " characters";
}

// False both for a bare secret and for a slot where nothing could be unsealed.
bool has_passcode(const AccountPlatform& p) {
  auto text = unseal_account_secret(p);
  return text && is_applock_blob(text->text());
}

// The passcode-checking steps that "applock_change" and "applock_disable" share with the
// unlock: a lock-out is honoured and every failure counts, so that neither can be used to
// guess the passcode without limit.
std::expected<base::SecretBytes, std::string> unwrap_counted(UnlockState& unlock, std::string_view blob,
                                                             std::string_view passcode) {
  // Counted before the derivation: attempts running at once all count.
  if (!unlock.reserve_attempt()) return refuse(kLockedOut);
  auto secret = unwrap_with_passcode(blob, passcode);
  // Only a correct passcode gives the attempts back; after a failure the reserved one stays spent.
  if (secret) unlock.reset_attempts();
  return secret;
}

// The secret goes into the unlock state only while the command's slot is active and no
// lock came since it started.
std::expected<void, std::string> keep_unlocked(const AccountPlatform& p, UnlockState& unlock,
                                               base::SecretBytes secret) {
  // Without a binding there is no session to compare against, so the secret is stored
  // unconditionally.
  if (!p.binding) {
    unlock.set_unlocked(std::move(secret));
    return {};
  }
  const auto b = *p.binding;
  // The check is handed over as a predicate instead of being made beforehand, so that it belongs
  // to the store itself. A session bumped during the slow derivation makes it fail, and the secret
  // is not kept.
  if (!unlock.set_unlocked_if(std::move(secret), [&] { return p.slot.session_current(b); })) {
    return refuse(kSlotSwitched);
  }
  return {};
}

}  // namespace

CommandResult applock_status(const AccountPlatform& p, UnlockState& unlock) {
  json out = json::object();
  // With the feature off the reply has the same fields, filled with fixed values, and the keyring
  // is not read.
  if (!app_lock_enabled()) {
    out["available"] = false;
    out["enabled"] = false;
    out["locked"] = false;
    out["lockedOut"] = false;
    out["remaining"] = kUnlockAttempts;
    out["hasPhrase"] = false;
    return out;
  }
  const bool enabled = has_passcode(p);
  const bool held = unlock.holds_secret();
  const bool locked_out = unlock.locked_out();
  out["available"] = true;
  out["enabled"] = enabled;
  // A lock-out is reported apart from the lock: with a passcode set, no secret held and no
  // attempts left, "locked" is false and "lockedOut" is true. lock_state ignores the lock-out and
  // answers true in that same case.
  out["locked"] = !held && enabled && !locked_out;
  out["lockedOut"] = locked_out;
  out["remaining"] = unlock.remaining();
  bool has_phrase = false;
  // The held secret is looked at first, since behind a passcode the stored text is a blob and
  // tells nothing about a phrase. While locked, "hasPhrase" is therefore false even if the account
  // has one.
  if (auto secret = unlock.unlocked()) {
    has_phrase = crypto::bip39::is_valid(secret->text());
  } else if (auto stored = unseal_account_secret(p); stored && !is_applock_blob(stored->text())) {
    has_phrase = crypto::bip39::is_valid(stored->text());
  }
  out["hasPhrase"] = has_phrase;
  return out;
}

CommandResult lock_state(const AccountPlatform& p, UnlockState& unlock) {
  // The order matters for cost: the keyring is read only when the feature is on.
  return app_lock_enabled() && has_passcode(p) && !unlock.holds_secret();
}

CommandResult applock_set(const AccountPlatform& p, UnlockState& unlock, std::string passcode) {
  WipeTexts wipe{{&passcode}};
  if (!app_lock_enabled()) return refuse(kNotEnabled);
  if (auto e = check_passcode_length(passcode)) return refuse(*e);
  auto stored = unseal_account_secret(p);
  if (!stored) return refuse("no account secret to protect");
  // Wrapping a blob again would need two passcodes to get back to the secret, while an unlock
  // removes one layer.
  if (is_applock_blob(stored->text())) return refuse("app-lock is already on");
  auto blob = wrap_with_passcode(stored->text(), passcode);
  if (!blob) return refuse(blob.error());
  // Nothing stored has changed up to this point, so the earlier refusals leave the bare secret as
  // it was. From here on the stored form is the blob.
  if (auto sealed = seal_account_secret(p, *blob); !sealed) return refuse(sealed.error());
  // The secret stays in memory, so turning the lock on does not lock the running session.
  if (auto kept = keep_unlocked(p, unlock, std::move(*stored)); !kept) return refuse(kept.error());
  p.log_line(LogLevel::Info, kTag, "passcode set");
  return nullptr;
}

CommandResult applock_unlock(const AccountPlatform& p, UnlockState& unlock, std::string passcode) {
  WipeTexts wipe{{&passcode}};
  if (!app_lock_enabled()) return refuse(kNotEnabled);
  // Refuses early, before the keyring is read. The reservation below still decides, because
  // parallel attempts may use up the rest in between.
  if (unlock.locked_out()) return refuse(kLockedOut);
  auto stored = unseal_account_secret(p);
  if (!stored) return refuse("no account secret");
  if (!is_applock_blob(stored->text())) return refuse("app-lock is off");
  // The attempt is counted before the derivation, so attempts run at once all count.
  if (!unlock.reserve_attempt()) return refuse(kLockedOut);
  auto secret = unwrap_with_passcode(stored->text(), passcode);
  // A failed unwrap is a normal answer, false, and not an error; errors are left for states in
  // which no passcode could help. applock_change and applock_disable return the error text
  // instead.
  if (!secret) {
    p.log_line(LogLevel::Info, kTag, "unlock failed");
    return false;
  }
  // Reset before the secret is kept: the passcode was right even if the slot has changed
  // meanwhile.
  unlock.reset_attempts();
  if (auto kept = keep_unlocked(p, unlock, std::move(*secret)); !kept) return refuse(kept.error());
  p.log_line(LogLevel::Info, kTag, "unlocked");
  return true;
}

CommandResult applock_lock(const AccountPlatform& p, UnlockState& unlock, const DropAccount& drop_account) {
  unlock.clear_unlocked();
  // The callback may be empty, as it is when applock_lock_cmd has already dropped the session
  // itself.
  if (drop_account) drop_account();
  p.log_line(LogLevel::Info, kTag, "locked");
  return nullptr;
}

CommandResult applock_change(const AccountPlatform& p, UnlockState& unlock, std::string old_passcode,
                             std::string new_passcode) {
  WipeTexts wipe{{&old_passcode, &new_passcode}};
  if (!app_lock_enabled()) return refuse(kNotEnabled);
  // Checked before the old passcode is tried, so a new one that is too short does not cost an
  // attempt.
  if (auto e = check_passcode_length(new_passcode)) return refuse(*e);
  auto stored = unseal_account_secret(p);
  if (!stored) return refuse("no account secret");
  if (!is_applock_blob(stored->text())) return refuse("app-lock is off");
  auto secret = unwrap_counted(unlock, stored->text(), old_passcode);
  if (!secret) return refuse(secret.error());
  // The account secret itself stays the same; only its wrapping is made anew, and sealing it
  // replaces the blob of the old passcode.
  auto blob = wrap_with_passcode(secret->text(), new_passcode);
  if (!blob) return refuse(blob.error());
  if (auto sealed = seal_account_secret(p, *blob); !sealed) return refuse(sealed.error());
  if (auto kept = keep_unlocked(p, unlock, std::move(*secret)); !kept) return refuse(kept.error());
  p.log_line(LogLevel::Info, kTag, "passcode changed");
  return nullptr;
}

CommandResult applock_disable(const AccountPlatform& p, UnlockState& unlock, std::string passcode) {
  WipeTexts wipe{{&passcode}};
  if (!app_lock_enabled()) return refuse(kNotEnabled);
  auto stored = unseal_account_secret(p);
  if (!stored) return refuse("no account secret");
  // Already off counts as success: the passcode is not checked and no attempt is spent.
  if (!is_applock_blob(stored->text())) return nullptr;
  auto secret = unwrap_counted(unlock, stored->text(), passcode);
  if (!secret) return refuse(secret.error());
  // Writes the bare secret over the blob, after which has_passcode answers false.
  if (auto sealed = seal_account_secret(p, secret->text()); !sealed) return refuse(sealed.error());
  if (auto kept = keep_unlocked(p, unlock, std::move(*secret)); !kept) return refuse(kept.error());
  p.log_line(LogLevel::Info, kTag, "passcode disabled");
  return nullptr;
}

// Returns the words as an array, or null when the secret cannot be loaded or is not a BIP39
// phrase. A linked device holds random hex text as its secret and so gets null.
CommandResult get_secret_phrase(const AccountPlatform& p, UnlockState& unlock) {
  auto found = load_account_secret(p, unlock);
  if (found.kind != SecretLookup::Found) return nullptr;
  auto mnemonic = crypto::bip39::parse(found.secret.text());
  if (!mnemonic) return nullptr;
  return json(mnemonic->words());
}

CommandResult device_binding_status(const AccountPlatform& p) {
  const bool available = platform_key_store_available(p.device_keys);
  // Found out by actually opening the hardware provider, not from a setting.
  const bool hardware = p.device_keys.open_provider(KeyProvider::Hardware).has_value();
  const bool bind = device_bind_enabled();
  bool active = false;
  if (bind) {
    auto read = p.keyring.read(credential_entry(p.slot_id()));
    // Needs a successful read, an existing entry and a sealed blob in it. A missing entry thus
    // gives active = false, and with binding enabled also fellBack = true.
    active = read && *read && is_sealed_blob((*read)->text());
  }
  json out = json::object();
  out["available"] = available;
  out["hardware"] = hardware;
  out["active"] = active;
  out["fellBack"] = bind && !active;
  return out;
}

// ---- Table entries.

namespace {

// Each body blocks on the keyring and on Argon2id: it runs on the blocking pool.
template <typename F>
Task<CommandResult> blocking(F f) {
  // The callable is taken by value and moved on, so its captures do not depend on the caller's
  // frame.
  co_return co_await core::run_blocking(std::move(f));
}

Task<CommandResult> applock_status_cmd(UnlockState& unlock) {
  return blocking([&unlock] { return applock_status(account_services().platform(), unlock); });
}
Task<CommandResult> lock_state_cmd(UnlockState& unlock) {
  return blocking([&unlock] { return lock_state(account_services().platform(), unlock); });
}
Task<CommandResult> applock_set_cmd(UnlockState& unlock, std::string passcode) {
  // This wrapper is no coroutine and its parameters die when it returns, so the passcode moves
  // into the lambda. The lambda is mutable so that it can move the passcode on to applock_set,
  // which wipes it. The state is captured by reference and must outlive the task.
  return blocking([&unlock, p = std::move(passcode)]() mutable {
    return applock_set(account_services().platform(), unlock, std::move(p));
  });
}
Task<CommandResult> applock_unlock_cmd(UnlockState& unlock, std::string passcode) {
  return blocking([&unlock, p = std::move(passcode)]() mutable {
    return applock_unlock(account_services().platform(), unlock, std::move(p));
  });
}
// A coroutine of its own, because dropping the client means awaiting the core lock. The secret is
// cleared before that wait, so a long-held lock does not delay it.
Task<CommandResult> applock_lock_cmd(UnlockState& unlock, CoreState& core) {
  unlock.clear_unlocked();
  // A load in flight must not put its session in place behind the lock.
  account_services().slot.bump_session();
  {
    auto guard = co_await core.lock();
    // The inner scope releases the core lock before the final step, which clears the secret once
    // more and logs.
    guard.slot().reset();
  }
  co_return applock_lock(account_services().platform(), unlock, {});
}
Task<CommandResult> applock_change_cmd(UnlockState& unlock, std::string old_passcode, std::string new_passcode) {
  return blocking([&unlock, o = std::move(old_passcode), n = std::move(new_passcode)]() mutable {
    return applock_change(account_services().platform(), unlock, std::move(o), std::move(n));
  });
}
Task<CommandResult> applock_disable_cmd(UnlockState& unlock, std::string passcode) {
  return blocking([&unlock, p = std::move(passcode)]() mutable {
    return applock_disable(account_services().platform(), unlock, std::move(p));
  });
}
Task<CommandResult> get_secret_phrase_cmd(UnlockState& unlock) {
  return blocking([&unlock] { return get_secret_phrase(account_services().platform(), unlock); });
}
CommandResult device_binding_status_cmd() { return device_binding_status(account_services().platform()); }

}  // namespace

// The State and Arg descriptors stand in the order of the function's parameters; for
// applock_change a swap of "old" and "new" would still compile, as both are strings.
std::vector<CommandEntry> applock_commands() {
  return {
      async_command("applock_status", &applock_status_cmd, State<UnlockState>{"unlock"}),
      async_command("lock_state", &lock_state_cmd, State<UnlockState>{"unlock"}),
      async_command("applock_set", &applock_set_cmd, State<UnlockState>{"unlock"}, Arg<std::string>{"passcode"}),
      async_command("applock_unlock", &applock_unlock_cmd, State<UnlockState>{"unlock"},
                    Arg<std::string>{"passcode"}),
      async_command("applock_lock", &applock_lock_cmd, State<UnlockState>{"unlock"}, State<CoreState>{"state"}),
      async_command("applock_change", &applock_change_cmd, State<UnlockState>{"unlock"}, Arg<std::string>{"old"},
                    Arg<std::string>{"new"}),
      async_command("applock_disable", &applock_disable_cmd, State<UnlockState>{"unlock"},
                    Arg<std::string>{"passcode"}),
      async_command("get_secret_phrase", &get_secret_phrase_cmd, State<UnlockState>{"unlock"}),
      sync_command("device_binding_status", &device_binding_status_cmd),
  };
}

}  // namespace mavo::desktop
