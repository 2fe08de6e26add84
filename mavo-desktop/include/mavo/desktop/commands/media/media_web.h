#pragma once
// Calls (their events and media tokens), the screen-share program, link previews and GIFs.
#include <optional>
#include <string>

#include "mavo/core/engine/core_state.h"
#include "mavo/core/fetch/link_preview.h"
#include "mavo/core/transport/relay_state.h"
#include "mavo/desktop/command_result.h"
#include "mavo/desktop/commands/account/session.h"
#include "mavo/desktop/commands/services/services.h"
#include "mavo/desktop/states/gif_state.h"
#include "mavo/desktop/states/screen_share.h"

namespace mavo::desktop {

SessionTask<CommandResult> call_invite(core::CoreState& core, std::string chat_id, std::string media);
SessionTask<CommandResult> call_accept(core::CoreState& core, std::string chat_id, std::string call_id);
SessionTask<CommandResult> call_decline(core::CoreState& core, std::string chat_id, std::string call_id,
                                        std::string reason);
SessionTask<CommandResult> call_end(core::CoreState& core, std::string chat_id, std::string call_id);
// A media server token for `room`, asked of the relay as the own identity (with "-screen"
// for the screen-sharing participant), signed by the account key.
SessionTask<CommandResult> call_token(core::CoreState& core, ServiceNet net, std::string room,
                                      std::optional<std::string> name, std::optional<bool> screen);

// The screen-share program beside the executable, else in its "modules" folder; the path
// beside it when neither exists; none when the executable's folder is unknown.
std::optional<std::filesystem::path> screenshare_helper_path();
CommandResult screenshare_available();
CommandResult screenshare_start(ScreenShare& share, std::string url, std::string token, std::string key);
CommandResult screenshare_stop(ScreenShare& share);

SessionTask<CommandResult> link_preview_cmd(const core::ProxyState& proxy, std::string url);
SessionTask<CommandResult> gif_search_cmd(const GifState& gif, const core::ProxyState& proxy, std::string query);
// The GIF's bytes as standard Base64 text, or "gif fetch failed".
SessionTask<CommandResult> gif_fetch_cmd(const core::ProxyState& proxy, std::string url);

}  // namespace mavo::desktop
