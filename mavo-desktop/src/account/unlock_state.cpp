/*
 * Tracks which account slot is active, the unlocked secret held in memory and the passcode
 * attempts. Work takes a Binding first and later compares its generation numbers with the current
 * ones, which shows whether the slot or session has changed meanwhile.
 */
#include "mavo/desktop/account/unlock_state.h"

#include <cstdlib>
#include <string_view>

#include "base/utf8.h"

namespace mavo::desktop {

// The caller holds mu_. MAVO_PROFILE is consulted only while no id is set, so a later change to it
// has no effect.
void ActiveSlot::load_locked() const {
  if (id_) return;
  const char* v = std::getenv("MAVO_PROFILE");
  id_ = v && base::is_utf8(v) ? std::string(v) : std::string();
}

std::string ActiveSlot::get() const {
  std::lock_guard lock(mu_);
  load_locked();
  return *id_;
}

// Taking write_mu_ first waits for a write running in while_current, so the slot cannot change in
// the middle of it. Both functions lock in this order.
void ActiveSlot::set(std::string id) {
  std::lock_guard writes(write_mu_);
  std::lock_guard lock(mu_);
  id_ = std::move(id);
  ++slot_generation_;
  ++session_generation_;
}

void ActiveSlot::bump_session() {
  std::lock_guard lock(mu_);
  ++session_generation_;
}

ActiveSlot::Binding ActiveSlot::bind() const {
  std::lock_guard lock(mu_);
  load_locked();
  return Binding{*id_, slot_generation_, session_generation_};
}

bool ActiveSlot::is_current(const Binding& b) const {
  std::lock_guard lock(mu_);
  return b.slot_generation == slot_generation_;
}

bool ActiveSlot::session_current(const Binding& b) const {
  std::lock_guard lock(mu_);
  return b.slot_generation == slot_generation_ && b.session_generation == session_generation_;
}

// The write runs without mu_, so it may call get() or bind(), but not set(), which needs
// write_mu_.
bool ActiveSlot::while_current(const Binding& b, const std::function<void()>& write) const {
  std::lock_guard writes(write_mu_);
  if (!is_current(b)) return false;
  write();
  return true;
}

std::optional<base::SecretBytes> UnlockState::unlocked() const {
  std::lock_guard lock(secret_mu_);
  return unlocked_;
}

bool UnlockState::holds_secret() const {
  std::lock_guard lock(secret_mu_);
  return unlocked_.has_value();
}

void UnlockState::set_unlocked(base::SecretBytes secret) {
  std::lock_guard lock(secret_mu_);
  unlocked_ = std::move(secret);  // the old value is wiped by its assignment
}

// The check runs under the secret's lock, so clear_unlocked cannot slip in between check and
// store. still_valid must not call methods that take that lock.
bool UnlockState::set_unlocked_if(base::SecretBytes secret, const std::function<bool()>& still_valid) {
  std::lock_guard lock(secret_mu_);
  if (!still_valid()) return false;
  unlocked_ = std::move(secret);
  return true;
}

void UnlockState::clear_unlocked() {
  std::lock_guard lock(secret_mu_);
  unlocked_.reset();
}

// The window starts at its first attempt and does not slide. Its expiry resets the count but not
// locked_out_, which only reset_attempts clears.
void UnlockState::count_locked() {
  const int64_t now = clock_.monotonic_ms();
  if (!window_start_ || now - *window_start_ >= kAttemptWindowMs) {
    count_ = 0;
    window_start_ = now;
  }
  ++count_;
  if (count_ >= kUnlockAttempts) locked_out_ = true;
}

void UnlockState::count_failure() {
  std::lock_guard lock(attempts_mu_);
  count_locked();
}

// The attempt is counted before its outcome is known, so parallel tries cannot exceed the limit.
// The last one allowed returns true while setting the lockout.
bool UnlockState::reserve_attempt() {
  std::lock_guard lock(attempts_mu_);
  if (locked_out_) return false;
  count_locked();
  return true;
}

void UnlockState::reset_attempts() {
  std::lock_guard lock(attempts_mu_);
  window_start_.reset();
  count_ = 0;
  locked_out_ = false;
}

bool UnlockState::locked_out() const {
  std::lock_guard lock(attempts_mu_);
  return locked_out_;
}

uint32_t UnlockState::remaining() {
  std::lock_guard lock(attempts_mu_);
  if (window_start_ && clock_.monotonic_ms() - *window_start_ >= kAttemptWindowMs) {
    count_ = 0;
    window_start_.reset();
  }
  return count_ >= kUnlockAttempts ? 0 : kUnlockAttempts - count_;
}

bool env_switch(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return false;
  std::string_view s(v);
  return s == "true" || s == "1";
}

}  // namespace mavo::desktop
