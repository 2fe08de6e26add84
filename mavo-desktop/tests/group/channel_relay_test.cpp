// What the channel commands ask of the relay and what the stand-in holds to: refusals
// reported as failures, ids as single path segments, bounds, and records kept across a
// restart.
#include "channel_fixture.h"

namespace mavo::desktop {
namespace {

using test::CannedResponse;
using test::FakeHttpServer;
using test::SeenRequest;

// 65,536 bytes; the test below sends one more and expects 413.
constexpr size_t kMaxTestBlob = 64 * 1024;  // the stand-in's largest comment record

// The channel is made against the working relay first, because every request after the switch is
// answered with 500.
TEST_F(ChannelTest, AnUploadTheRelayRefusesIsAFailureAndIdsTravelAsOneSegment) {
  auto& owner = account(60);
  const std::string ch = make_channel(owner, {});
  FakeHttpServer refusing([](const SeenRequest&) { return CannedResponse{500, "no"}; });
  relay.set(refusing.url());
  // Each of '/', '%' and '?' would change the path if sent bare. Escaped, the id becomes
  // a%2Fb%25c%3Fd and stays one segment.
  const std::string post = "a/b%c?d";
  // The commands word this error in Russian: "the server returned", then the status and its reason
  // phrase.
  const std::string refused = "сервер вернул 500 Internal Server Error";

  auto c = run(channel_comment(owner.core, net(), ch, post, "t", std::nullopt, std::nullopt, std::nullopt));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), refused);
  auto e = run(channel_comment_edit(owner.core, net(), ch, "x/y", post, "t"));
  EXPECT_EQ(e.error(), refused);
  auto l = run(channel_comment_like(owner.core, net(), ch, "x/y", true));
  EXPECT_EQ(l.error(), refused);
  auto u = run(channel_comment_like(owner.core, net(), ch, "x/y", false));
  EXPECT_EQ(u.error(), refused);
  auto v = run(channel_view(owner.core, net(), ch, {post, "second"}));
  EXPECT_EQ(v.error(), refused);
  // A counter reply that is no object of counts is unreadable, whatever its status.
  auto n = run(channel_counts(net(), "viewcounts", ch, {post}));
  EXPECT_EQ(n.error(), "error decoding response body");

  auto seen = refusing.seen();
  // One request each for the comment, the edit, the like, the unlike and the counts, and two for
  // the views, make seven. The indexes below follow the order of the calls.
  ASSERT_EQ(seen.size(), 7u);  // both views were tried
  // Only the start is compared, since the last segment is the comment's id, which the command
  // makes itself and a failure does not return.
  EXPECT_TRUE(seen[0].target.starts_with("/v1/comments/" + ch + "/a%2Fb%25c%3Fd/")) << seen[0].target;
  EXPECT_EQ(seen[2].target, "/v1/commentlikes/" + ch + "/x%2Fy");
  EXPECT_EQ(seen[3].method, "POST");
  EXPECT_EQ(seen[3].target, "/v1/commentunlike/" + ch + "/x%2Fy");
  EXPECT_EQ(seen[4].target, "/v1/views/" + ch + "/a%2Fb%25c%3Fd");
  EXPECT_EQ(seen[5].target, "/v1/views/" + ch + "/second");
  EXPECT_EQ(seen[2].body.size(), 64u);  // the token, nothing else
}

// One genuine log is fetched from the relay and then served, whole or altered, by a fake, so the
// cases differ only in what the reader is told.
TEST_F(ChannelTest, ReadersRefuseCountsAndLogsThatAreNotWhatTheyClaim) {
  auto& owner = account(61);
  const std::string ch = make_channel(owner, {});
  const std::string post = core::new_random_id();
  comment(owner, ch, post, "real");
  auto log = raw("POST", "/v1/commentlog/" + ch + "/" + post, R"({"limit":1000})");
  // The genuine record, then more junk than was asked for: only the newest 1000 are read.
  json flooded = json::parse(base::to_string(log.body));
  // With the real record in front there are 1001, so the newest 1000 are all junk and the real one
  // falls out. "AAAA" is valid base64 but no comment, so it is passed over without an error and
  // nothing is shown. The total still says 1, which the reader accepts.
  for (int i = 0; i < 1000; ++i) flooded["records"].push_back({{"id", "j"}, {"ts", 0}, {"blob", "AAAA"}});
  // No error means the read must succeed and show `shown` comments. Where an error is named,
  // `shown` is not looked at.
  struct Case {
    const char* what;
    std::string log, counts;
    std::optional<std::string> error;
    size_t shown = 1;
  } cases[] = {
      {"a log and counts", base::to_string(log.body), R"({"x":3})", std::nullopt},
      {"more records than asked for", flooded.dump(), "{}", std::nullopt, 0},
      {"a log without total", R"({"records":[]})", "{}", "error decoding response body"},
      {"a record without ts", R"({"records":[{"id":"a","blob":""}],"total":1})", "{}", "error decoding response body"},
      {"negative like counts", base::to_string(log.body), R"({"x":-1})", "error decoding response body"},
      {"fractional like counts", base::to_string(log.body), R"({"x":1.5})", "error decoding response body"},
  };
  for (const auto& c : cases) {
    // The fake lives for one round and refers to that round's case, so the relay state is pointed
    // at a new one each time. One command asks for both the log and the like counts, and the
    // target tells them apart.
    FakeHttpServer fake([&](const SeenRequest& r) {
      return CannedResponse{200, r.target.starts_with("/v1/commentlog/") ? c.log : c.counts};
    });
    relay.set(fake.url());
    auto r = run(channel_comments(owner.core, net(), ch, post, 0));
    if (c.error) {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error(), *c.error) << c.what;
    } else {
      ASSERT_TRUE(r) << c.what << ": " << r.error();
      ASSERT_EQ((*r)["comments"].size(), c.shown) << c.what;
      // With nothing shown there is no first element to read.
      if (c.shown) {
        EXPECT_EQ((*r)["comments"][0]["body"], "real") << c.what;
      }
    }
  }
}

TEST_F(ChannelTest, TheRelayBoundsWhatItTakesAndKeepsItAcrossARestart) {
  auto& owner = account(62);
  auto& bo = account(63);
  const std::string ch = make_channel(owner, {&bo});
  const std::string post = core::new_random_id();
  // This comment, the like and the view are stored before the bad requests, and are looked for
  // again after the restart.
  const std::string c1 = comment(bo, ch, post, "kept");
  ASSERT_TRUE(run(channel_comment_like(owner.core, net(), ch, c1, true)));
  ASSERT_TRUE(run(channel_view(bo.core, net(), ch, {post})));

  // The accepted form: 64 lower-case characters. "ABC" and 64 capital letters are both refused
  // below.
  const std::string token(64, 'a');
  const std::string base = "/v1/comments/" + ch + "/" + post + "/";
  // The rows run in order against one relay. r1 is stored by the third, which makes the fourth a
  // harmless repeat and the fifth a conflict. The record r1 and the view of "p" are counted again
  // at the end.
  struct Case {
    const char* what;
    std::string method, path, body;
    long status;
  } cases[] = {
      {"a record too large", "PUT", base + "big", std::string(kMaxTestBlob + 1, 'x'), 413},
      {"an empty record", "PUT", base + "empty", "", 400},
      {"a record", "PUT", base + "r1", "bytes", 200},
      {"the same record again", "PUT", base + "r1", "bytes", 200},
      {"other bytes under its id", "PUT", base + "r1", "other", 409},
      {"an id too long", "PUT", base + std::string(257, 'i'), "bytes", 400},
      {"a like token of the wrong form", "PUT", "/v1/commentlikes/" + ch + "/c", "ABC", 400},
      {"an upper-case token", "PUT", "/v1/views/" + ch + "/p", std::string(64, 'A'), 400},
      {"a good token", "PUT", "/v1/views/" + ch + "/p", token, 200},
      {"a log without a limit", "POST", "/v1/commentlog/" + ch + "/" + post, "{}", 400},
      {"counts of too many ids", "POST", "/v1/viewcounts/" + ch, json(std::vector<std::string>(1001, "p")).dump(), 400},
      {"counts of no list", "POST", "/v1/commentcounts/" + ch, R"({"p":1})", 400},
      {"a route of the wrong method", "GET", "/v1/commentlog/" + ch + "/" + post, "", 405},
  };
  for (const auto& c : cases) EXPECT_EQ(raw(c.method, c.path, c.body).status, c.status) << c.what;

  // A log asks for at most 1000, and gets the newest in the order they came.
  auto small = raw("POST", "/v1/commentlog/" + ch + "/" + post, R"({"limit":1})");
  auto doc = json::parse(base::to_string(small.body));
  // The total covers all that is stored, not just what the limit lets through: the comment and r1.
  // The refused rows and the repeat added nothing.
  EXPECT_EQ(doc["total"], 2);
  ASSERT_EQ(doc["records"].size(), 1u);
  EXPECT_EQ(doc["records"][0]["id"], "r1");

  // The old relay is ended before the new one starts on the same records. The address is read
  // again, as the new one need not have the old.
  relay_.reset();
  start_relay();
  relay.set(relay_->http_url());
  // r1 is stored too, but its bytes do not open as a comment, so readers see only the real one.
  EXPECT_EQ(bodies(owner, ch, post), std::vector<std::string>{"kept"});
  EXPECT_EQ(comments(owner, ch, post)["comments"][0]["likes"], 1);
  EXPECT_EQ(*run(channel_counts(net(), "viewcounts", ch, {post, "p"})), json({{post, 1}, {"p", 1}}));
  // The relay counts records without reading them, so r1 counts here although no reader shows it.
  EXPECT_EQ(*run(channel_counts(net(), "commentcounts", ch, {post})), json({{post, 2}}));
}

}  // namespace
}  // namespace mavo::desktop
