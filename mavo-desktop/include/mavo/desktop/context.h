#pragma once
// The application context: the one immutable record the shell starts with.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "mavo/desktop/assets.h"
#include "mavo/desktop/shell.h"

namespace mavo::desktop {

inline constexpr std::string_view kProductName = "Mavo";
inline constexpr std::string_view kProgramVersion = "0.0.30";
inline constexpr std::string_view kDescription = "Mavo desktop client (Windows/Linux) \u2014 desktop shell over mavo-core.";

// The scheme and host the embedded front end is served under.
inline constexpr std::string_view kAssetScheme = "mavo-app";
inline constexpr std::string_view kAssetHost = "localhost";
inline constexpr std::string_view kAssetOrigin = "mavo-app://localhost";

// The policy of every page, without the script hashes.
std::string content_security_policy();
// The policy with the page's script hashes added to "script-src".
std::string csp_header(const AssetProvider& assets, std::string_view path);

struct AppContext {
  std::string identifier;
  std::string product_name;
  std::string version;
  std::string description;
  std::vector<WindowSpec> windows;
  std::string csp;
  nlohmann::json plugins;  // "deep-link" then "updater"
  AssetProvider assets;
  std::vector<uint8_t> default_icon;  // 32 x 32 RGBA
};

inline constexpr int kIconSize = 32;
std::vector<uint8_t> default_window_icon();

AppContext generate_context(AssetProvider assets);

}  // namespace mavo::desktop
