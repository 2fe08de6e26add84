// The media commands in the dispatcher's table: stories and the local data.
#include "commands/table.h"
#include "mavo/desktop/commands/media/media.h"
#include "mavo/desktop/states.h"

namespace mavo::desktop {

namespace {

// Binds the names of the story, storage and gallery commands to the coroutines that run them.
// media_commands() builds the entries, and an entry pairs a name with a handler and with
// descriptors for the handler's state and arguments. The small wrappers own their arguments by
// value, so these stay in the coroutine frame while the inner call is suspended. Three handlers
// whose signatures already fit, such as story_seen, are registered without a wrapper.
Task<CommandResult> story_post_cmd(CoreState& c, RelayState& r, ProxyState& p, std::vector<uint8_t> bytes,
                                   std::string mime, std::string caption, uint32_t secs) {
  co_return co_await story_post(c, {r, p}, std::move(bytes), std::move(mime), std::move(caption), secs);
}
Task<CommandResult> story_list_cmd(CoreState& c) { co_return co_await story_list(c); }
Task<CommandResult> story_media_cmd(CoreState& c, RelayState& r, ProxyState& p, std::string poster, std::string id) {
  co_return co_await story_media(c, {r, p}, std::move(poster), std::move(id));
}
// Nothing is awaited here; co_return alone makes this a coroutine, which lets it be registered
// with async_command.
Task<CommandResult> save_to_gallery_cmd(std::vector<uint8_t> bytes, std::string name) {
  // Runs on the runtime, off every lock: a picture is a few megabytes at most.
  co_return save_to_gallery(user_pictures_folder(), bytes, name);
}

}  // namespace

// Descriptors stand in the order of the handler's parameters, states before arguments, so both
// lists must change together.
std::vector<CommandEntry> media_commands() {
  const State<CoreState> core{"state"};
  const State<RelayState> relay{"relay"};
  const State<ProxyState> proxy{"proxy"};
  return {
      async_command("story_post", &story_post_cmd, core, relay, proxy, Arg<std::vector<uint8_t>>{"bytes"},
                    Arg<std::string>{"mime"}, Arg<std::string>{"caption"}, Arg<uint32_t>{"secs"}),
      async_command("story_list", &story_list_cmd, core),
      async_command("story_media", &story_media_cmd, core, relay, proxy, Arg<std::string>{"poster"},
                    Arg<std::string>{"id"}),
      async_command("story_seen", &story_seen, core, Arg<std::string>{"poster"}, Arg<std::string>{"id"}),
      async_command("story_viewers", &story_viewers, core, Arg<std::string>{"id"}),
      async_command("storage_usage", &storage_usage, core),
      async_command("clear_cache", &clear_cache, core),
      async_command("save_to_gallery", &save_to_gallery_cmd, Arg<std::vector<uint8_t>>{"bytes"},
                    Arg<std::string>{"name"}),
  };
}

}  // namespace mavo::desktop
