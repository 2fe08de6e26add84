#pragma once
// Device linking on both devices.
#include "mavo/desktop/commands/account/session.h"
#include "mavo/desktop/states/link_state.h"

namespace mavo::desktop {

// The address to show: "mavo://link/v1?s=…&k=…&d=…".
CommandResult link_start(LinkState& link);
// Null while nothing arrived; {"linkCode"} once a payload opened and verified, which the
// user compares with the code on the authorising device.
SessionTask<CommandResult> link_poll(AccountServices& s, core::CoreState& core, LinkState& link, RelaySettings net,
                                     uint64_t wait_secs);
// The user's verdict on the code: accepted, the account is set up and its profile
// answered; refused (or nothing offered), null, and the address waits for another payload.
SessionTask<CommandResult> link_confirm(AccountServices& s, core::CoreState& core, LinkState& link, RelaySettings net,
                                        bool accept);
// {"linkCode"}: the code the new device must show too.
SessionTask<CommandResult> link_respond(core::CoreState& core, RelaySettings net, std::string uri,
                                        bool transfer_history);

}  // namespace mavo::desktop
