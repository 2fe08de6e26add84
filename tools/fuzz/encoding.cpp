// Hex and strict Base64: whatever decodes encodes back to the same text (hex up to the
// case of its digits), and any bytes survive a round trip.
#include <algorithm>
#include <cctype>

#include "base/encoding.h"
#include "fuzz_check.h"

using mavo::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto text = mavo::fuzz::text(data, size);
  const auto bytes = mavo::fuzz::input(data, size);

  if (auto decoded = base::hex_decode(text)) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
    check(base::hex_encode(*decoded) == lower, "hex decodes to what encodes back");
  }
  if (auto decoded = base::base64_decode(text)) {
    check(base::base64_encode(*decoded) == text, "Base64 accepts canonical text only");
  }

  auto hex = base::hex_decode(base::hex_encode(bytes));
  check(hex && std::equal(hex->begin(), hex->end(), bytes.begin(), bytes.end()), "hex round trip");
  check(base::hex_encode_upper(bytes).size() == 2 * size, "upper-case hex length");
  auto b64 = base::base64_decode(base::base64_encode(bytes));
  check(b64 && std::equal(b64->begin(), b64->end(), bytes.begin(), bytes.end()), "Base64 round trip");
  return 0;
}
