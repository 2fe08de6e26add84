// The portable self-update and the screen-share program fetch.
#include "commands/table.h"
#include "mavo/core/transport/relay_state.h"
#include "mavo/desktop/app.h"
#include "mavo/desktop/context.h"
#include "mavo/desktop/selfupdate.h"

namespace mavo::desktop {
namespace {

// The two fallbacks are independent: a context without an "updater" entry gives null plugin
// settings but still its own version, and without a context the version is kProgramVersion.
std::expected<UpdateSettings, std::string> settings_of(App& app) {
  const AppContext* ctx = app.context();
  nlohmann::json plugin = ctx && ctx->plugins.is_object() && ctx->plugins.contains("updater") ? ctx->plugins["updater"]
                                                                                              : nlohmann::json();
  return current_update_settings(plugin, ctx ? ctx->version : std::string(kProgramVersion));
}

Task<CommandResult> apply_portable_update_cmd(App& app, ProxyState& proxy) {
  // The client takes its proxy from the state as it is now; a later proxy change does not rebuild
  // it for this update.
  auto http = core::build_http_client(proxy);
  auto s = settings_of(app);
  if (!s) co_return std::unexpected(s.error());
  // The callback holds app by reference, so the App must outlive the whole update. Each call
  // passes its two numbers on unchanged as one event.
  co_return co_await apply_portable_update(std::move(*s), std::move(http), [&app](uint64_t done, uint64_t total) {
    app.emit("update-progress", {{"done", done}, {"total", total}});
  });
}

Task<CommandResult> screenshare_ensure_cmd(App& app, ProxyState& proxy) {
  // Settings are checked before a client is built, so an error here costs no network work.
  auto s = settings_of(app);
  if (!s) co_return std::unexpected(s.error());
  co_return co_await screenshare_ensure(std::move(*s), core::build_http_client(proxy));
}

}  // namespace

std::vector<CommandEntry> selfupdate_commands() {
  return {
      async_command("apply_portable_update", &apply_portable_update_cmd, AppParam{}, State<ProxyState>{"proxy"}),
      async_command("screenshare_ensure", &screenshare_ensure_cmd, AppParam{}, State<ProxyState>{"proxy"}),
  };
}

}  // namespace mavo::desktop
