#pragma once
// The transport sidecar's child process, held by the connectivity layer.
#include "mavo/core/connect/tunnel.h"

namespace mavo::desktop {

using core::TunnelState;

}  // namespace mavo::desktop
