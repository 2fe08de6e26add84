/*
 * Brings a desktop session up in a fixed order: the log and its start record, then the platform's
 * tray, shortcut and launcher entry, then the background loops, and last the deep links. The
 * logger comes first so that later steps can report through it. Links known at launch and links
 * that arrive later both pass through on_deep_link_urls to the installed handler.
 */
#include <fstream>
#include <system_error>

#include "mavo/desktop/commands/services/market.h"
#include "mavo/desktop/context.h"
#include "mavo/desktop/log.h"
#include "mavo/desktop/paths.h"
#include "mavo/desktop/startup.h"
#include "mavo/desktop/window_events.h"

namespace mavo::desktop {
namespace fs = std::filesystem;

// Picks the older of the two record files, so the record of the session before survives this
// start. A missing log_start0 gives 0, a missing log_start1 gives 1, and equal times give 0; with
// times 200 and 100 the result is 1.
int session_slot(const fs::path& folder) {
  std::error_code e0, e1;
  auto t0 = fs::last_write_time(folder / "log_start0", e0);
  auto t1 = fs::last_write_time(folder / "log_start1", e1);
  if (e0) return 0;
  if (e1 || t1 < t0) return 1;
  return 0;
}

std::string session_record(std::string_view time, bool portable) {
  std::string r = std::string(time) + " session start\n";
  r += "  version: " + std::string(kProgramVersion) + "\n";
  r += "  os: linux\n";
  r += "  arch: x86_64\n";
  r += std::string("  portable: ") + (portable ? "true" : "false") + "\n";
  return r;
}

namespace {

void start_logger() {
  auto portable = app_data_dir();
  std::optional<fs::path> folder = portable;
  if (!folder) {
    if (auto user = user_data_dir()) folder = *user / "logs";
  }
  if (!folder) return;
  std::error_code ec;
  fs::create_directories(*folder, ec);
  bool verbose = fs::exists(*folder / "debug.on", ec);
  install_logger(std::make_unique<Logger>(*folder, verbose));

  int slot = session_slot(*folder);
  {
    std::ofstream out(*folder / ("log_start" + std::to_string(slot)), std::ios::binary | std::ios::trunc);
    out << session_record(utc_timestamp(), portable.has_value());
  }
  log_line(Level::Info, "app", "session start");
}

}  // namespace

Status app_setup(App& app, PlatformSetup* platform) {
  start_logger();
  if (platform) {
    if (auto tray = platform->create_tray(); !tray) return tray;
    // A failed shortcut costs only a warning, whereas a failed tray ends the setup with its error.
    if (auto sc = platform->register_shortcut(); !sc) {
      log_line_owned(Level::Warn, "global-shortcut", "register failed: " + sc.error());
    }
    platform->ensure_launcher_entry();
    if (main_window(app)) platform->prepare_main_window();
  }
  start_background_loops(app);
  // Must be set before the launch links are passed on below, since on_deep_link_urls drops links
  // while no handler is set.
  set_deep_link_handler([](App& a, const std::string& link) {
    if (auto pending = a.state<PendingLogin>()) handle_market_deep_link(a, *pending, link);
  });
  if (platform) {
    platform->register_url_schemes();
    auto links = platform->start_deep_links();
    if (!links.empty()) set_current_deep_link(links.back());
    on_deep_link_urls(app, nlohmann::json(links));
  }
  app.listen("deep-link://new-url", [&app](const nlohmann::json& urls) { on_deep_link_urls(app, urls); });
  if (main_window(app)) reveal_main_window_later(app);
  return {};
}

}  // namespace mavo::desktop
