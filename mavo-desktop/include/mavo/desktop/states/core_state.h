#pragma once
// The loaded account's engine behind its asynchronous mutex.
#include "mavo/core/engine/core_state.h"

namespace mavo::desktop {

using core::CoreState;

}  // namespace mavo::desktop
