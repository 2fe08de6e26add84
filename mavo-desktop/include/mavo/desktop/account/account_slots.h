#pragma once
// The account slots listed in "accounts.json" in the data folder.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "mavo/desktop/account/data_folder.h"

namespace mavo::desktop {

inline constexpr size_t kMaxAccountSlots = 3;

struct AccountSlot {
  std::string id;
  std::optional<std::string> mavo_id;
  std::string display_name;
  std::optional<std::string> avatar;
  bool operator==(const AccountSlot&) const = default;
};

struct Registry {
  std::vector<AccountSlot> slots;
};

nlohmann::json slot_json(const AccountSlot& slot);

std::expected<std::filesystem::path, std::string> registry_path(const DataFolders& folders);
// A missing file is an empty list. A file that cannot be read or parsed is an error and
// is left as it is: overwriting it would lose every slot it lists.
std::expected<Registry, std::string> load_account_registry(const DataFolders& folders);
// Written to a temporary file in the same folder, synced and renamed over the old one.
std::expected<void, std::string> save_account_registry(const DataFolders& folders, const Registry& registry);
// Load, change and save under a lock that other programs on the same folder respect too.
// `change` answers whether to save, or an error that leaves the file as it was.
std::expected<void, std::string> change_account_registry(
    const DataFolders& folders, const std::function<std::expected<bool, std::string>(Registry&)>& change);
// Records an account in a slot (the first line of that id, else a new line).
void record_account_slot(Registry& registry, std::string_view id, std::string_view mavo_id,
                         std::string_view display_name, std::optional<std::string_view> avatar);
// The same, loaded and saved under the lock; failures are ignored.
void update_account_slot(const DataFolders& folders, std::string_view id, std::string_view mavo_id,
                         std::string_view display_name, std::optional<std::string_view> avatar);
std::expected<void, std::string> remove_account_slot(const DataFolders& folders, std::string_view id);

}  // namespace mavo::desktop
