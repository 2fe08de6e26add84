#pragma once
// The app lock's unlocked secret and attempt record; the app-lock commands fill it.
#include <mutex>

namespace mavo::desktop {

struct UnlockState {
  std::mutex attempts_mu;
};

}  // namespace mavo::desktop
