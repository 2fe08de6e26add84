#pragma once
// The loaded account's engine. The engine supplies the real type; until it is merged
// this placeholder keeps the registration order and the look-up by type working.
namespace mavo::desktop {

struct CoreState {};

}  // namespace mavo::desktop
