#include "mavo/desktop/account/data_folder.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace mavo::desktop {

namespace fs = std::filesystem;

fs::path xdg_data_home() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && *xdg) return xdg;
  const char* home = std::getenv("HOME");
  return fs::path(home && *home ? home : ".") / ".local" / "share";
}

std::optional<fs::path> probe_portable_folder(const fs::path& program) {
  if (!program.has_parent_path()) return std::nullopt;
  const fs::path data = program.parent_path() / "data";
  std::error_code ec;
  fs::create_directories(data, ec);
  if (ec) return std::nullopt;
  const fs::path probe = data / ".w";
  {
    std::ofstream f(probe, std::ios::binary | std::ios::trunc);
    if (!f) return std::nullopt;
  }
  fs::remove(probe, ec);  // a probe that stays behind still proves the folder writable
  return data;
}

DataFolders DataFolders::system() {
  DataFolders f;
  f.portable = [] () -> std::optional<fs::path> {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return probe_portable_folder(exe);
  };
  f.per_user = [] () -> std::expected<fs::path, std::string> { return xdg_data_home() / kAppId; };
  return f;
}

DataFolders DataFolders::fixed(fs::path root) {
  DataFolders f;
  f.portable = [] { return std::optional<fs::path>{}; };
  f.per_user = [root = std::move(root)] () -> std::expected<fs::path, std::string> { return root; };
  return f;
}

std::expected<fs::path, std::string> data_dir(const DataFolders& folders) {
  fs::path dir;
  if (auto portable = folders.portable()) {
    dir = *portable;
  } else {
    auto per_user = folders.per_user();
    if (!per_user) return std::unexpected(per_user.error());
    dir = *per_user;
  }
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(ec.message());
  return dir;
}

std::expected<fs::path, std::string> store_path(const DataFolders& folders, std::string_view slot_id) {
  // The id becomes a folder name: it must not be able to name another folder.
  if (slot_id.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    return std::unexpected(std::string("invalid account slot id"));
  }
  std::optional<fs::path> base;
  if (auto portable = folders.portable()) {
    std::error_code ec;
    fs::create_directories(*portable / "store", ec);
    if (!ec) base = *portable / "store";  // else the per-user folder serves, silently
  }
  if (!base) {
    auto per_user = folders.per_user();
    if (!per_user) return std::unexpected(per_user.error());
    base = *per_user;
  }
  if (slot_id.empty()) return *base / "mavo.db";
  return *base / ("profile-" + std::string(slot_id)) / "mavo.db";
}

void remove_store_files(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  fs::remove(fs::path(path).concat("-wal"), ec);
  fs::remove(fs::path(path).concat("-shm"), ec);
}

}  // namespace mavo::desktop
