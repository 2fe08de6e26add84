#pragma once
// Device linking on both devices.
#include "mavo/desktop/commands/session.h"
#include "mavo/desktop/states/link_state.h"

namespace mavo::desktop {

// The address to show: "mavo://link/v1?s=…&k=…&d=…".
CommandResult link_start(LinkState& link);
// Null while nothing arrived; the linked account's profile once linked.
SessionTask<CommandResult> link_poll(AccountServices& s, core::CoreState& core, LinkState& link, RelaySettings net,
                                     uint64_t wait_secs);
SessionTask<CommandResult> link_respond(core::CoreState& core, RelaySettings net, std::string uri,
                                        bool transfer_history);

}  // namespace mavo::desktop
