/*
 * Works out where the program keeps its data, and makes folders private to their owner. data_dir
 * prefers the portable "data" folder beside the executable and falls back to the user's own data
 * folder; these lookups do not create the folder they name, which is left to make_private_folder.
 * An override of the executable's folder, guarded by g_override_mu, steers the portable lookup but
 * not executable_path.
 */
#include "mavo/desktop/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <system_error>

namespace mavo::desktop {
namespace fs = std::filesystem;
namespace {

std::mutex g_override_mu;
std::optional<fs::path> g_exe_dir_override;

std::optional<fs::path> executable_dir() {
  {
    std::lock_guard lock(g_override_mu);
    if (g_exe_dir_override) return g_exe_dir_override;
  }
  auto exe = executable_path();
  if (!exe || !exe->has_parent_path()) return std::nullopt;
  return exe->parent_path();
}

bool env_is(const char* name, std::string_view value) {
  const char* v = std::getenv(name);
  return v && std::string_view(v) == value;
}

}  // namespace

std::optional<fs::path> executable_path() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return std::nullopt;
  return p;
}

std::optional<fs::path> executable_folder() { return executable_dir(); }

void set_executable_dir_override(std::optional<fs::path> dir) {
  std::lock_guard lock(g_override_mu);
  g_exe_dir_override = std::move(dir);
}

std::optional<fs::path> app_data_dir() {
  // Exactly "0" turns portable mode off; an unset variable or another value leaves the choice to
  // the folder.
  if (env_is("MAVO_PORTABLE", "0")) return std::nullopt;
  auto dir = executable_dir();
  if (!dir) return std::nullopt;
  // Portable only on purpose: the person made the folder. A build folder or any other
  // writable place does not make the program keep its account beside itself.
  fs::path data = *dir / "data";
  std::error_code ec;
  if (!fs::is_directory(data, ec)) return std::nullopt;
  fs::path probe = data / ".w";
  {
    std::ofstream out(probe, std::ios::binary | std::ios::trunc);
    // A real write shows a read-only or full disk that the folder's mode would not. The flush is
    // needed because the byte would otherwise sit in the stream's buffer and the failure go
    // unseen.
    if (!out || !(out << '1') || !(out.flush())) return std::nullopt;
  }
  fs::remove(probe, ec);  // a probe left behind is harmless
  return data;
}

namespace {

// Missing folders are made 0700; existing ones (the home folder, ~/.local/share) keep
// their modes.
bool create_missing(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return true;
  // Parents come first; the recursion ends at an existing folder or at the root, which is its own
  // parent.
  if (dir.has_parent_path() && dir.parent_path() != dir && !create_missing(dir.parent_path())) return false;
  // EEXIST covers another process making the folder in between. It also covers a plain file of
  // that name, which the S_ISDIR test in make_private_folder turns down.
  return ::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST;
}

}  // namespace

bool make_private_folder(const fs::path& dir) {
  if (!create_missing(dir)) return false;
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  // The mask removes the group and other bits and adds none: 0755 becomes 0700 and 0550 becomes
  // 0500. Folders of another owner are accepted as they are.
  if (st.st_uid == ::getuid() && (st.st_mode & 077) != 0) ::chmod(dir.c_str(), st.st_mode & 0700);
  return true;
}

void make_private_tree(const fs::path& dir) {
  if (!make_private_folder(dir)) return;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st;
    // Links are left alone: what they point at is not ours to change.
    if (::lstat(it->path().c_str(), &st) != 0 || S_ISLNK(st.st_mode) || st.st_uid != ::getuid()) continue;
    // The same mask suits files, as 0644 becomes 0600.
    if ((S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)) && (st.st_mode & 077) != 0) {
      ::chmod(it->path().c_str(), st.st_mode & 0700);
    }
  }
}

std::optional<fs::path> user_data_dir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // An empty or relative XDG_DATA_HOME counts as unset, so the data folder does not depend on the
  // working directory.
  if (xdg && *xdg && fs::path(xdg).is_absolute()) return fs::path(xdg) / kAppIdentifier;
  const char* home = std::getenv("HOME");
  if (!home || !*home) return std::nullopt;
  return fs::path(home) / ".local" / "share" / kAppIdentifier;
}

std::optional<fs::path> data_dir() {
  if (auto portable = app_data_dir()) return portable;
  return user_data_dir();
}

}  // namespace mavo::desktop
