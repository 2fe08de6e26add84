// The MP4 box reader on any bytes: every box lies inside what it was given, one after
// another, with its header before it; the first box of a type is the one found; a size
// read from a movie is one a picture can have, its length within a story's.
#include <string>

#include "fuzz_check.h"
#include "mavo/core/media/video.h"

using mavo::fuzz::check;
namespace media = mavo::core::media;

namespace {

void check_level(std::span<const uint8_t> bytes, int depth) {
  const auto boxes = media::split_mp4_boxes(bytes);
  const uint8_t* at = bytes.data();
  const uint8_t* end = bytes.data() + bytes.size();
  for (const auto& b : boxes) {
    check(b.type.size() == 4, "a four-byte type");
    const uint8_t* start = b.body.data();
    check(start >= at + 8 && start <= end && b.body.size() <= static_cast<size_t>(end - start),
          "a body inside the bytes, after its header");
    const auto header = static_cast<size_t>(start - at);
    check(header == 8 || header == 16, "a header of 8 or 16 bytes right before the body");
    check(std::string(reinterpret_cast<const char*>(at + 4), 4) == b.type, "the type read from its header");
    at = start + b.body.size();
  }
  for (const auto& b : boxes) {
    const auto found = media::find_mp4_box(bytes, b.type);
    check(found.has_value(), "a listed type is found");
    for (const auto& first : boxes) {
      if (first.type != b.type) continue;
      check(found->data() == first.body.data() && found->size() == first.body.size(), "the first of its type");
      break;
    }
  }
  // Movies nest a few levels deep; the reader is checked on each.
  if (depth < 3) {
    for (const auto& b : boxes) check_level(b.body, depth + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto bytes = mavo::fuzz::input(data, size);
  check_level(bytes, 0);
  const auto probe = media::probe_mp4(bytes);
  if (!probe) return 0;
  check(media::find_mp4_box(bytes, "moov").has_value(), "a movie box behind every probe");
  check(probe->width >= 1 && probe->width <= 0xFFFF && probe->height >= 1 && probe->height <= 0xFFFF,
        "a picture size of 16 bits each, not zero");
  check(probe->secs <= media::kMaxStorySecs, "a length within a story's");
  const auto again = media::probe_mp4(bytes);
  check(again && again->width == probe->width && again->height == probe->height && again->secs == probe->secs,
        "the same answer twice");
  return 0;
}
