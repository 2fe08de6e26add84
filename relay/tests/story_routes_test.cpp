// Story objects at the stand-in: only the poster's signature puts one, once; it reads back
// as stored, survives a restart, and is gone a day after its upload.
#include <sys/resource.h>

#include <csignal>
#include <fstream>

#include "base/encoding.h"
#include "mavo/wire/services_auth.h"
#include "mavo/wire/stories.h"
#include "relay_fixture.h"

namespace mavo::relay::test {
namespace {

class StoryRoutes : public RelayTest {
 protected:
  Account poster = Account::make();
  const std::string id = std::string(32, 'a');

  Headers signed_for(const Account& who, std::string_view story, const std::string& body, int64_t ts) {
    const std::string hash = wire::story_body_hash(base::as_bytes(body));
    auto msg = wire::signed_message(wire::kStoryPutLabel, {who.id, story, hash}, static_cast<uint64_t>(ts));
    return {{std::string(wire::kHeaderServiceTs), std::to_string(ts)},
            {std::string(wire::kHeaderServiceSig), base::base64_encode(crypto::sign_ed25519(who.key, msg))}};
  }
  HttpResult put(std::string_view who_id, std::string_view story, const std::string& body, const Headers& h) {
    return http_call(http_port(), http::verb::put, "/v1/stories/" + std::string(who_id) + "/" + std::string(story),
                     body, h);
  }
  std::string target(std::string_view who_id, std::string_view story) {
    return "/v1/stories/" + std::string(who_id) + "/" + std::string(story);
  }
};

TEST_F(StoryRoutes, OnlyThePostersSignaturePutsAStoryOnce) {
  const std::string body = "sealed bytes";
  const auto good = signed_for(poster, id, body, now());
  Account other = Account::make();
  struct Case {
    const char* name;
    std::string who, story, body;
    Headers headers;
    unsigned status;
  };
  const std::vector<Case> cases = {
      {"unsigned", poster.id, id, body, {}, 401},
      {"signed by another account", poster.id, id, body, signed_for(other, id, body, now()), 401},
      {"signature over other bytes", poster.id, id, "other bytes", good, 401},
      {"stale signature", poster.id, id, body, signed_for(poster, id, body, now() - 3'600'000), 401},
      {"id that is no story id", poster.id, "..", body, signed_for(poster, "..", body, now()), 400},
      {"poster that is no key", "nobody", id, body, good, 400},
      {"empty body", poster.id, id, "", signed_for(poster, id, "", now()), 413},
      {"stored", poster.id, id, body, good, 200},
      {"replayed", poster.id, id, body, good, 401},
      {"again, freshly signed", poster.id, id, body, signed_for(poster, id, body, now() + 1), 409},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(put(c.who, c.story, c.body, c.headers).status, c.status);
  }
  // Read back under either spelling of the poster.
  EXPECT_EQ(get(target(poster.id, id)).body, body);
  EXPECT_EQ(get(target(poster.hex, id)).body, body);
  EXPECT_EQ(get(target(poster.id, std::string(32, 'b'))).status, 404u);
  EXPECT_EQ(get(target("%2e%2e", id)).status, 404u);
}

TEST_F(StoryRoutes, KeptAcrossARestartAndGoneAfterADay) {
  const std::string body(2 << 20, 'x');  // more than a mailbox blob may be
  ASSERT_EQ(put(poster.id, id, body, signed_for(poster, id, body, now())).status, 200u);
  restart();
  EXPECT_EQ(get(target(poster.id, id)).body, body);
  clock.advance(wire::kStoryLifetimeMs - 1);
  EXPECT_EQ(get(target(poster.id, id)).status, 200u);
  clock.advance(1);
  EXPECT_EQ(get(target(poster.id, id)).status, 404u);
  EXPECT_EQ(get(target(poster.id, id)).status, 404u);
}

TEST_F(StoryRoutes, APosterKeepsABoundedNumber) {
  for (int i = 0; i < 64; ++i) {
    std::string sid = base::hex_encode(base::random_bytes(16));
    ASSERT_EQ(put(poster.id, sid, "b", signed_for(poster, sid, "b", now())).status, 200u) << i;
  }
  std::string sid = base::hex_encode(base::random_bytes(16));
  EXPECT_EQ(put(poster.id, sid, "b", signed_for(poster, sid, "b", now())).status, 429u);
  // Expired ones make room again.
  clock.advance(wire::kStoryLifetimeMs);
  EXPECT_EQ(put(poster.id, sid, "b", signed_for(poster, sid, "b", now())).status, 200u);
}

// The files an upload is written to before it is linked in, left in a poster's folder.
std::vector<std::string> uploads_in(const std::filesystem::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
    if (e.path().filename().string().starts_with(".up-")) out.push_back(e.path().filename().string());
  }
  return out;
}

// Files of this process may grow to `bytes` while it lives, as on a nearly full disk; a
// write past it fails instead of ending the process.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &old_);
    rlimit now = old_;
    now.rlim_cur = bytes;
    EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &now), 0);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  void (*old_handler_)(int) = nullptr;
};

TEST_F(StoryRoutes, AnUploadThatFailsOrWasCutShortLeavesNoFileBehind) {
  const auto folder = dir.path / "stories" / poster.hex;
  const std::string body = "sealed bytes";
  ASSERT_EQ(put(poster.id, id, body, signed_for(poster, id, body, now())).status, 200u);
  ASSERT_EQ(uploads_in(folder), std::vector<std::string>{});

  // Uploads the relay refuses after it began to write.
  const std::string big(2 << 20, 'x');
  const std::string other = std::string(32, 'c');
  {
    SCOPED_TRACE("an id already stored");
    EXPECT_EQ(put(poster.id, id, "other bytes", signed_for(poster, id, "other bytes", now() + 1)).status, 409u);
    EXPECT_EQ(uploads_in(folder), std::vector<std::string>{});
  }
  {
    SCOPED_TRACE("a disk that fills up during the write");
    FileSizeLimit full(1 << 20);
    EXPECT_EQ(put(poster.id, other, big, signed_for(poster, other, big, now() + 2)).status, 507u);
    EXPECT_EQ(uploads_in(folder), std::vector<std::string>{});
  }
  EXPECT_EQ(get(target(poster.id, other)).status, 404u);

  // What a crash during a write leaves: the relay is stopped, files are planted, and the
  // next start removes them, a planted link without what it points to.
  server.reset();
  const auto outside = dir.path / "not-an-upload";
  std::ofstream(outside) << "kept";
  std::ofstream(folder / ".up-0123456789abcdef") << "half a story";
  std::ofstream(folder / ".up-") << "";
  std::filesystem::create_symlink(outside, folder / ".up-link");
  std::filesystem::create_directories(dir.path / "stories" / std::string(64, 'b'));
  std::ofstream(dir.path / "stories" / std::string(64, 'b') / ".up-ffff") << "another poster's";
  start();
  EXPECT_EQ(uploads_in(folder), std::vector<std::string>{});
  EXPECT_EQ(uploads_in(dir.path / "stories" / std::string(64, 'b')), std::vector<std::string>{});
  EXPECT_TRUE(std::filesystem::exists(outside));
  EXPECT_EQ(get(target(poster.id, id)).body, body);
  // The poster's stories still count and new ones are still taken.
  EXPECT_EQ(put(poster.id, other, big, signed_for(poster, other, big, now() + 3)).status, 200u);
  EXPECT_EQ(get(target(poster.id, other)).body, big);
}

}  // namespace
}  // namespace mavo::relay::test
