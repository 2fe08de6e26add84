// Story objects at the stand-in: only the poster's signature puts one, once, and only
// for an account the relay knows; a head that falls short is refused before its body is
// read; a body streams to its file; it reads back as stored, survives a restart, and is
// gone a day after its upload.
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <csignal>
#include <fstream>

#include "base/encoding.h"
#include "mavo/wire/services_auth.h"
#include "mavo/wire/stories.h"
#include "relay_fixture.h"

namespace mavo::relay::test {
namespace {

// A request written by hand: its head at once, its body when and as the test sends it.
class RawRequest {
 public:
  RawRequest(uint16_t port, const std::string& target, std::optional<uint64_t> length, const Headers& headers)
      : socket_(ioc_) {
    socket_.connect({asio::ip::make_address("127.0.0.1"), port});
    // A relay that never answers fails the test instead of hanging it.
    timeval limit{10, 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string head = "PUT " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (length) head += "Content-Length: " + std::to_string(*length) + "\r\n";
    else head += "Transfer-Encoding: chunked\r\n";
    for (const auto& [k, v] : headers) head += k + ": " + v + "\r\n";
    send(head + "\r\n");
  }
  void send(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes.data(), bytes.size())); }
  HttpResult answer() {
    http::response<http::string_body> res;
    boost::system::error_code ec;
    http::read(socket_, buffer_, res, ec);
    return {ec ? 0u : res.result_int(), res.body()};
  }
  // Whether the relay ends the connection (rather than wait for more).
  bool closed() {
    char byte;
    boost::system::error_code ec;
    socket_.read_some(asio::buffer(&byte, 1), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }

 private:
  asio::io_context ioc_;
  asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
};

class StoryRoutes : public RelayTest {
 protected:
  Account poster = Account::make();
  const std::string id = std::string(32, 'a');

  void SetUp() override {
    RelayTest::SetUp();
    make_known(poster);
  }
  // The relay knows an account once its devices keep key packages there.
  void make_known(const Account& who) {
    ASSERT_EQ(post("/v1/keypackages/" + who.id, "key package").status, 200u);
  }

  Headers signed_for(const Account& who, std::string_view story, const std::string& body, int64_t ts) {
    return signed_over(who, story, wire::story_body_hash(base::as_bytes(body)), ts);
  }
  Headers signed_over(const Account& who, std::string_view story, const std::string& hash, int64_t ts) {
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
  Account stranger = Account::make();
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
      {"unknown poster", stranger.id, id, body, signed_for(stranger, id, body, now()), 403},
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

// A story file planted as the relay keeps it: the upload time, then `size` bytes of a
// sparse body that costs no disk.
void plant_story(const std::filesystem::path& file, int64_t at, uint64_t size) {
  std::filesystem::create_directories(file.parent_path());
  std::string head;
  for (int i = 7; i >= 0; --i) head.push_back(static_cast<char>(static_cast<uint64_t>(at) >> (8 * i)));
  std::ofstream(file, std::ios::binary) << head;
  std::filesystem::resize_file(file, 8 + size);
}

TEST_F(StoryRoutes, AHeadThatFallsShortIsRefusedBeforeItsBodyIsSent) {
  const std::string body = "sealed bytes";
  const auto used = signed_for(poster, id, body, now());
  ASSERT_EQ(put(poster.id, id, body, used).status, 200u);
  const std::string other = std::string(32, 'c');
  const std::string hash = wire::story_body_hash(base::as_bytes(body));
  Account stranger = Account::make();
  constexpr uint64_t k60MiB = uint64_t{60} << 20;
  struct Case {
    const char* name;
    std::string who, story;
    std::optional<uint64_t> length;
    Headers headers;
    unsigned status;
  };
  const std::vector<Case> cases = {
      {"unsigned", poster.id, other, k60MiB, {}, 401},
      {"stale signature", poster.id, other, k60MiB, signed_over(poster, other, hash, now() - 3'600'000), 401},
      {"signature from the future", poster.id, other, k60MiB, signed_over(poster, other, hash, now() + 3'600'000), 401},
      {"signature not Base64", poster.id, other, k60MiB,
       {{std::string(wire::kHeaderServiceTs), std::to_string(now())}, {std::string(wire::kHeaderServiceSig), "!!"}}, 401},
      {"signature used before", poster.id, other, k60MiB, used, 401},
      {"key the relay does not know", stranger.id, other, k60MiB, signed_over(stranger, other, hash, now()), 403},
      {"larger than a story may be", poster.id, other, wire::kMaxStoryObjectBytes + 1,
       signed_over(poster, other, hash, now() + 1), 413},
      {"no length", poster.id, other, std::nullopt, signed_over(poster, other, hash, now() + 2), 411},
      {"story already stored", poster.id, id, k60MiB, signed_over(poster, id, hash, now() + 3), 409},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawRequest req(http_port(), target(c.who, c.story), c.length, c.headers);
    EXPECT_EQ(req.answer().status, c.status);
    EXPECT_TRUE(req.closed());
  }
  EXPECT_EQ(get(target(poster.id, other)).status, 404u);
  EXPECT_EQ(uploads_in(dir.path / "stories" / poster.hex), std::vector<std::string>{});
}

TEST_F(StoryRoutes, ABodyStreamsToItsFileAndReadsBackIdentically) {
  std::string body(3 << 20, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 2654435761u) >> 13);
  const auto folder = dir.path / "stories" / poster.hex;
  auto headers = signed_for(poster, id, body, now());
  headers.emplace_back("Expect", "100-continue");
  RawRequest req(http_port(), target(poster.id, id), body.size(), headers);
  EXPECT_EQ(req.answer().status, 100u);
  const size_t half = body.size() / 2;
  req.send(std::string_view(body).substr(0, half));
  // The first half is on disk while the second is still to come: the body is written as
  // it arrives, not gathered in memory first.
  std::vector<std::string> files;
  uintmax_t on_disk = 0;
  for (int i = 0; i < 1000 && on_disk < half; ++i) {
    files = uploads_in(folder);
    std::error_code ec;
    on_disk = files.size() == 1 ? std::filesystem::file_size(folder / files[0], ec) : 0;
    if (on_disk < half) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GE(on_disk, half);
  {
    SCOPED_TRACE("the same signature, while its upload is under way");
    RawRequest again(http_port(), target(poster.id, id), body.size(), signed_for(poster, id, body, now()));
    EXPECT_EQ(again.answer().status, 401u);
  }
  req.send(std::string_view(body).substr(half));
  EXPECT_EQ(req.answer().status, 200u);
  EXPECT_EQ(uploads_in(folder), std::vector<std::string>{});
  const auto back = get(target(poster.id, id));
  EXPECT_EQ(back.status, 200u);
  EXPECT_TRUE(back.body == body) << back.body.size() << " bytes back";

  // A body its signature does not cover is refused once it is in, and leaves nothing.
  const std::string other = std::string(32, 'c');
  std::string changed = body;
  changed[12345] ^= 1;
  EXPECT_EQ(put(poster.id, other, changed, signed_for(poster, other, body, now())).status, 401u);
  EXPECT_EQ(uploads_in(folder), std::vector<std::string>{});
  EXPECT_EQ(get(target(poster.id, other)).status, 404u);
}

TEST_F(StoryRoutes, APostersStoriesTogetherAreBounded) {
  const auto folder = dir.path / "stories" / poster.hex;
  // Kept stories, and uploads under way by their declared length, count.
  plant_story(folder / std::string(32, 'e'), now(), (uint64_t{256} << 20) - (uint64_t{64} << 20) - 2);
  const std::string a = std::string(32, '1'), b = std::string(32, '2'), c = std::string(32, '3');
  std::optional<RawRequest> big;
  big.emplace(http_port(), target(poster.id, a), wire::kMaxStoryObjectBytes,
              signed_over(poster, a, std::string(64, '0'), now()));
  const std::string two = "ab";
  {
    SCOPED_TRACE("one byte too many");
    RawRequest req(http_port(), target(poster.id, b), 3, signed_for(poster, b, "abc", now()));
    EXPECT_EQ(req.answer().status, 429u);
    EXPECT_TRUE(req.closed());
  }
  // An upload that ends unfinished gives its room back.
  big->send("partial");
  big.reset();
  for (int i = 0; i < 1000; ++i) {
    if (put(poster.id, b, "abc", signed_for(poster, b, "abc", now() + i)).status != 429u) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(get(target(poster.id, b)).body, "abc");
  // Another poster has room of its own; a day on, the planted story is gone and so is its share.
  Account other = Account::make();
  make_known(other);
  EXPECT_EQ(put(other.id, c, two, signed_for(other, c, two, now())).status, 200u);
  plant_story(folder / std::string(32, 'f'), now(), (uint64_t{64} << 20) - 2);
  EXPECT_EQ(put(poster.id, c, two, signed_for(poster, c, two, now())).status, 429u);
  clock.advance(wire::kStoryLifetimeMs);
  EXPECT_EQ(put(poster.id, c, two, signed_for(poster, c, two, now())).status, 200u);
}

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
