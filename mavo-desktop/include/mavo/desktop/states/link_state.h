#pragma once
// A pending device link; the device-linking commands fill it.
#include <mutex>

namespace mavo::desktop {

struct LinkState {
  std::mutex mu;
};

}  // namespace mavo::desktop
