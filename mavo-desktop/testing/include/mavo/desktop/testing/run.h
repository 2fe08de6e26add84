#pragma once
// Runs one command body (a coroutine) to its end on an io_context of its own.
#include "mavo/core/testing/run.h"

namespace mavo::desktop::testing {

using core::testing::run;

}  // namespace mavo::desktop::testing
