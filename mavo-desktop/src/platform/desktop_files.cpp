/*
 * Ties the program into a freedesktop desktop through files in the user's own folders: a launcher
 * entry, a URL scheme handler and an autostart entry. Each writer finds its folder from an XDG
 * variable or HOME, has desktop_exec quote the program's path, builds the text with entry and
 * hands it to write_file. No state is kept in memory; whether autostart is on is simply whether
 * its file exists.
 */
#include "mavo/desktop/platform/desktop_files.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include "mavo/desktop/log.h"

namespace mavo::desktop {
namespace fs = std::filesystem;
namespace {

// An unset, empty or relative variable falls back to the folder under HOME; without HOME there is
// no result and the callers report an error.
std::optional<fs::path> xdg_dir(const char* var, const char* fallback) {
  const char* v = std::getenv(var);
  if (v && *v && fs::path(v).is_absolute()) return fs::path(v);
  const char* home = std::getenv("HOME");
  if (!home || !*home) return std::nullopt;
  return fs::path(home) / fallback;
}

std::optional<fs::path> autostart_file() {
  auto dir = config_dir();
  if (!dir) return std::nullopt;
  return *dir / "autostart" / "Mavo.desktop";
}

// Names both the entry file and its line in mimeapps.list, so the two must keep coming from here.
std::string handler_name(std::string_view scheme) { return std::string(scheme) + "-url-handler.desktop"; }

// Written beside and renamed over, so a reader never sees half a file.
std::expected<void, std::string> write_file(const fs::path& path, const std::string& content) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(ec.message());
  fs::path tmp = path;
  // The temporary file sits in the target's folder because a rename works only within one file
  // system. The process id keeps two running copies from writing into the same one.
  tmp += ".tmp" + std::to_string(::getpid());
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    // The flush brings out a full disk now, while the old file is still in place.
    if (!(out << content) || !out.flush()) {
      fs::remove(tmp, ec);
      return std::unexpected("cannot write " + tmp.string());
    }
  }
  fs::rename(tmp, path, ec);
  if (ec) {
    fs::remove(tmp, ec);
    return std::unexpected(ec.message());
  }
  return {};
}

// exec goes in unchanged, so it must already be escaped; extra has to be whole lines, each with
// its newline.
std::string entry(std::string_view name, const std::string& exec, std::string_view extra) {
  std::string s = "[Desktop Entry]\nType=Application\nName=" + std::string(name) + "\nExec=" + exec + "\n";
  s += "Icon=mavo\nTerminal=false\n";
  s += extra;
  return s;
}

}  // namespace

std::optional<fs::path> applications_dir() {
  auto d = xdg_dir("XDG_DATA_HOME", ".local/share");
  if (!d) return std::nullopt;
  return *d / "applications";
}

std::optional<fs::path> config_dir() { return xdg_dir("XDG_CONFIG_HOME", ".config"); }

std::expected<std::string, std::string> desktop_exec(const fs::path& exe, std::string_view args) {
  const std::string& p = exe.native();
  // A line break would end the Exec line and turn the rest of the path into lines of its own.
  if (!is_valid_utf8(p) || p.find_first_of("\n\r") != std::string::npos || p.empty()) {
    return std::unexpected("the program's path cannot be written into a desktop entry");
  }
  // Quoted argument rules first, then the key-file escape of every backslash; "%"
  // doubles so that a path never reads as a field code.
  std::string quoted = "\"";
  for (char c : p) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted.push_back('\\');
    if (c == '%') quoted.push_back('%');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  // The second pass also doubles the backslashes the first one added, so the order matters: a path
  // /a$b becomes "/a\$b" and then "/a\\$b". One backslash in the path ends up as four.
  std::string out;
  for (char c : quoted) {
    if (c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  // Appended after the quoting so that "%u" stays a field code; args must therefore already be in
  // entry form.
  if (!args.empty()) out += " " + std::string(args);
  return out;
}

std::expected<void, std::string> ensure_launcher_entry(const fs::path& exe) {
  auto dir = applications_dir();
  if (!dir) return std::unexpected("no applications folder");
  fs::path file = *dir / "Mavo.desktop";
  std::error_code ec;
  // An entry that is already there stays as it is, even if it names another path.
  if (fs::exists(file, ec)) return {};
  auto exec = desktop_exec(exe, "");
  if (!exec) return std::unexpected(exec.error());
  // The launcher turns the app lock's switch on, as scripts/run does.
  return write_file(file, entry("Mavo", "env MAVO_APP_LOCK=1 " + *exec, "Categories=Network;InstantMessaging;\nStartupWMClass=app.mavo.desktop\n"));
}

std::expected<void, std::string> register_url_scheme(const fs::path& exe, std::string_view scheme) {
  auto dir = applications_dir();
  auto cfg = config_dir();
  if (!dir || !cfg) return std::unexpected("no applications folder");
  auto exec = desktop_exec(exe, "%u");
  if (!exec) return std::unexpected(exec.error());
  std::string mime = "x-scheme-handler/" + std::string(scheme);
  auto wrote = write_file(*dir / handler_name(scheme),
                          entry("Mavo", *exec, "NoDisplay=true\nMimeType=" + mime + ";\n"));
  // The handler entry comes first, so that the default set below does not name a file that could
  // not be written.
  if (!wrote) return wrote;

  // mimeapps.list: our line in [Default Applications], everything else kept.
  fs::path list = *cfg / "mimeapps.list";
  std::vector<std::string> lines;
  {
    // A file that cannot be opened gives no lines, so the first registration starts a new list.
    std::ifstream in(list);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
  }
  std::string want = mime + "=" + handler_name(scheme);
  std::vector<std::string> out;
  // in_defaults says whether the current line is inside the defaults group, placed whether our
  // line is already in out, and saw_defaults whether the group has appeared at all.
  bool in_defaults = false, placed = false, saw_defaults = false;
  for (const auto& l : lines) {
    if (!l.empty() && l.front() == '[') {
      // The next group begins and our line is still to come, so it goes at the end of the defaults
      // group, before the new header.
      if (in_defaults && !placed) out.push_back(want), placed = true;
      in_defaults = l == "[Default Applications]";
      saw_defaults |= in_defaults;
      out.push_back(l);
      continue;
    }
    // The first line for this scheme is replaced where it stands, and later ones in the group are
    // dropped. Lines for it in other groups are kept.
    if (in_defaults && l.starts_with(mime + "=")) {
      if (!placed) out.push_back(want), placed = true;
      continue;
    }
    out.push_back(l);
  }
  // Here the defaults group was either the last in the file, where the line just goes at the end,
  // or absent, where its header is written first.
  if (!placed) {
    if (!saw_defaults) out.push_back("[Default Applications]");
    else if (!in_defaults) out.push_back("[Default Applications]");
    out.push_back(want);
  }
  std::string content;
  for (const auto& l : out) content += l + "\n";
  return write_file(list, content);
}

std::expected<void, std::string> autostart_enable(const fs::path& exe) {
  auto file = autostart_file();
  if (!file) return std::unexpected("no configuration folder");
  auto exec = desktop_exec(exe, "");
  if (!exec) return std::unexpected(exec.error());
  // Overwrites an existing entry, so enabling again after the program has moved brings the path up
  // to date.
  return write_file(*file, entry("Mavo", *exec, "X-GNOME-Autostart-enabled=true\n"));
}

std::expected<void, std::string> autostart_disable() {
  auto file = autostart_file();
  if (!file) return std::unexpected("no configuration folder");
  std::error_code ec;
  // Removing a file that is not there is no error, so disabling twice succeeds.
  fs::remove(*file, ec);
  if (ec) return std::unexpected(ec.message());
  return {};
}

std::expected<bool, std::string> autostart_is_enabled() {
  auto file = autostart_file();
  if (!file) return std::unexpected("no configuration folder");
  std::error_code ec;
  return fs::exists(*file, ec);
}

}  // namespace mavo::desktop
