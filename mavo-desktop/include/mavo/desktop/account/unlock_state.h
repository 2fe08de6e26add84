#pragma once
// The two process-wide states of the account layer: the active account slot, and the
// app lock's unlocked secret with its count of failed unlocks.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/secure.h"

namespace mavo::desktop {

// The id of the slot whose keyring entry and store are used; "" is the default slot.
// Starts, on first use, as MAVO_PROFILE (empty when unset or not UTF-8).
//
// A command binds the slot once when it starts and works on that slot only. A switch
// bumps the slot generation, a switch or a lock the session generation: a write for a
// slot that is no longer active, or an install of a session after a lock, is refused.
class ActiveSlot {
 public:
  struct Binding {
    std::string id;
    uint64_t slot_generation = 0;
    uint64_t session_generation = 0;
  };

  std::string get() const;
  // A switch: waits for writes in flight on the old slot, then makes `id` active.
  void set(std::string id);
  // A lock: sessions opened by commands bound before it are not installed.
  void bump_session();

  Binding bind() const;
  bool is_current(const Binding& b) const;
  bool session_current(const Binding& b) const;
  // Runs `write` only while the bound slot is still the active one; a switch waits for
  // it. False when the slot changed and nothing was run.
  bool while_current(const Binding& b, const std::function<void()>& write) const;

 private:
  void load_locked() const;
  mutable std::mutex write_mu_;  // held by writes and by switches; taken before mu_
  mutable std::mutex mu_;
  mutable std::optional<std::string> id_;
  uint64_t slot_generation_ = 0;
  uint64_t session_generation_ = 0;
};

inline constexpr std::string_view kSlotSwitched =
    "the account slot was switched while this ran; nothing was changed in the new one";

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
  // The same, only when `still_valid` holds at the moment of the change (checked under
  // the secret's lock, so a lock that empties it afterwards always wins).
  bool set_unlocked_if(base::SecretBytes secret, const std::function<bool()>& still_valid);
  void clear_unlocked();

  // Records a failed unlock.
  void count_failure();
  // Counts an attempt before its passcode is checked, so that concurrent attempts cannot
  // get past the limit; false (nothing counted) when locked out. A success then resets.
  bool reserve_attempt();
  // A successful unlock starts afresh.
  void reset_attempts();
  bool locked_out() const;
  // Attempts left in the current window (a window that has run out is closed first).
  uint32_t remaining();

 private:
  void count_locked();  // under attempts_mu_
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
