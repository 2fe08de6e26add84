// The picture re-encoder on any bytes: an error text with one of its two beginnings, or a
// plain JPEG within the size bound that decodes again to the same size.
#include "fuzz_check.h"
#include "mavo/core/media/image.h"

using mavo::fuzz::check;
namespace media = mavo::core::media;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto r = media::reencode_image(mavo::fuzz::input(data, size));
  if (!r) {
    check(r.error().starts_with(media::kOpenFailed) || r.error().starts_with(media::kEncodeFailed),
          "an error text with its beginning");
    return 0;
  }
  check(r->width >= 1 && r->width <= media::kMaxSide && r->height >= 1 && r->height <= media::kMaxSide,
        "a bounded size");
  const auto& j = r->jpeg;
  check(j.size() > 4 && j[0] == 0xFF && j[1] == 0xD8 && j[2] == 0xFF && j[3] == 0xE0, "a JFIF start");
  check(j[j.size() - 2] == 0xFF && j[j.size() - 1] == 0xD9, "an end of image");
  const auto again = media::reencode_image(j);
  check(again && again->width == r->width && again->height == r->height, "the output decodes to its size");
  return 0;
}
