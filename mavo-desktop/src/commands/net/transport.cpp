// Which transport the next account session uses.
#include "commands/table.h"
#include "mavo/core/transport/transport_config.h"

namespace mavo::desktop {
namespace {

// Reads and replaces the transport configuration held in TransportState. The getter passes the
// value through JSON text, so its answer is a plain nlohmann::json. The setter reports a rejected
// value as an invalid "config" argument of set_transport.
CommandResult get_transport_cmd(TransportState& tcfg) {
  return nlohmann::json::parse(core::get_transport(tcfg).dump());
}

CommandResult set_transport_cmd(TransportState& tcfg, const nlohmann::json& config) {
  if (auto r = core::set_transport(tcfg, config); !r) return std::unexpected(invalid_args("config", "set_transport", r.error()));
  return nullptr;
}

}  // namespace

std::vector<CommandEntry> transport_commands() {
  return {
      sync_command("get_transport", &get_transport_cmd, State<TransportState>{"tcfg"}),
      sync_command("set_transport", &set_transport_cmd, State<TransportState>{"tcfg"}, Arg<nlohmann::json>{"config"}),
  };
}

}  // namespace mavo::desktop
