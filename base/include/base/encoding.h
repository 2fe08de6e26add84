#pragma once
// Text encodings of bytes: lower-case hex and strict standard Base64.
#include <optional>

#include "base/bytes.h"

namespace base {

std::string hex_encode(BytesView data);
std::string hex_encode_upper(BytesView data);
// Accepts upper- and lower-case digits; an odd length or any other character fails.
std::optional<Bytes> hex_decode(std::string_view text);

std::string base64_encode(BytesView data);
// Standard alphabet with canonical padding only: no whitespace, no missing or extra '=',
// and no set bits left over in the final character.
std::optional<Bytes> base64_decode(std::string_view text);

enum class Base64Alphabet { Standard, UrlSafe };  // "+/" or "-_"
enum class Base64Padding { Required, Forbidden };
// The same strictness for either alphabet, with padding required (canonical) or absent.
std::optional<Bytes> base64_decode(std::string_view text, Base64Alphabet alphabet, Base64Padding padding);

}  // namespace base
