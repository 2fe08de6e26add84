#pragma once
// Stories (sealed media on the relay, their keys inside the one-to-one chats), story
// videos, and the local data commands: storage figures, the vacuum, saving a picture
// into the Pictures folder.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "mavo/core/engine/core_state.h"
#include "mavo/core/transport/relay_state.h"
#include "mavo/desktop/command_result.h"
#include "mavo/desktop/dispatcher.h"

namespace mavo::desktop {

struct StoryNet {
  const core::RelayState& relay;
  const core::ProxyState& proxy;
};

inline constexpr size_t kMaxStoryPhotoBytes = 26'214'400;
inline constexpr size_t kMaxStoryVideoBytes = 62'914'560;

// The clock decides the posting time and, in the list, what has expired.
Task<CommandResult> story_post(core::CoreState& core, StoryNet net, std::vector<uint8_t> bytes, std::string mime,
                               std::string caption, uint32_t secs, const base::Clock& clock = base::system_clock());
Task<CommandResult> story_list(core::CoreState& core, const base::Clock& clock = base::system_clock());
Task<CommandResult> story_media(core::CoreState& core, StoryNet net, std::string poster, std::string id);
Task<CommandResult> story_seen(core::CoreState& core, std::string poster, std::string id);
Task<CommandResult> story_viewers(core::CoreState& core, std::string id);

Task<CommandResult> storage_usage(core::CoreState& core);
Task<CommandResult> clear_cache(core::CoreState& core);

// The Pictures folder from the XDG user-dirs file text (its XDG_PICTURES_DIR, "$HOME"
// expanded), else ~/Pictures; none without a home folder.
std::optional<std::filesystem::path> pictures_folder(std::optional<std::string_view> user_dirs,
                                                     const std::optional<std::filesystem::path>& home);
// The same for this user ($XDG_CONFIG_HOME/user-dirs.dirs, $HOME).
std::optional<std::filesystem::path> user_pictures_folder();
// The kept letters, digits, "-" and "_" of the name before its last dot; "image" when
// none are left or the rest is a reserved device name.
std::string gallery_base_name(std::string_view name);
// "jpg", "png", "gif" or "webp", from the bytes.
std::string gallery_extension(const std::vector<uint8_t>& bytes);
// Writes into `pictures`/Mavo under a name no file has yet; answers the path.
CommandResult save_to_gallery(const std::optional<std::filesystem::path>& pictures, const std::vector<uint8_t>& bytes,
                              std::string_view name);

}  // namespace mavo::desktop
