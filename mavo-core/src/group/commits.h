#pragma once
// What every commit this device makes shares.
#include "mavo/core/engine/client.h"

namespace mavo::core {

void restock(Client& c, const mls::Group& group);

}  // namespace mavo::core
