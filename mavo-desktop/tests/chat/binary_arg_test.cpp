// Pictures, files and voice notes reach the commands as Base64 text (what the page sends)
// or as JSON arrays of byte values; a single bad element refuses the whole argument.
#include <gtest/gtest.h>

#include "mavo/desktop/dispatcher.h"

namespace mavo::desktop {
namespace {

using nlohmann::json;

// Runs each JSON text through read_json_value and compares either the bytes or the exact error
// text, so rewording a message breaks this test.
TEST(BinaryArgument, ByteArrays) {
  struct Case {
    const char* json_text;
    std::vector<uint8_t> bytes;  // when ok
    const char* error;           // nullptr: accepted
  };
  // Array elements must be integers from 0 to 255. Base64 needs its padding and the standard
  // alphabet: "AAE=" gives 0 and 1, while "AAE", "-_" and an inner blank are refused. An empty
  // array and an empty string both mean zero bytes, but null is an error.
  const Case cases[] = {
      {"[]", {}, nullptr},
      {"[0, 1, 127, 128, 255]", {0, 1, 127, 128, 255}, nullptr},
      {"[256]", {}, "invalid value: integer `256`, expected u8"},
      {"[1, 2, -1]", {}, "invalid value: integer `-1`, expected u8"},
      {"[1, 2.5]", {}, "invalid type: floating point `2.5`, expected u8"},
      {"[1, \"2\"]", {}, "invalid type: string \"2\", expected u8"},
      {"[1, null]", {}, "invalid type: null, expected u8"},
      {"[[1]]", {}, "invalid type: sequence, expected u8"},
      {"\"AAEC\"", {0, 1, 2}, nullptr},
      {"\"AAE=\"", {0, 1}, nullptr},
      {"\"/w==\"", {255}, nullptr},
      {"\"\"", {}, nullptr},
      {"\"AAE\"", {}, "invalid value: string, expected Base64 bytes"},
      {"\"AA-_\"", {}, "invalid value: string, expected Base64 bytes"},
      {"\"AA E\"", {}, "invalid value: string, expected Base64 bytes"},
      {"{\"0\": 1}", {}, "invalid type: map, expected a sequence"},
      {"null", {}, "invalid type: null, expected a sequence"},
  };
  for (const auto& c : cases) {
    const auto r = read_json_value<std::vector<uint8_t>>(json::parse(c.json_text));
    if (c.error == nullptr) {
      ASSERT_TRUE(r) << c.json_text << ": " << r.error();
      EXPECT_EQ(*r, c.bytes) << c.json_text;
    } else {
      ASSERT_FALSE(r) << c.json_text;
      EXPECT_EQ(r.error(), c.error) << c.json_text;
    }
  }
}

TEST(BinaryArgument, LargeArrayRoundTrips) {
  json arr = json::array();
  std::vector<uint8_t> want;
  // The values run through the full byte range about 390 times, so a value changed or lost
  // anywhere shows in the comparison.
  for (int i = 0; i < 100000; ++i) {
    arr.push_back(i % 256);
    want.push_back(static_cast<uint8_t>(i % 256));
  }
  const auto r = read_json_value<std::vector<uint8_t>>(arr);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, want);
  // One value out of range after 100000 good ones still refuses the whole array; no partial result
  // comes back.
  arr.push_back(300);
  EXPECT_FALSE(read_json_value<std::vector<uint8_t>>(arr));
}

}  // namespace
}  // namespace mavo::desktop
