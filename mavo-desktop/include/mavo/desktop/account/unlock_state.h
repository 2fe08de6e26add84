#pragma once
// The two process-wide states of the account layer: the active account slot, and the
// app lock's unlocked secret with its count of failed unlocks.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/secure.h"

namespace mavo::desktop {

// The id of the slot whose keyring entry and store are used; "" is the default slot.
// Starts, on first use, as MAVO_PROFILE (empty when unset or not UTF-8).
class ActiveSlot {
 public:
  std::string get() const;
  void set(std::string id);

 private:
  mutable std::mutex mu_;
  mutable std::optional<std::string> id_;
};

// Failed unlocks: five within 900 seconds lock the app out until the process ends.
inline constexpr uint32_t kUnlockAttempts = 5;
inline constexpr int64_t kAttemptWindowMs = 900 * 1000;

class UnlockState {
 public:
  explicit UnlockState(const base::Clock& clock = base::system_clock()) : clock_(clock) {}

  // A copy of the held secret.
  std::optional<base::SecretBytes> unlocked() const;
  bool holds_secret() const;
  // The value held before is wiped.
  void set_unlocked(base::SecretBytes secret);
  void clear_unlocked();

  // Records a failed unlock.
  void count_failure();
  // A successful unlock starts afresh.
  void reset_attempts();
  bool locked_out() const;
  // Attempts left in the current window (a window that has run out is closed first).
  uint32_t remaining();

 private:
  const base::Clock& clock_;
  mutable std::mutex secret_mu_;
  std::optional<base::SecretBytes> unlocked_;
  mutable std::mutex attempts_mu_;
  std::optional<int64_t> window_start_;
  uint32_t count_ = 0;
  bool locked_out_ = false;
};

// True when the variable's value is exactly "true" or "1"; read afresh each time.
bool env_switch(const char* name);

}  // namespace mavo::desktop
