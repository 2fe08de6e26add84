/*
 * Builds the fixed description of the app that start-up needs: its windows, plugin settings, icon
 * and content security policy. The general policy is assembled from a directive list around the
 * relay and media hosts and stored in the context. For a single page, the same policy is built
 * again and widened with that page's script hashes. Nothing here keeps state, so the functions can
 * be called in any order.
 */
#include "mavo/desktop/context.h"

#include <cmath>

#include "mavo/core/transport/relay_state.h"
#include "mavo/desktop/paths.h"

#ifndef MAVO_MEDIA_ORIGIN
// The build may define this and the update settings below itself; these values apply only when it
// does not.
#define MAVO_MEDIA_ORIGIN "media.mavo.app"
#endif
#ifndef MAVO_UPDATE_ENDPOINT
#define MAVO_UPDATE_ENDPOINT "https://dl.mavo.app/dl/latest.json"
#endif
#ifndef MAVO_UPDATE_MIRROR
#define MAVO_UPDATE_MIRROR "https://mirror.mavo.app/dl/latest.json"
#endif
#ifndef MAVO_UPDATE_PUBKEY
#define MAVO_UPDATE_PUBKEY ""
#endif

namespace mavo::desktop {
namespace {

std::string relay_host() {
  std::string_view url = core::kDefaultRelayBaseUrl;
  auto s = url.find("://");
  url.remove_prefix(s == std::string_view::npos ? 0 : s + 3);
  return std::string(url.substr(0, url.find('/')));
}

}  // namespace

std::string content_security_policy() {
  std::string relay = relay_host();
  std::string media = MAVO_MEDIA_ORIGIN;
  // Our invoke() runs over a script-message handler, not a fetchable channel: the two
  // IPC sources name a scheme nothing serves, so they open no door.
  std::string connect = "connect-src 'self' mavo-ipc: mavo-ipc://localhost https://" + relay + " wss://" + relay +
                        " https://" + media + " wss://" + media + " data: blob:";
  // The size must follow the list: too small a number does not compile, and too large a one leaves
  // empty strings that add stray separators to the policy.
  const std::array<std::string, 12> directives = {
      "default-src 'self'",
      "script-src 'self'",
      "style-src 'self' 'unsafe-inline'",
      "font-src 'self'",
      "img-src 'self' data: blob: https:",
      "media-src 'self' data: blob:",
      connect,
      "worker-src 'self' blob:",
      "frame-src https://www.youtube-nocookie.com https://player.vimeo.com",
      "object-src 'none'",
      "base-uri 'self'",
      "frame-ancestors 'self'",
  };
  std::string out;
  for (const auto& d : directives) {
    if (!out.empty()) out += "; ";
    out += d;
  }
  return out;
}

std::string csp_header(const AssetProvider& assets, std::string_view path) {
  std::string policy = content_security_policy();
  std::string extra;
  for (const auto& h : assets.page_hashes(path)) {
    // Hashes of another kind are skipped. The leading space separates a hash from 'self' or from
    // the hash before it.
    if (h.kind == HashKind::Script) extra += " " + std::string(h.value);
  }
  // This text must match the start of the script directive in content_security_policy(). If it is
  // not found, the policy is returned without the page's hashes.
  const std::string key = "script-src 'self'";
  auto at = policy.find(key);
  if (at != std::string::npos) policy.insert(at + key.size(), extra);
  return policy;
}

// Returns rows from the top, four bytes per pixel in the order red, green, blue, alpha. The
// constants below centre the drawing on 16, which suits a side of 32 pixels, so a new kIconSize
// needs new constants too.
std::vector<uint8_t> default_window_icon() {
  // A blue rounded square with a white speech bubble.
  std::vector<uint8_t> px(kIconSize * kIconSize * 4, 0);
  for (int y = 0; y < kIconSize; ++y) {
    for (int x = 0; x < kIconSize; ++x) {
      size_t i = (static_cast<size_t>(y) * kIconSize + static_cast<size_t>(x)) * 4;
      // Distance past a 20-pixel inner square; more than 6 away is outside the rounded corner and
      // stays transparent. Pixel (0,0) gives 5.5 and 5.5, so 60.5 > 36 and it is skipped; pixel
      // (0,16) gives 5.5 and 0, so 30.25 and it is painted.
      double cx = std::max(std::abs(x + 0.5 - 16) - 10, 0.0), cy = std::max(std::abs(y + 0.5 - 16) - 10, 0.0);
      if (cx * cx + cy * cy > 36) continue;
      px[i] = 0x2b, px[i + 1] = 0x6c, px[i + 2] = 0xe4, px[i + 3] = 255;
      double bx = (x + 0.5 - 16) / 9, by = (y + 0.5 - 14) / 6.5;
      // A triangle below the ellipse: row 18 covers x from 10 to 15, and row 23 only x = 10.
      bool tail = y >= 18 && y <= 23 && x >= 10 && x <= 10 + (23 - y);
      if (bx * bx + by * by <= 1 || tail) px[i] = px[i + 1] = px[i + 2] = 255;
    }
  }
  return px;
}

AppContext generate_context(AssetProvider assets) {
  WindowSpec main;
  main.label = "main";
  main.title = "Mavo";
  main.width = 940;
  main.height = 660;
  main.min_size = std::pair(720.0, 520.0);
  main.centered = true;

  WindowSpec notif;
  notif.label = "notif";
  notif.title = "Mavo notifications";
  notif.width = 360;
  notif.height = 96;
  notif.resizable = false;
  notif.transparent = true;
  notif.always_on_top = true;
  notif.skip_taskbar = true;
  notif.focus_on_show = false;

  nlohmann::json plugins = nlohmann::json::object();
  plugins["deep-link"] = {{"desktop", {{"schemes", {"mavo"}}}}};
  plugins["updater"] = {{"endpoints", {MAVO_UPDATE_ENDPOINT, MAVO_UPDATE_MIRROR}}, {"pubkey", MAVO_UPDATE_PUBKEY}};

  return AppContext{
      .identifier = std::string(kAppIdentifier),
      .product_name = std::string(kProductName),
      .version = std::string(kProgramVersion),
      .description = std::string(kDescription),
      .windows = {main, notif},
      .csp = content_security_policy(),
      .plugins = std::move(plugins),
      .assets = std::move(assets),
      .default_icon = default_window_icon(),
  };
}

}  // namespace mavo::desktop
