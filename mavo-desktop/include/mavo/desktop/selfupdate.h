#pragma once
// The portable self-update and the screen-share program fetch, driven by the signed
// manifest of the published build.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "mavo/core/transport/http_client.h"
#include "mavo/desktop/command_result.h"
#include "mavo/desktop/update_manifest.h"
#include "mavo/wire/asio.h"

namespace mavo::desktop {

inline constexpr std::string_view kStagingFolder = ".mavo-update";
inline constexpr std::string_view kPlanFile = "plan.txt";
inline constexpr std::string_view kUpdaterName = "Updater";
inline constexpr std::string_view kScreenShareName = "mavo-screenshare";

struct UpdateSettings {
  std::string endpoint;       // latest.json
  std::string public_key;     // Base64 of the minisign public-key file
  std::string installed_version;
  std::filesystem::path executable;  // the running program; its folder is the install folder
  uint32_t pid = 0;                  // the process the Updater waits for
  std::filesystem::path temp_dir;    // where the private folder of the Updater's copy is made
};

// The settings of this process: the endpoint and key of the application context, the
// running executable, the system's temporary folder.
std::expected<UpdateSettings, std::string> current_update_settings(const nlohmann::json& updater_plugin,
                                                                   std::string installed_version);

using ProgressFn = std::function<void(uint64_t done, uint64_t total)>;

// The installed files whose SHA-256 differs from their entry (missing or unreadable
// ones included), in manifest order.
// Update files come over https only; test builds also take http to a loopback address.
// The text names what is wrong with the address.
std::expected<void, std::string> check_update_url(std::string_view url);

std::vector<ManifestEntry> scan_outdated_files(const std::filesystem::path& install_dir,
                                               const std::vector<ManifestEntry>& entries);

// The first safe entry whose last segment is the screen-share program's name.
std::optional<ManifestEntry> find_screenshare_entry(const std::vector<ManifestEntry>& entries);

// Stages the outdated files, writes the plan and starts a private copy of the Updater.
boost::asio::awaitable<CommandResult> apply_portable_update(UpdateSettings settings,
                                                            std::shared_ptr<core::HttpClient> http,
                                                            ProgressFn progress);

// Fetches the screen-share program into "modules" when it is missing.
boost::asio::awaitable<CommandResult> screenshare_ensure(UpdateSettings settings,
                                                         std::shared_ptr<core::HttpClient> http);

}  // namespace mavo::desktop
