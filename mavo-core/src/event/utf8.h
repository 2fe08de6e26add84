#pragma once
// The core reads UTF-8 through the base layer's checks.
#include "base/utf8.h"

namespace mavo::core {

using base::utf8_error_at;
using base::utf8_lossy;
using base::utf8_sequence;

}  // namespace mavo::core
