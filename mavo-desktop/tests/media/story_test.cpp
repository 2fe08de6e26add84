// Stories between two accounts through the relay stand-in: posting, viewing, seen marks
// and viewers, expiry a day later, and what a lying relay or peer cannot do.
#include <filesystem>
#include <fstream>

#include "../chat/chat_fixture.h"
#include "base/encoding.h"
#include "mavo/core/media/child_run.h"
#include "mavo/core/media/image.h"
#include "mavo/desktop/commands/media/media.h"
#include "mavo/wire/stories.h"
#include "mavo/tools/test_pictures.h"
#include "mavo/wire/stories.h"

namespace mavo::desktop::test {
namespace {

namespace pic = tools::pictures;

// The relay, the accounts and dir_ come from ChatTest. The tests run pass() on the receiving
// account before they look for a story, a seen mark or an event there.
class StoryTest : public ChatTest {
 protected:
  StoryNet net(ChatAccount& a) { return {relay_, a.proxy}; }
  // A failed listing is recorded and turned into an empty array, so the caller's size check fails
  // instead of the dereference. The clock parameter lets a test move past the expiry without
  // waiting for it.
  json list(ChatAccount& a, const base::Clock& clock = base::system_clock()) {
    auto r = run(story_list(a.core, clock));
    EXPECT_TRUE(r) << r.error();
    return r ? *r : json::array();
  }
  // The file the relay keeps the story in.
  fs::path relay_object(const ChatAccount& poster, const std::string& id) {
    // The story id is the file name, so the search goes through the subfolders without knowing how
    // the relay arranges them.
    for (const auto& e : fs::recursive_directory_iterator(dir_ / "relay" / "stories")) {
      if (e.path().filename() == id) return e.path();
    }
    // ADD_FAILURE does not stop the test: the caller goes on with an empty path.
    ADD_FAILURE() << "no relay object for " << id << " of " << poster.id;
    return {};
  }
};

// Text after the head that is not Base64 gives empty bytes, which the callers' size assertions
// then catch before they index into the result.
base::Bytes decode_data_url(const std::string& url, std::string_view mime) {
  const std::string head = "data:" + std::string(mime) + ";base64,";
  EXPECT_TRUE(url.starts_with(head)) << url.substr(0, 40);
  return base::base64_decode(url.substr(head.size())).value_or(base::Bytes{});
}

TEST_F(StoryTest, PostViewSeenViewersAndExpiry) {
  auto& alice = account(0);
  auto& bob = account(1);
  connect(alice, bob);
  // The arguments differ from what must come out: a PNG goes in and a JPEG is listed, and 30
  // seconds are asked for where 5 are listed.
  auto posted = run(story_post(alice.core, net(alice), pic::png(300, 200), "image/png", "sunset", 30));
  ASSERT_TRUE(posted) << posted.error();
  const std::string id = posted->get<std::string>();
  ASSERT_TRUE(bob.pass());

  json seen_by_bob = list(bob);
  ASSERT_EQ(seen_by_bob.size(), 1u);
  const json& s = seen_by_bob[0];
  EXPECT_EQ(s["poster"], alice.id);
  EXPECT_EQ(s["id"], id);
  EXPECT_EQ(s["mime"], "image/jpeg");
  EXPECT_EQ(s["w"], 300);
  EXPECT_EQ(s["h"], 200);
  EXPECT_EQ(s["secs"], 5);  // a photo's, whatever was asked
  EXPECT_EQ(s["caption"], "sunset");
  EXPECT_EQ(s["seen"], false);
  EXPECT_EQ(s["mine"], false);
  // The listing must not give out the media key. The viewer asks for the picture by poster and id
  // instead.
  EXPECT_FALSE(s.contains("key"));
  json own = list(alice);
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(own[0]["mine"], true);

  auto media = run(story_media(bob.core, net(bob), alice.id, id));
  ASSERT_TRUE(media) << media.error();
  base::Bytes jpeg = decode_data_url(media->get<std::string>(), "image/jpeg");
  ASSERT_GT(jpeg.size(), 3u);
  // FF D8 is the marker that starts a JPEG stream. The size assertion above makes these two reads
  // valid.
  EXPECT_EQ(jpeg[0], 0xFF);
  EXPECT_EQ(jpeg[1], 0xD8);

  ASSERT_TRUE(run(story_seen(bob.core, alice.id, id)));
  EXPECT_EQ(list(bob)[0]["seen"], true);
  // Bob's seen mark has to reach Alice's store before story_viewers can name him, so her pass
  // comes first.
  ASSERT_TRUE(alice.pass());
  auto viewers = run(story_viewers(alice.core, id));
  ASSERT_TRUE(viewers) << viewers.error();
  ASSERT_EQ(viewers->size(), 1u);
  EXPECT_EQ((*viewers)[0]["mavoId"], bob.id);
  EXPECT_GT((*viewers)[0]["at"].get<int64_t>(), 0);
  // Alice seeing her own story tells nobody.
  ASSERT_TRUE(run(story_seen(alice.core, alice.id, id)));
  // Earlier events are dropped first, so a chat:event found after the pass could come only from
  // Alice's own view.
  bob.sink.clear();
  ASSERT_TRUE(bob.pass());
  EXPECT_TRUE(bob.sink.named("chat:event").empty());

  // A day later the story is gone from both lists, with its views.
  const int64_t posted_at = own[0]["postedAt"].get<int64_t>();
  // The two clocks sit on either side of the limit: one millisecond before the full lifetime the
  // story is listed, and at exactly the full lifetime it is not.
  base::ManualClock almost(posted_at + wire::kStoryLifetimeMs - 1);
  EXPECT_EQ(list(bob, almost).size(), 1u);
  base::ManualClock day_later(posted_at + wire::kStoryLifetimeMs);
  EXPECT_TRUE(list(bob, day_later).empty());
  EXPECT_TRUE(list(alice, day_later).empty());
  // These two calls are not given the shifted clock, and by real time the story is still young.
  // Their answers therefore show that listing at day_later removed the rows and did not just leave
  // them out of the result.
  EXPECT_TRUE(run(story_viewers(alice.core, id))->empty());
  EXPECT_EQ(error_of(run(story_media(bob.core, net(bob), alice.id, id))), "история не найдена");
}

TEST_F(StoryTest, ATamperedObjectIsRefusedAndAMissingOneExpires) {
  auto& alice = account(0);
  auto& bob = account(1);
  connect(alice, bob);
  auto posted = run(story_post(alice.core, net(alice), pic::jpeg(64, 64), "image/jpeg", "", 0));
  ASSERT_TRUE(posted) << posted.error();
  const std::string id = posted->get<std::string>();
  ASSERT_TRUE(bob.pass());
  // The relay changes one byte of what it keeps.
  const fs::path object = relay_object(alice, id);
  {
    // Opening for both reading and writing keeps the rest of the object; opening for output alone
    // would truncate it.
    std::fstream f(object, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(40);
    char c = 0;
    f.read(&c, 1);
    // The read moved the position to 41, and a file stream needs a seek between reading and
    // writing. Without it the change would not land on byte 40.
    f.seekp(40);
    // Flipping a bit is sure to change the byte, whatever it held. A fixed value might equal the
    // one already there.
    c = static_cast<char>(c ^ 1);
    f.write(&c, 1);
  }
  // One flipped bit fails the whole object, so the viewer gets an error and not a damaged picture.
  EXPECT_EQ(error_of(run(story_media(bob.core, net(bob), alice.id, id))), "symmetric box failed: decryption failed");
  // Gone from the relay: the local row goes, once.
  fs::remove(object);
  // The first call still has the row and learns that the object is gone, which drops the row. The
  // second call finds no row, hence the other message.
  EXPECT_EQ(error_of(run(story_media(bob.core, net(bob), alice.id, id))), "История истекла");
  EXPECT_EQ(error_of(run(story_media(bob.core, net(bob), alice.id, id))), "история не найдена");
  EXPECT_TRUE(list(bob).empty());
}

TEST_F(StoryTest, AnUploadTheRelayRefusesLeavesNoStory) {
  auto& alice = account(0);
  auto& bob = account(1);
  connect(alice, bob);
  // Without the account key the upload goes unsigned, and the relay refuses it.
  alice.c().account_key.reset();
  auto r = run(story_post(alice.core, net(alice), pic::png(20, 20), "image/png", "", 0));
  EXPECT_EQ(error_of(r), "сервер вернул 401 Unauthorized");
  EXPECT_TRUE(list(alice).empty());
  bob.sink.clear();
  // Bob must get no event either: a story announced before its upload succeeded would point him at
  // an object the relay does not hold.
  ASSERT_TRUE(bob.pass());
  EXPECT_TRUE(bob.sink.named("chat:event").empty());
  EXPECT_TRUE(list(bob).empty());
}

TEST_F(StoryTest, KindsAndSizesAreCheckedFirst) {
  core::CoreState nobody;
  core::RelayState relay;
  core::ProxyState proxy;
  struct Case {
    const char* name;
    std::string mime;
    size_t size;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"capital I", "Image/png", 10, "Только фото или видео"},
      {"sound", "audio/mpeg", 10, "Только фото или видео"},
      {"photo over 25 MiB", "image/png", kMaxStoryPhotoBytes + 1, "Изображение слишком большое (макс. 25 МБ)"},
      {"video over 60 MiB", "video/mp4", kMaxStoryVideoBytes + 1, "Видео слишком большое (макс. 60 МБ)"},
      {"heic passes the kind test", "image/heic", 10, std::string(core::media::kOpenFailed)},
  };
  // The core state holds no account, so these errors show that kind and size are judged before an
  // account is needed. The large cases are one byte over their limits. The HEIC case passes the
  // kind test and then fails to open, because its ten bytes of 7 are no picture. Errors are
  // compared by prefix, which leaves room for detail after it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run(story_post(nobody, {relay, proxy}, std::vector<uint8_t>(c.size, 7), c.mime, "", 0));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
  }
}

TEST_F(StoryTest, WhatAPeerSendsIsCheckedAgain) {
  auto& alice = account(0);
  auto& bob = account(1);
  const std::string chat = connect(alice, bob);
  const std::string key(64, 'a');
  const int64_t now = core::unix_time_ms();
  struct Case {
    const char* name;
    core::ChatEvent::Story story;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"html for a data address", {std::string(32, '1'), key, "text/html", 1, 1, 5, "", now}, false},
      {"id that walks paths", {"../../v1/queue", key, "image/jpeg", 1, 1, 5, "", now}, false},
      {"short key", {std::string(32, '2'), "abcd", "image/jpeg", 1, 1, 5, "", now}, false},
      {"too long", {std::string(32, '3'), key, "video/mp4", 1, 1, 600, "", now}, false},
      {"dated a year ahead", {std::string(32, '4'), key, "video/mp4", 1, 1, 9, "", now + 31'536'000'000}, true},
  };
  for (const auto& c : cases) {
    // The events go straight to send_event, past the checks in story_post, as a peer with its own
    // program could do. The coroutine uses the lambda's captures, so the lambda object must
    // outlive it; it does, because the temporary lasts until run() has returned.
    bool sent = run([&]() -> Task<bool> {
      auto g = co_await alice.core.lock();
      core::ChatEvent e{c.story};
      auto r = co_await g.client()->send_event(*g.client()->find_open(chat), std::move(e));
      co_return r.has_value();
    }());
    // Each send must succeed. Otherwise a story missing from Bob's list would say nothing about
    // his own checks.
    EXPECT_TRUE(sent) << c.name;
  }
  ASSERT_TRUE(bob.pass());
  json stories = list(bob);
  ASSERT_EQ(stories.size(), 1u);
  EXPECT_EQ(stories[0]["id"], std::string(32, '4'));
  // Held to the time it was sent, so it expires like any other.
  EXPECT_LE(stories[0]["postedAt"].get<int64_t>(), core::unix_time_ms() + 120'000);
}

TEST_F(StoryTest, AVideoStory) {
  // run_child can fail to start the program or report a non-zero exit code; both count as not
  // installed and skip the test.
  auto ff = core::media::run_child("ffmpeg", {"-version"}, std::chrono::seconds(30));
  if (!ff || ff->exit_code != 0) GTEST_SKIP() << "ffmpeg is not installed";
  const fs::path clip = dir_ / "clip.mkv";
  // The source is two seconds of a 640x360 test pattern in a Matroska file. Since it is not MP4,
  // the video/mp4 expected below shows that the clip was converted.
  auto made = core::media::run_child(
      "ffmpeg", {"-nostdin", "-v", "error", "-f", "lavfi", "-t", "2", "-i", "testsrc=size=640x360:rate=10", clip.string()},
      std::chrono::seconds(60));
  ASSERT_TRUE(made && made->exit_code == 0);
  std::ifstream in(clip, std::ios::binary);
  std::vector<uint8_t> bytes(std::istreambuf_iterator<char>(in), {});
  auto& alice = account(0);
  auto& bob = account(1);
  connect(alice, bob);
  auto posted = run(story_post(alice.core, net(alice), bytes, "video/x-matroska", "clip", 40));
  ASSERT_TRUE(posted) << posted.error();
  ASSERT_TRUE(bob.pass());
  json s = list(bob);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0]["mime"], "video/mp4");
  EXPECT_EQ(s[0]["w"], 640);
  EXPECT_EQ(s[0]["h"], 360);
  // The length is measured from the clip: 2 seconds, not the 40 passed to story_post.
  EXPECT_EQ(s[0]["secs"], 2);
  auto media = run(story_media(bob.core, net(bob), alice.id, posted->get<std::string>()));
  ASSERT_TRUE(media) << media.error();
  base::Bytes mp4 = decode_data_url(media->get<std::string>(), "video/mp4");
  ASSERT_GT(mp4.size(), 8u);
  // An MP4 file opens with a box whose first four bytes are its size and whose next four are its
  // type, here "ftyp".
  EXPECT_EQ(std::string(mp4.begin() + 4, mp4.begin() + 8), "ftyp");
}

}  // namespace
}  // namespace mavo::desktop::test
