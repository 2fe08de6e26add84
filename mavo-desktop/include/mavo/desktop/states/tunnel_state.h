#pragma once
// The transport sidecar's child process; the connectivity commands fill it.
#include <mutex>

namespace mavo::desktop {

struct TunnelState {
  std::mutex mu;
};

}  // namespace mavo::desktop
