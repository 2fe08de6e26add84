#pragma once
// Reads the text of one message from the page (or a headless request line) as JSON.
// nlohmann's parser grows every string by doubling, so a picture sent as Base64 text cost
// up to three times its text again while it was read; here a run of plain characters is
// copied once, at its size.
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace mavo::desktop {

// The value, or none when the text is not exactly one JSON value. Of members that repeat
// a name, the last one counts.
std::optional<nlohmann::json> parse_ipc_message(std::string_view text);

}  // namespace mavo::desktop
