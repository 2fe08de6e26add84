// The reader of the page's messages: the same values nlohmann's parser gives for every
// valid message, nothing for anything else, and long text read without growing it.
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "mavo/desktop/dispatcher.h"
#include "mavo/desktop/ipc_message.h"

namespace mavo::desktop {
namespace {

using nlohmann::json;

// Holds `parse_ipc_message` to nlohmann's parser: equal values for valid text, nullopt for
// malformed text, and the last value for a repeated key. The final test continues into
// `read_json_value`, following a Base64 string from message text to bytes.
TEST(IpcMessage, SameValuesAsTheJsonParser) {
  const char* texts[] = {
      R"({"cmd":"chat_send","id":7,"args":{"chatId":"a__b","text":"h\u00e9\n\"x\"","mentions":[],"silent":false}})",
      R"({"a":[1,-2,3.5,1e3,18446744073709551615,-9223372036854775808,true,null,{"b":[[]]}]})",
      R"( [ "\ud83d\ude00", "\u0000", "tab\there" ] )",
      R"("plain")",
      R"(0)",
      "{\"\xD0\x98\":\"\xD0\xBC\"}",
  };
  for (const char* t : texts) {
    const auto got = parse_ipc_message(t);
    ASSERT_TRUE(got) << t;
    EXPECT_EQ(*got, json::parse(t)) << t;
    // `==` treats 1 and 1.0 as equal, so only the dumped text separates an integer from a float.
    EXPECT_EQ(got->dump(), json::parse(t).dump()) << t;  // the same kinds of numbers too
  }
}

TEST(IpcMessage, TheLastOfRepeatedMembersCounts) {
  EXPECT_EQ(parse_ipc_message(R"({"a":1,"b":2,"a":3})"), json({{"a", 3}, {"b", 2}}));
}

TEST(IpcMessage, AnythingButOneValueIsRefused) {
  // None of the brackets is closed, so this is no complete value at any depth.
  const std::string deep(200, '[');
  for (const std::string& t : {std::string(""), std::string("{"), std::string(R"({"a":1,})"), std::string("[1] [2]"),
                               std::string(R"({"a" 1})"), std::string("'x'"), std::string("\"\xFF\""),
                               std::string("\"a\nb\""), std::string("nul"), std::string("01"), deep}) {
    EXPECT_EQ(parse_ipc_message(t), std::nullopt) << t;
  }
}

TEST(IpcMessage, ABase64ArgumentReachesTheCommandAsBytes) {
  std::string b64;
  std::vector<uint8_t> want;
  // The cast wraps at 256, so i = 37 gives 259 - 256 = 3. The 3000 bytes encode to 4000 characters
  // without padding.
  for (int i = 0; i < 3000; ++i) want.push_back(static_cast<uint8_t>(i * 7));
  b64 = base::base64_encode(want);
  const auto msg = parse_ipc_message(R"({"args":{"bytes":")" + b64 + R"("}})");
  ASSERT_TRUE(msg);
  const auto bytes = read_json_value<std::vector<uint8_t>>(msg->at("args").at("bytes"));
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(*bytes, want);
}

}  // namespace
}  // namespace mavo::desktop
