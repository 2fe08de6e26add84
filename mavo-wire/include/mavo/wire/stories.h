#pragma once
// What the story upload shares between the client that signs it and the relay that
// checks it: the route, the label and the fields the account key signs, and the limits.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"

namespace mavo::wire {

// Fields: the poster's identity, the story id, the hex BLAKE3 hash of the sealed object.
inline constexpr std::string_view kStoryPutLabel = "mavo/story-put/v1";
// A sealed 60 MiB video and then some: the transcoded file may be larger than its input.
inline constexpr size_t kMaxStoryObjectBytes = 64u << 20;
// The relay keeps a story for a day after it was uploaded.
inline constexpr int64_t kStoryLifetimeMs = 86'400'000;

std::string story_body_hash(base::BytesView sealed);

}  // namespace mavo::wire
