// The call, screen-share, link-preview and GIF commands in the dispatcher's table.
#include "commands/table.h"
#include "mavo/desktop/commands/media/media_web.h"
#include "mavo/desktop/states.h"

namespace mavo::desktop {

namespace {

// Connects call, screen-share, link-preview and GIF commands to their implementations. A call goes
// from its name in media_web_commands() to a wrapper here, which takes the strings by value and
// moves them on into the real function. Network work runs as coroutines, while the three
// screen-share commands are plain synchronous calls. Starting and stopping a share work on the
// same ScreenShare state.
Task<CommandResult> call_invite_cmd(CoreState& c, std::string chat, std::string media) {
  co_return co_await call_invite(c, std::move(chat), std::move(media));
}
Task<CommandResult> call_accept_cmd(CoreState& c, std::string chat, std::string call) {
  co_return co_await call_accept(c, std::move(chat), std::move(call));
}
// The three strings have the same type, so the compiler cannot notice a swap; their order must
// agree with the descriptors in the table.
Task<CommandResult> call_decline_cmd(CoreState& c, std::string chat, std::string call, std::string reason) {
  co_return co_await call_decline(c, std::move(chat), std::move(call), std::move(reason));
}
Task<CommandResult> call_end_cmd(CoreState& c, std::string chat, std::string call) {
  co_return co_await call_end(c, std::move(chat), std::move(call));
}
// name and screen may be missing from a request. They arrive as empty optionals and are passed on
// that way, so "not given" stays distinct from an empty name or from false.
Task<CommandResult> call_token_cmd(CoreState& c, RelayState& r, ProxyState& p, std::string room,
                                   std::optional<std::string> name, std::optional<bool> screen) {
  co_return co_await call_token(c, {r, p}, std::move(room), std::move(name), screen);
}
CommandResult screenshare_available_cmd() { return screenshare_available(); }
// Runs to its end within the dispatch, with no suspension point, and returns the outcome directly.
CommandResult screenshare_start_cmd(ScreenShare& s, std::string url, std::string token, std::string key) {
  return screenshare_start(s, std::move(url), std::move(token), std::move(key));
}
CommandResult screenshare_stop_cmd(ScreenShare& s) { return screenshare_stop(s); }
// The _entry suffix keeps this wrapper apart from link_preview_cmd, the function it forwards to;
// the two GIF wrappers below do the same.
Task<CommandResult> link_preview_entry(ProxyState& p, std::string url) {
  co_return co_await link_preview_cmd(p, std::move(url));
}
Task<CommandResult> gif_search_entry(GifState& g, ProxyState& p, std::string query) {
  co_return co_await gif_search_cmd(g, p, std::move(query));
}
Task<CommandResult> gif_fetch_entry(ProxyState& p, std::string url) {
  co_return co_await gif_fetch_cmd(p, std::move(url));
}

}  // namespace

// The argument names, such as "chatId" and "callId", are what a request must use; the C++
// parameter names may differ, as chat and call do.
std::vector<CommandEntry> media_web_commands() {
  const State<CoreState> core{"state"};
  const State<RelayState> relay{"relay"};
  const State<ProxyState> proxy{"proxy"};
  const State<ScreenShare> share{"share"};
  return {
      async_command("call_invite", &call_invite_cmd, core, Arg<std::string>{"chatId"}, Arg<std::string>{"media"}),
      async_command("call_accept", &call_accept_cmd, core, Arg<std::string>{"chatId"}, Arg<std::string>{"callId"}),
      async_command("call_decline", &call_decline_cmd, core, Arg<std::string>{"chatId"}, Arg<std::string>{"callId"},
                    Arg<std::string>{"reason"}),
      async_command("call_end", &call_end_cmd, core, Arg<std::string>{"chatId"}, Arg<std::string>{"callId"}),
      async_command("call_token", &call_token_cmd, core, relay, proxy, Arg<std::string>{"room"},
                    Opt<std::string>{"name"}, Opt<bool>{"screen"}),
      sync_command("screenshare_available", &screenshare_available_cmd),
      sync_command("screenshare_start", &screenshare_start_cmd, share, Arg<std::string>{"url"},
                   Arg<std::string>{"token"}, Arg<std::string>{"key"}),
      sync_command("screenshare_stop", &screenshare_stop_cmd, share),
      async_command("link_preview", &link_preview_entry, proxy, Arg<std::string>{"url"}),
      async_command("gif_search", &gif_search_entry, State<GifState>{"gif"}, proxy, Arg<std::string>{"query"}),
      async_command("gif_fetch", &gif_fetch_entry, proxy, Arg<std::string>{"url"}),
  };
}

}  // namespace mavo::desktop
