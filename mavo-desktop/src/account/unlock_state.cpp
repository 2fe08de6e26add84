#include "mavo/desktop/account/unlock_state.h"

#include <cstdlib>
#include <string_view>

#include "base/utf8.h"

namespace mavo::desktop {

std::string ActiveSlot::get() const {
  std::lock_guard lock(mu_);
  if (!id_) {
    const char* v = std::getenv("MAVO_PROFILE");
    id_ = v && base::is_utf8(v) ? std::string(v) : std::string();
  }
  return *id_;
}

void ActiveSlot::set(std::string id) {
  std::lock_guard lock(mu_);
  id_ = std::move(id);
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

void UnlockState::clear_unlocked() {
  std::lock_guard lock(secret_mu_);
  unlocked_.reset();
}

void UnlockState::count_failure() {
  std::lock_guard lock(attempts_mu_);
  const int64_t now = clock_.monotonic_ms();
  if (!window_start_ || now - *window_start_ >= kAttemptWindowMs) {
    count_ = 0;
    window_start_ = now;
  }
  ++count_;
  if (count_ >= kUnlockAttempts) locked_out_ = true;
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
