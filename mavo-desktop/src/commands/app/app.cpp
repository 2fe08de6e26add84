// The program's name and version, portable mode and autostart.
#include "commands/table.h"
#include "mavo/desktop/paths.h"
#include "mavo/desktop/platform/desktop_files.h"

namespace mavo::desktop {
namespace {

CommandResult app_info() { return nlohmann::json{{"name", "Mavo"}, {"version", "0.0.1"}}; }

// A folder from app_data_dir means portable; its absence is the answer false, not an error.
CommandResult is_portable() { return app_data_dir().has_value(); }

CommandResult autostart_enable_cmd(App&) {
  auto exe = executable_path();
  // Autostart is registered by the program's own path, so an unknown path ends the command before
  // anything is changed.
  if (!exe) return std::unexpected("the program's path is unknown");
  if (auto r = autostart_enable(*exe); !r) return std::unexpected(r.error());
  return nullptr;
}

CommandResult autostart_disable_cmd(App&) {
  if (auto r = autostart_disable(); !r) return std::unexpected(r.error());
  return nullptr;
}

CommandResult autostart_is_enabled_cmd(App&) {
  auto r = autostart_is_enabled();
  // A failed query is reported as an error, so the caller can tell it from autostart being off.
  if (!r) return std::unexpected(r.error());
  return *r;
}

}  // namespace

// The parameter list after each handler has to match its signature: AppParam{} supplies the App&.
std::vector<CommandEntry> app_commands() {
  return {
      sync_command("app_info", &app_info),
      sync_command("is_portable", &is_portable),
      sync_command("autostart_enable", &autostart_enable_cmd, AppParam{}),
      sync_command("autostart_disable", &autostart_disable_cmd, AppParam{}),
      sync_command("autostart_is_enabled", &autostart_is_enabled_cmd, AppParam{}),
  };
}

}  // namespace mavo::desktop
