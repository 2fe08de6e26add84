/*
 * Chooses the folder for account data: the portable one when there is one, else the per-user one.
 * The lookups are callables, asked again on each use. The two choosers differ on failure: data_dir
 * reports a portable folder it cannot create, while store_path moves on to the per-user one.
 */
#include "mavo/desktop/account/data_folder.h"

#include "mavo/desktop/paths.h"

namespace mavo::desktop {

namespace fs = std::filesystem;

DataFolders DataFolders::system() {
  DataFolders f;
  f.portable = [] { return app_data_dir(); };
  f.per_user = [] () -> std::expected<fs::path, std::string> {
    auto dir = user_data_dir();
    if (!dir) return std::unexpected(std::string("the per-user data folder cannot be determined"));
    return *dir;
  };
  return f;
}

// With no portable folder, stores land directly under `root`, without the "store" level.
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

// An empty id gives mavo.db in the base folder; "a1" gives profile-a1/mavo.db. The profile folder
// is not created here.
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

// Errors are ignored, so missing files do no harm. SQLite's -wal and -shm companions go too, since
// they belong to the removed database.
void remove_store_files(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  fs::remove(fs::path(path).concat("-wal"), ec);
  fs::remove(fs::path(path).concat("-shm"), ec);
}

}  // namespace mavo::desktop
