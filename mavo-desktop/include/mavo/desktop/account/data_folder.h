#pragma once
// Where an installation keeps its files: the portable "data" folder beside the program
// when it can be written there, else the per-user folder of the application id.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace mavo::desktop {

struct DataFolders {
  // The portable data folder, or nothing. Tests replace it: as root every folder can
  // be written, so the real probe cannot be made to fail.
  std::function<std::optional<std::filesystem::path>()> portable;
  // The per-user folder of the application id, or the text of why there is none.
  std::function<std::expected<std::filesystem::path, std::string>()> per_user;

  // The program's own: the probe of "data" beside the executable, and
  // $XDG_DATA_HOME/app.mavo.desktop (default ~/.local/share).
  static DataFolders system();
  // Not portable; the per-user folder is `root`.
  static DataFolders fixed(std::filesystem::path root);
};

// The folder of "accounts.json" (and of the other files of the installation): the
// portable folder, else the per-user one, created when missing.
std::expected<std::filesystem::path, std::string> data_dir(const DataFolders& folders);

// The store file of a slot: portable "store/[profile-{id}/]mavo.db" in the data folder,
// else "[profile-{id}/]mavo.db" in the per-user folder (not created here).
std::expected<std::filesystem::path, std::string> store_path(const DataFolders& folders,
                                                             std::string_view slot_id);

// Deletes the store file and its "-wal" and "-shm" companions; failures are ignored.
void remove_store_files(const std::filesystem::path& path);

}  // namespace mavo::desktop
