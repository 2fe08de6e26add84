#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "mavo/core/event/chat_event.h"
#include "mavo/core/event/json_reader.h"

namespace mavo::core {
namespace {

using E = ChatEvent;

std::string write(const ChatEvent& e) {
  std::string out;
  serialize_chat_event(e, out);
  return out;
}

std::expected<ChatEvent, CoreError> read(std::string_view text) {
  return deserialize_bare_chat_event(base::as_bytes(text));
}

std::expected<Stamped, CoreError> read_stamped(std::string_view text) {
  return deserialize_stamped(base::as_bytes(text));
}

// Every kind, with values away from the defaults where a field has one.
std::vector<ChatEvent> one_of_each_kind() {
  FrankOpening frank{std::string(64, 'a')};
  return {
      E::Text{"m1", "hi \"there\"\n\x01", {"u1", "u2"}, true, frank},
      E::Image{"m2", "QUJD", "image/png", 640, 4294967295u, "cap", "alb", true, frank},
      E::Forward{"m3", "fw", "someone", frank},
      E::Reply{"m4", "re", "m1", "hi", "u1", frank},
      E::Edit{"m1", "edited"},
      E::Delete{"m1"},
      E::Pin{"m1"},
      E::Unpin{},
      E::React{"m1", "\xF0\x9F\x91\x8D", true},
      E::SetTimer{18446744073709551615ull},
      E::SetGroupName{"name"},
      E::SetGroupAvatar{"data:image/png;base64,AA=="},
      E::SetGroupDescr{"descr"},
      E::SetGroupUsername{"grp"},
      E::SetPerms{R"({"send":"yes","slow":5})"},
      E::SetBan{"u9", true},
      E::Leave{"u9"},
      E::SetRole{"u9", "admin"},
      E::SetOwner{"u9"},
      E::File{"m5", "a.ogg", "audio/ogg", 123456789012ull, "ZGF0YQ==", 4200, {0, 7, 255}, frank},
      E::Poll{"m6", "q?", {"a", "b", "c"}, true},
      E::PollVote{"m6", 4294967295u},
      E::Story{"s1", "k", "video/mp4", 1080, 1920, 15, "story", -5},
      E::StoryView{"s1"},
      E::Read{"m6"},
      E::Buttons{"m7", "pick", {{{"a", "1"}, {"b", "2"}}, {}, {{"c", "3"}}}, frank},
      E::Callback{"c1", "m7", "1"},
      E::EditButtons{"m7", {{{"x", "y"}}}},
      E::CallInvite{"call", "video", "room", "key"},
      E::CallAccept{"call"},
      E::CallDecline{"call", "busy"},
      E::CallEnd{"call"},
      E::NewLogin{"dev", "laptop", INT64_MIN},
      E::MailboxAnnounce{"mbox"},
  };
}

TEST(ChatEvent, EveryKindRoundTripsBareAndStamped) {
  auto events = one_of_each_kind();
  ASSERT_EQ(events.size(), ChatEvent::kKinds);
  for (size_t i = 0; i < events.size(); ++i) {
    const auto& e = events[i];
    ASSERT_EQ(e.kind.index(), i);
    std::string text = write(e);
    EXPECT_TRUE(text.starts_with("{\"kind\":\"" + std::string(e.tag()) + "\"")) << text;
    auto back = read(text);
    ASSERT_TRUE(back) << text << ": " << back.error().detail();
    EXPECT_EQ(*back, e) << text;

    auto stamped = read_stamped(base::to_string(serialize_stamped(e, -42)));
    ASSERT_TRUE(stamped) << stamped.error().detail();
    EXPECT_EQ(stamped->ts, -42);
    EXPECT_EQ(stamped->event, e);
  }
}

TEST(ChatEvent, TagsFollowTheVariantNames) {
  const char* tags[] = {"text", "image", "forward", "reply", "edit", "delete", "pin", "unpin",
                        "react", "set_timer", "set_group_name", "set_group_avatar",
                        "set_group_descr", "set_group_username", "set_perms", "set_ban", "leave",
                        "set_role", "set_owner", "file", "poll", "poll_vote", "story",
                        "story_view", "read", "buttons", "callback", "edit_buttons",
                        "call_invite", "call_accept", "call_decline", "call_end", "new_login",
                        "mailbox_announce"};
  auto events = one_of_each_kind();
  for (size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i].tag(), tags[i]);
}

TEST(ChatEvent, ExactBytesOfDefaultedEvents) {
  struct Case {
    ChatEvent event;
    std::string json;
  };
  const Case cases[] = {
      {E::Text{"a", "b"}, R"({"kind":"text","id":"a","text":"b","mentions":[],"silent":false})"},
      {E::Text{"a", "b", {}, false, FrankOpening{"k"}},
       R"({"kind":"text","id":"a","text":"b","mentions":[],"silent":false,"frank":{"key":"k"}})"},
      {E::Unpin{}, R"({"kind":"unpin"})"},
      {E::Forward{"a", "b"}, R"({"kind":"forward","id":"a","text":"b","from":null})"},
      {E::Image{"i", "d", "m", 1, 2},
       R"({"kind":"image","id":"i","data":"d","mime":"m","w":1,"h":2,"caption":"","album":"","view_once":false})"},
      {E::File{"f", "n", "m", 3, "d"},
       R"({"kind":"file","id":"f","name":"n","mime":"m","size":3,"data":"d","dur_ms":0,"waveform":[]})"},
      {E::NewLogin{"d", "", -7}, R"({"kind":"new_login","device_id":"d","device_name":"","ts":-7})"},
      {E::Buttons{"b", "t", {{{"x", "y"}}, {}}},
       R"({"kind":"buttons","id":"b","text":"t","rows":[[{"text":"x","data":"y"}],[]]})"},
      {E::Text{"\x7f\xC3\xA9", "\"\\\b\t\n\f\r\x1f/"},
       "{\"kind\":\"text\",\"id\":\"\x7f\xC3\xA9\",\"text\":\"\\\"\\\\\\b\\t\\n\\f\\r\\u001f/\","
       "\"mentions\":[],\"silent\":false}"},
  };
  for (const auto& c : cases) EXPECT_EQ(write(c.event), c.json);

  EXPECT_EQ(base::to_string(serialize_stamped(E::Unpin{}, 1700000000000)),
            R"({"ts":1700000000000,"event":{"kind":"unpin"}})");
}

TEST(ChatEvent, AcceptedReadings) {
  struct Case {
    std::string json;
    ChatEvent expected;
  };
  const Case cases[] = {
      // "kind" anywhere; unknown members ignored; defaults filled in.
      {R"({"text":"b","zzz":{"deep":[1,2,{"x":null}]},"id":"a","kind":"text"})", E::Text{"a", "b"}},
      {R"({"kind":"unpin","target":5,"kind2":[]})", E::Unpin{}},
      {R"(["unpin"])", E::Unpin{}},
      {R"({"kind":"text","id":"a","text":"b","frank":null})", E::Text{"a", "b"}},
      {R"({"kind":"text","id":"a","text":"b","frank":{"key":"k","other":1}})",
       E::Text{"a", "b", {}, false, FrankOpening{"k"}}},
      {R"({"kind":"text","id":"a","text":"b","frank":["k"]})",
       E::Text{"a", "b", {}, false, FrankOpening{"k"}}},
      {R"({"kind":"forward","id":"a","text":"b"})", E::Forward{"a", "b"}},
      {R"({"kind":"forward","id":"a","text":"b","from":null})", E::Forward{"a", "b"}},
      {R"(["text","a","b"])", E::Text{"a", "b"}},
      {R"({"kind":"set_timer","secs":18446744073709551615})", E::SetTimer{UINT64_MAX}},
      {R"({"kind":"file","id":"f","name":"n","mime":"m","size":0,"data":"d"})",
       E::File{"f", "n", "m", 0, "d"}},
      {R"({"kind":"buttons","id":"b","text":"t","rows":[[["x","y"],{"data":"d","text":"t","z":0}],[]]})",
       E::Buttons{"b", "t", {{{"x", "y"}, {"t", "d"}}, {}}}},
      {R"({"kind":"edit_buttons","target":"m","rows":[]})", E::EditButtons{"m", {}}},
      {R"({"ki\u006ed":"te\u0078t","id":"\ud83d\ude00","text":"\/"})",
       E::Text{"\xF0\x9F\x98\x80", "/"}},
      {" \t\r\n{\"kind\":\"read\",\"id\":\"x\"} \n", E::Read{"x"}},
      {R"({"kind":"new_login","device_id":"d","ts":9223372036854775807})",
       E::NewLogin{"d", "", INT64_MAX}},
  };
  for (const auto& c : cases) {
    auto e = read(c.json);
    ASSERT_TRUE(e) << c.json << ": " << e.error().detail();
    EXPECT_EQ(*e, c.expected) << c.json;
  }
  // Written again, an absent opening stays out and an absent "from" is null.
  EXPECT_EQ(write(*read(R"({"kind":"text","id":"a","text":"b","frank":null})")),
            R"({"kind":"text","id":"a","text":"b","mentions":[],"silent":false})");
}

std::string all_tags() {
  return "one of `text`, `image`, `forward`, `reply`, `edit`, `delete`, `pin`, `unpin`, "
         "`react`, `set_timer`, `set_group_name`, `set_group_avatar`, `set_group_descr`, "
         "`set_group_username`, `set_perms`, `set_ban`, `leave`, `set_role`, `set_owner`, "
         "`file`, `poll`, `poll_vote`, `story`, `story_view`, `read`, `buttons`, `callback`, "
         "`edit_buttons`, `call_invite`, `call_accept`, `call_decline`, `call_end`, "
         "`new_login`, `mailbox_announce`";
}

TEST(ChatEvent, RejectedReadingsGiveTheirTexts) {
  struct Case {
    std::string json;
    std::string error;
  };
  const Case cases[] = {
      {R"({"id":"a"})", "missing field `kind`"},
      {"[]", "missing field `kind`"},
      {R"({"kind":"text","kind":"text"})", "duplicate field `kind`"},
      {R"({"kind":"Text"})", "unknown variant `Text`, expected " + all_tags()},
      {R"({"kind":" text"})", "unknown variant ` text`, expected " + all_tags()},
      {R"({"kind":5})", "invalid type: integer `5`, expected variant identifier"},
      {R"("text")", "invalid type: string \"text\", expected internally tagged enum ChatEvent"},
      {"null", "invalid type: null, expected internally tagged enum ChatEvent"},
      {R"({"kind":"text","text":"b"})", "missing field `id`"},
      {R"({"kind":"text"})", "missing field `id`"},
      {R"({"kind":"text","id":"a","id":"b","text":"c"})", "duplicate field `id`"},
      {R"({"kind":"text","id":"a","text":"b","mentions":null})",
       "invalid type: null, expected a sequence"},
      {R"({"kind":"text","id":"a","text":"b","silent":0})",
       "invalid type: integer `0`, expected a boolean"},
      {R"({"kind":"text","id":"a","text":"b","frank":{}})", "missing field `key`"},
      {R"({"kind":"text","id":"a","text":"b","frank":[]})",
       "invalid length 0, expected struct FrankOpening with 1 element"},
      {R"({"kind":"text","id":"a","text":"b","frank":"k"})",
       "invalid type: string \"k\", expected struct FrankOpening"},
      {R"({"kind":"forward","id":"a","text":"b","from":1})",
       "invalid type: integer `1`, expected a string"},
      {R"({"kind":"image","id":"i","data":"d","mime":"m","w":4294967296,"h":1})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"kind":"image","id":"i","data":"d","mime":"m","w":-1,"h":1})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"kind":"image","id":"i","data":"d","mime":"m","w":640.0,"h":1})",
       "invalid type: floating point `640.0`, expected u32"},
      {R"({"kind":"image","id":"i","data":"d","mime":"m","w":6.4e2,"h":1})",
       "invalid type: floating point `640.0`, expected u32"},
      {R"({"kind":"set_timer","secs":-0})", "invalid type: floating point `-0.0`, expected u64"},
      {R"({"kind":"set_timer","secs":18446744073709551616})",
       "invalid type: floating point `18446744073709551616.0`, expected u64"},
      {R"({"kind":"story","id":"s","key":"k","mime":"m","w":1,"h":1,"secs":4294967296,"caption":"","posted_at":0})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"kind":"file","id":"f","name":"n","mime":"m","size":0,"data":"d","waveform":[1,256]})",
       "invalid value: integer `256`, expected u8"},
      {R"({"kind":"file","id":"f","name":"n","mime":"m","size":0,"data":"d","waveform":"ab"})",
       "invalid type: string \"ab\", expected a sequence"},
      {R"({"kind":"new_login","device_id":"d","ts":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"kind":"buttons","id":"b","text":"t","rows":[["x"]]})",
       "invalid type: string \"x\", expected struct Button"},
      {R"({"kind":"buttons","id":"b","text":"t","rows":[[["x"]]]})",
       "invalid length 1, expected struct Button with 2 elements"},
      {R"({"kind":"buttons","id":"b","text":"t","rows":[[["x","y","z"]]]})",
       "invalid length 3, expected 2 elements in sequence"},
      {R"({"kind":"buttons","id":"b","text":"t","rows":[[{"text":"x"}]]})", "missing field `data`"},
      {R"({"kind":"buttons","id":"b","text":"t","rows":[[{"text":"x","text":"y","data":""}]]})",
       "duplicate field `text`"},
      {R"({"kind":"read","id":"a","id":5})", "duplicate field `id`"},
      {R"({"kind":"read","id":5,"id":"a"})", "invalid type: integer `5`, expected a string"},
      // Array forms.
      {R"(["unpin",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"(["text","a"])", "invalid length 1, expected struct variant ChatEvent::Text with 5 elements"},
      {R"(["text","a","b",[],false,null,1])", "invalid length 6, expected 5 elements in sequence"},
      {R"(["new_login","d","n"])",
       "invalid length 2, expected struct variant ChatEvent::NewLogin with 3 elements"},
      {R"(["read"])", "invalid length 0, expected struct variant ChatEvent::Read with 1 element"},
      {R"(["read","a","b"])", "invalid length 2, expected 1 element in sequence"},
      {R"([1])", "invalid type: integer `1`, expected variant identifier"},
      // The JSON reader's own errors.
      {"", "EOF while parsing a value"},
      {R"({"kind":"read","id":"x"} x)", "trailing characters"},
      {R"({"kind":"read","id":"x",})", "trailing comma"},
      {R"({"kind":"read","id":"x")", "EOF while parsing an object"},
      {"{\"kind\":\"read\",\"id\":\"\xC3\x28\"}", "invalid unicode code point"},
      {"{\"kind\":\"read\",\"id\":\"\xED\xA0\x80\"}", "invalid unicode code point"},
      {"{\"kind\":\"read\",\"id\":\"a\nb\"}",
       "control character (\\u0000-\\u001F) found while parsing a string"},
      {R"({"kind":"read","id":"\x"})", "invalid escape"},
      {R"({"kind":"read","id":"\ud800"})", "unexpected end of hex escape"},
      {R"({"kind":"read","id":01})", "expected `,` or `}`"},
      {R"({"kind":"read","id":1e999})", "number out of range"},
      {R"({"kind":"read","id":8332E9223372036854775807})", "number out of range"},
      {R"({kind:"read"})", "key must be a string"},
  };
  for (const auto& c : cases) {
    auto e = read(c.json);
    ASSERT_FALSE(e) << c.json;
    EXPECT_EQ(e.error().kind(), CoreError::Decode);
    EXPECT_EQ(e.error().detail(), c.error) << c.json;
  }
}

TEST(JsonReader, NumbersPastTheDoubleRange) {
  struct Case {
    const char* text;
    bool overflow;  // else: reads as a zero of the number's sign
  };
  const Case cases[] = {
      {"1e999", true},
      {"8332E9223372036854775807", true},
      {"8332e+9223372036854775807", true},
      {"0.0001e9223372036854775807", true},
      {"1e99999999999999999999999", true},
      {"-1e9223372036854775807", true},
      {"1e-999", false},
      {"0.01e-9223372036854775807", false},
      {"-0.01e-9223372036854775807", false},
      {"8332e-9223372036854775808", false},
      {"0.000e-99999999999999999999999", false},
  };
  for (const auto& c : cases) {
    JsonReader reader(c.text);
    JsonValue v;
    auto r = reader.read_value(v);
    if (c.overflow) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), "number out of range") << c.text;
      continue;
    }
    ASSERT_TRUE(r) << c.text << ": " << r.error();
    EXPECT_EQ(v.type, JsonValue::Type::Float) << c.text;
    EXPECT_EQ(v.real, 0.0) << c.text;
    EXPECT_EQ(std::signbit(v.real), c.text[0] == '-') << c.text;
  }
  // Inside an event, where an unknown member's value is read and dropped.
  EXPECT_EQ(read(R"({"kind":"read","id":"x","n":0.01e-9223372036854775807})").value(), ChatEvent(E::Read{"x"}));
}

TEST(ChatEvent, NestingIsBoundedAt128) {
  auto nested = [](int depth) {
    return std::string(static_cast<size_t>(depth), '[') + std::string(static_cast<size_t>(depth), ']');
  };
  // The event object is one level; its member value supplies the rest.
  auto event_with = [&](int depth) {
    return R"({"kind":"read","id":"x","deep":)" + nested(depth) + "}";
  };
  EXPECT_TRUE(read(event_with(126)));
  auto e = read(event_with(127));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().detail(), "recursion limit exceeded");

  // Inside a Stamped the envelope counts as one more level.
  auto stamped_with = [&](int depth) { return R"({"ts":1,"event":)" + event_with(depth) + "}"; };
  EXPECT_TRUE(read_stamped(stamped_with(125)));
  EXPECT_EQ(read_stamped(stamped_with(126)).error().detail(), "recursion limit exceeded");

  // Far deeper input fails the same way without exhausting the stack.
  std::string huge(1'000'000, '[');
  EXPECT_EQ(read(huge).error().detail(), "recursion limit exceeded");
  EXPECT_EQ(read_stamped("{\"ts\":0,\"x\":" + std::string(1'000'000, '[')).error().detail(),
            "recursion limit exceeded");
}

TEST(Stamped, Readings) {
  auto ok = read_stamped(R"( {"x":{"a":[1]},"event":{"kind":"unpin"},"ts":-5} )");
  ASSERT_TRUE(ok) << ok.error().detail();
  EXPECT_EQ(ok->ts, -5);
  EXPECT_EQ(ok->event, ChatEvent(E::Unpin{}));
  auto arr = read_stamped(R"([7,["read","m"]])");
  ASSERT_TRUE(arr) << arr.error().detail();
  EXPECT_EQ(*arr, (Stamped{7, E::Read{"m"}}));

  struct Case {
    std::string json;
    std::string error;
  };
  const Case cases[] = {
      {"{}", "missing field `ts`"},
      {R"({"event":{"kind":"unpin"}})", "missing field `ts`"},
      {R"({"ts":1})", "missing field `event`"},
      {R"({"ts":1,"ts":2,"event":{"kind":"unpin"}})", "duplicate field `ts`"},
      {R"({"ts":1,"event":{"kind":"unpin"},"event":{"kind":"unpin"}})", "duplicate field `event`"},
      {R"({"ts":9223372036854775808,"event":{"kind":"unpin"}})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"ts":1.5,"event":{"kind":"unpin"}})", "invalid type: floating point `1.5`, expected i64"},
      {R"({"ts":1,"event":{"kind":"unpin"}} {})", "trailing characters"},
      {R"({"ts":1,"event":"unpin"})",
       "invalid type: string \"unpin\", expected internally tagged enum ChatEvent"},
      // The event's own failure wins over anything later in the text.
      {R"({"ts":1,"event":{"kind":"nope"},"ts":)", "unknown variant `nope`, expected " + all_tags()},
      {"[]", "invalid length 0, expected struct Stamped with 2 elements"},
      {"[1]", "invalid length 1, expected struct Stamped with 2 elements"},
      {R"([1,{"kind":"unpin"},3])", "trailing characters"},
      {R"([1,{"kind":"unpin"},])", "trailing comma"},
      {"true", "invalid type: boolean `true`, expected struct Stamped"},
  };
  for (const auto& c : cases) {
    auto s = read_stamped(c.json);
    ASSERT_FALSE(s) << c.json;
    EXPECT_EQ(s.error().detail(), c.error) << c.json;
  }
}

TEST(ChatEvent, ReaderStopsAfterOneValue) {
  JsonReader reader(R"({"kind":"read","id":"a"} ["read","b"])");
  auto first = deserialize_chat_event(reader);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, ChatEvent(E::Read{"a"}));
  auto second = deserialize_chat_event(reader);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, ChatEvent(E::Read{"b"}));
  EXPECT_TRUE(reader.finish());
}

}  // namespace
}  // namespace mavo::core

namespace mavo::core {
namespace {

// Truncations and byte changes of valid texts never crash the readers (the sanitizers watch)
// and never yield a half-read event: a text reads either as an event or as an error.
TEST(ChatEvent, DamagedInputsFailCleanly) {
  std::vector<std::string> samples;
  for (const auto& e : one_of_each_kind()) samples.push_back(base::to_string(serialize_stamped(e, 9)));
  uint32_t seed = 12345;
  auto next = [&] { return seed = seed * 1103515245u + 12345u; };
  const char noise[] = "{}[],:\"\\-0.9eE+nulltrfas \x80\xC3\xFF";
  size_t failures = 0;
  for (const auto& s : samples) {
    for (size_t cut = 0; cut < s.size(); ++cut) failures += !read_stamped(s.substr(0, cut));
    for (int round = 0; round < 200; ++round) {
      std::string m = s;
      m[next() % m.size()] = noise[next() % (sizeof noise - 1)];
      auto stamped = read_stamped(m);
      auto bare = read(m);
      if (stamped) {
        EXPECT_FALSE(serialize_stamped(stamped->event, stamped->ts).empty());
      }
      failures += !stamped + !bare;
    }
  }
  EXPECT_GT(failures, 0u);
}

}  // namespace
}  // namespace mavo::core
