// Verbose logging, the end of the log and where it lies.
#include <cctype>

#include "commands/table.h"
#include "mavo/desktop/log.h"

namespace mavo::desktop {
namespace {

CommandResult diag_logging_set(bool enabled) {
  Logger* l = logger();
  // Without a logger the setting goes nowhere, yet the call still succeeds; diag_logging_get then
  // answers false.
  if (!l) return nullptr;
  // The level changes first, so the line logged below already falls under the new setting.
  l->set_verbose(enabled);
  l->write_marker(enabled);
  log_line(Level::Info, "diag", enabled ? "verbose logging enabled" : "verbose logging disabled");
  return nullptr;
}

CommandResult diag_logging_get() {
  Logger* l = logger();
  return l && l->verbose();
}

CommandResult diag_log_tail(uint64_t lines) {
  auto folder = log_folder();
  // No folder reads as an empty log here, while diag_open_logs treats it as an error.
  if (!folder) return "";
  return log_tail(*folder, lines);
}

CommandResult diag_log_path() {
  auto folder = log_folder();
  return folder ? folder->string() : std::string();
}

// Escapes byte by byte and keeps '/', so the folders stay separate: a space (0x20) becomes %20 and
// a two-byte UTF-8 letter C3 A9 becomes %C3%A9.
std::string file_uri(const std::string& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file://";
  // The bytes must be unsigned: a negative char would index outside kHex and is not valid input
  // for isalnum.
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      uri.push_back(static_cast<char>(c));
    } else {
      uri += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return uri;
}

CommandResult diag_open_logs(App& app) {
  auto folder = log_folder();
  if (!folder) return std::unexpected("no log directory");
  if (!app.shell().open_external(file_uri(folder->string()))) return std::unexpected("failed to open folder");
  return nullptr;
}

}  // namespace

std::vector<CommandEntry> diag_commands() {
  return {
      sync_command("diag_logging_set", &diag_logging_set, Arg<bool>{"enabled"}),
      sync_command("diag_logging_get", &diag_logging_get),
      sync_command("diag_log_tail", &diag_log_tail, Arg<uint64_t>{"lines"}),
      sync_command("diag_log_path", &diag_log_path),
      sync_command("diag_open_logs", &diag_open_logs, AppParam{}),
  };
}

}  // namespace mavo::desktop
