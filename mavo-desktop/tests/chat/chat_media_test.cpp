// Pictures, files and voice notes: sizes and error texts of pictures of every format as
// the other side receives them, the size limit, and the saved chat's notes.
#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "chat_fixture.h"
#include "mavo/core/media/image.h"
#include "mavo/tools/test_pictures.h"

namespace mavo::desktop::test {
namespace {

namespace pic = tools::pictures;
using Bytes = std::vector<uint8_t>;

// One row of the table describes either a picture that is sent or one that is refused; an empty
// error text selects the first. The picture is held as a function because a refused row builds its
// bytes twice, once for each attempt.
struct PictureCase {
  const char* name;
  std::function<Bytes()> make;
  uint32_t w, h;       // of the JPEG sent, when it is sent
  std::string error;   // else: the error text begins with this
};

// The longer side is brought down to 1280 and the other follows in proportion: 4000x3000 becomes
// 1280x960, and 2600x100 becomes 1280x49 (100 * 1280 / 2600 is 49.2). Smaller pictures keep their
// size and are never enlarged. The first nine rows are sent, the rest are refused.
std::vector<PictureCase> picture_cases() {
  const std::string open(core::media::kOpenFailed);
  return {
      {"png_small", [] { return pic::png(64, 48); }, 64, 48, ""},
      {"png_large", [] { return pic::png(4000, 3000); }, 1280, 960, ""},
      {"jpeg_small", [] { return pic::jpeg(800, 600); }, 800, 600, ""},
      {"jpeg_large_progressive", [] { return pic::jpeg(1500, 3000, pic::kRose, {.progressive = true}); }, 640, 1280, ""},
      {"gif_animated", [] { return pic::gif(300, 200, 3); }, 300, 200, ""},
      {"gif_large", [] { return pic::gif(2600, 100, 1); }, 1280, 49, ""},
      {"webp_lossy", [] { return pic::webp(320, 240, false); }, 320, 240, ""},
      {"webp_lossless_large", [] { return pic::webp(2000, 1000, true); }, 1280, 640, ""},
      {"webp_animated", [] { return pic::animated_webp(40, 30); }, 40, 30, ""},
      {"empty", [] { return Bytes{}; }, 0, 0, open},
      {"not_a_picture", [] { return pic::text("just some words"); }, 0, 0, open},
      {"png_truncated", [] { return pic::truncated(pic::png(300, 300)); }, 0, 0, open},
      {"png_damaged", [] { return pic::damaged(pic::png(300, 300)); }, 0, 0, open},
      {"jpeg_truncated", [] { return pic::truncated(pic::jpeg(300, 300)); }, 0, 0, open},
      {"gif_truncated", [] { return pic::truncated(pic::gif(200, 200, 2)); }, 0, 0, open},
      {"webp_truncated", [] { return pic::truncated(pic::webp(300, 300, false)); }, 0, 0, open},
      {"webp_damaged", [] { return pic::damaged(pic::webp(300, 300, true)); }, 0, 0, open},
      {"png_over_the_budget", [] { return pic::png_claiming(11586, 11586); }, 0, 0, open},
      {"jpeg_claims_60000_square", [] { return pic::jpeg_claiming(60000, 60000); }, 0, 0, open},
      {"webp_claims_16384_square", pic::webp_claiming_huge, 0, 0, open},
  };
}

// All rows go through one connected chat, so the stored messages add up and can be counted at the
// end.
TEST_F(ChatTest, PicturesAsTheOtherSideReceivesThem) {
  auto& alice = account(0);
  auto& bob = account(1);
  const std::string chat = connect(alice, bob);
  core::CoreState nobody;
  for (const auto& c : picture_cases()) {
    SCOPED_TRACE(c.name);
    if (!c.error.empty()) {
      // Refused before the account is even looked at, and nothing goes out.
      auto r = run(chat_send_image(nobody, chat, c.make(), "", std::nullopt, false));
      ASSERT_FALSE(r);
      // With no account loaded, an account check that ran first would answer with another text, so
      // this prefix also proves the order of the checks.
      EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
      // The fixed opening must be followed by something more, the reason given by the decoder.
      EXPECT_GT(r.error().size(), c.error.size()) << "no codec message";
      // The same bytes are refused with a working account too; without this attempt the row count
      // at the end would say nothing about failed sends.
      auto mine = run(chat_send_image(alice.core, chat, c.make(), "", std::nullopt, false));
      EXPECT_FALSE(mine);
      continue;
    }
    auto r = run(chat_send_image(alice.core, chat, c.make(), std::string("caption ") + c.name, "album-1", true));
    ASSERT_TRUE(r) << r.error();
    // Events of the previous row are still in the sink, and the count of exactly one below would
    // fail on them.
    bob.sink.clear();
    ASSERT_TRUE(bob.pass());
    auto events = bob.sink.named("chat:event");
    ASSERT_EQ(events.size(), 1u);
    const json& e = events[0].payload["event"];
    EXPECT_EQ(e["kind"], "image");
    EXPECT_EQ(e["id"], *r);
    EXPECT_EQ(e["mime"], "image/jpeg");
    EXPECT_EQ(e["w"], c.w);
    EXPECT_EQ(e["h"], c.h);
    EXPECT_EQ(e["caption"], std::string("caption ") + c.name);
    EXPECT_EQ(e["album"], "album-1");
    EXPECT_EQ(e["view_once"], true);
    auto jpeg = base::base64_decode(e["data"].get<std::string>());
    ASSERT_TRUE(jpeg);
    // The size is measured again from the received bytes, so an event that merely announces the
    // right numbers does not pass.
    const auto back = pic::read_back(*jpeg);
    EXPECT_EQ(back.w, c.w);
    EXPECT_EQ(back.h, c.h);
  }
  // Nothing that failed left a row behind.
  EXPECT_EQ(bob.messages(chat).size(), 9u);
  // Nine is the number of table rows with an empty error text; adding or removing such a row
  // changes both counts.
  EXPECT_EQ(alice.messages(chat).size(), 9u);
}

TEST_F(ChatTest, FilesAndVoiceNotes) {
  auto& alice = account(0);
  auto& bob = account(1);
  const std::string chat = connect(alice, bob);
  // No MIME type is given here, and the stored record must then say application/octet-stream. The
  // voice note below also leaves it out and gets audio/webm.
  auto f = run(chat_send_file(alice.core, chat, "notes.txt", "", {'h', 'i'}));
  ASSERT_TRUE(f) << f.error();
  // A file of no bytes is a valid file: it is stored with size 0 and empty data, not refused.
  auto empty = run(chat_send_file(alice.core, chat, "empty.bin", "text/plain", {}));
  ASSERT_TRUE(empty) << empty.error();
  auto v = run(chat_send_voice(alice.core, chat, "", 1500, {0, 128, 255}, {1, 2, 3}));
  ASSERT_TRUE(v) << v.error();
  ASSERT_TRUE(bob.pass());
  auto rows = bob.messages(chat);
  ASSERT_EQ(rows.size(), 3u);
  // Whole rows are compared, so the checks below on Bob's copy hold for Alice's as well.
  EXPECT_EQ(rows, alice.messages(chat));
  auto file = [&](size_t i) { return json::parse(*rows[i].file); };
  EXPECT_EQ(file(0), (json{{"data", "aGk="}, {"durMs", 0}, {"mime", "application/octet-stream"}, {"name", "notes.txt"},
                           {"size", 2}, {"waveform", json::array()}}));
  EXPECT_EQ(file(1)["data"], "");
  EXPECT_EQ(file(1)["size"], 0);
  EXPECT_EQ(file(1)["mime"], "text/plain");
  // The data is base64 of the raw bytes: 1, 2, 3 gives AQID, as the two letters of the first file
  // gave aGk=. The waveform stays a list of plain numbers.
  EXPECT_EQ(file(2), (json{{"data", "AQID"}, {"durMs", 1500}, {"mime", "audio/webm"}, {"name", ""}, {"size", 3},
                           {"waveform", {0, 128, 255}}}));
}

TEST_F(ChatTest, SizeLimitAndSavedNotes) {
  auto& alice = account(0);
  core::CoreState nobody;
  // One byte above the limit is the smallest size that must be refused. The bytes are all zero and
  // no picture, so the image command has to check the size before it tries to decode.
  Bytes over(kMediaLimit + 1, 0);
  EXPECT_EQ(error_of(run(chat_send_file(nobody, "saved", "big", "", over))), kFileTooLarge);
  EXPECT_EQ(error_of(run(chat_send_voice(nobody, "saved", "", 0, {}, over))), kVoiceTooLarge);
  EXPECT_EQ(error_of(run(chat_send_image(nobody, "saved", over, "", std::nullopt, false))), kImageTooLarge);
  // Now the buffer is exactly at the limit, which is still accepted.
  over.pop_back();
  auto at_limit = run(chat_send_file(alice.core, "saved", "big", "", std::move(over)));
  ASSERT_TRUE(at_limit) << at_limit.error();

  // Notes in the saved chat: nothing is sent, view-once is never kept.
  auto img = run(chat_send_image(alice.core, "saved", pic::png(10, 10), "me", std::nullopt, true));
  ASSERT_TRUE(img) << img.error();
  auto voice = run(chat_send_voice(alice.core, "saved", "audio/ogg", 900, {7}, {9}));
  ASSERT_TRUE(voice) << voice.error();
  auto rows = alice.messages("saved");
  // Only the three accepted sends are here, in the order they were made.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].msg_id, *at_limit);
  EXPECT_EQ(json::parse(*rows[0].file)["size"], kMediaLimit);
  EXPECT_EQ(rows[1].msg_id, *img);
  EXPECT_EQ(rows[1].sender, alice.id);
  EXPECT_FALSE(rows[1].view_once);
  EXPECT_EQ(rows[1].album, "");
  ASSERT_TRUE(rows[1].attachment);
  // The picture went in as PNG; /9j/ is base64 for FF D8 FF, the first bytes of a JPEG, so the
  // saved chat also keeps the converted picture.
  EXPECT_TRUE(rows[1].attachment->starts_with("data:image/jpeg;base64,/9j/"));
  EXPECT_EQ(json::parse(*rows[2].file)["waveform"], (json{7}));
}

}  // namespace
}  // namespace mavo::desktop::test
