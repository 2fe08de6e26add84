#pragma once
// The relay's directory and social services: usernames, profiles, user search, the local
// contact list, blocks, privacy settings and presence.
#include <optional>
#include <string>
#include <vector>

#include "mavo/core/engine/core_state.h"
#include "mavo/core/transport/relay_state.h"
#include "mavo/desktop/command_result.h"
#include "mavo/desktop/commands/account/session.h"

namespace mavo::desktop {

struct ServiceNet {
  const core::RelayState& relay;
  const core::ProxyState& proxy;
};

SessionTask<CommandResult> username_set(core::CoreState& core, ServiceNet net, std::string name);
SessionTask<CommandResult> username_resolve(ServiceNet net, std::string name);
SessionTask<CommandResult> profile_publish(core::CoreState& core, ServiceNet net);
SessionTask<CommandResult> user_profile(core::CoreState& core, ServiceNet net, std::string mavo_id);
SessionTask<CommandResult> my_username(core::CoreState& core, ServiceNet net);
SessionTask<CommandResult> user_search(ServiceNet net, std::string q, std::optional<std::string> kind);

SessionTask<CommandResult> contact_add(core::CoreState& core, std::string mavo_id);
SessionTask<CommandResult> contact_remove(core::CoreState& core, std::string mavo_id);
SessionTask<CommandResult> contact_list(core::CoreState& core);

SessionTask<CommandResult> block_add(core::CoreState& core, ServiceNet net, std::string mavo_id);
SessionTask<CommandResult> block_remove(core::CoreState& core, ServiceNet net, std::string mavo_id);
SessionTask<CommandResult> block_list(core::CoreState& core, ServiceNet net);
SessionTask<CommandResult> set_privacy(core::CoreState& core, ServiceNet net, uint8_t last_seen, uint8_t photo);
SessionTask<CommandResult> set_contacts(core::CoreState& core, ServiceNet net, std::vector<std::string> ids);

SessionTask<CommandResult> presence_beat(core::CoreState& core, ServiceNet net, std::optional<std::string> typing_to);
SessionTask<CommandResult> presence_get(core::CoreState& core, ServiceNet net, std::string peer);
SessionTask<CommandResult> group_presence(core::CoreState& core, ServiceNet net, std::string chat_id,
                                          std::vector<std::string> members);
SessionTask<CommandResult> presence_watch(core::CoreState& core, ServiceNet net, std::vector<std::string> watch,
                                          uint32_t wait, std::optional<std::string> observer);

}  // namespace mavo::desktop

namespace mavo::desktop {

// Bots: the owner's side (signed by the account key), the bot's own side (its token,
// which the back end never keeps), and the public reads.
SessionTask<CommandResult> bot_create(core::CoreState& core, ServiceNet net, std::string bot_id, std::string username,
                                      std::string display);
SessionTask<CommandResult> bot_list(core::CoreState& core, ServiceNet net);
// "update", "regen", "delete", "webapp", "description", "avatar" with their string values.
SessionTask<CommandResult> bot_self(ServiceNet net, std::string what, std::string token,
                                    std::vector<std::pair<std::string, std::string>> body);
// "mau", "settings", "webapp", "description", "commands".
SessionTask<CommandResult> bot_public(ServiceNet net, std::string leaf, std::string bot_id);

}  // namespace mavo::desktop

namespace mavo::desktop {

// Abuse reports, signed by the account key: a profile ("profiles") or bot ("bots") by id,
// and a received message by the franking opening the engine kept for it.
SessionTask<CommandResult> send_report(core::CoreState& core, ServiceNet net, std::string kind, std::string id,
                                       std::string reason);
SessionTask<CommandResult> report_message(core::CoreState& core, ServiceNet net, std::string chat_id,
                                          std::string message_id, std::string reason);

}  // namespace mavo::desktop
