/*
 * Checks how channel lists are parsed, guarded against older revisions, ordered into candidates
 * and fetched from hosts. The parsing tests work on literal text; the guard and ordering tests
 * also use small files in the test's data folder, so their steps build on one another and must
 * stay in order. The fetch tests run local servers and sign lists with the test's own key, passing
 * further hosts through an environment variable.
 */
#include <gtest/gtest.h>

#include "connect_fixture.h"
#include "mavo/core/connect/channels.h"
#include "mavo/core/connect/connect_commands.h"
#include "mavo/core/connect/proxy_link.h"
#include "mavo/tools/relay_process.h"

using namespace mavo::core;
using mavo::test::CannedResponse;
using mavo::test::ConnectEnv;
using mavo::test::FakeHttpServer;
using mavo::test::RecordedLog;
using mavo::test::run;
namespace fs = std::filesystem;

TEST(Bundle, ReadsOnlyWellFormedLists) {
  struct Case {
    const char* text;
    bool ok;
    uint64_t rev;
    size_t channels;
  };
  // The numeric edges sit on both sides of the limits: 18446744073709551615 is the largest
  // uint64_t and is read, one more is refused; port 65536 is one past 16 bits; priority
  // 9223372036854775808 is one past int64_t. A repeated known key fails the whole list, as does
  // one bad channel among good ones, while unknown keys are skipped.
  const Case cases[] = {
      {R"({"rev":3,"channels":[{"id":"a","kind":"socks"}]})", true, 3, 1},
      {R"({})", true, 0, 0},
      {R"({"rev":18446744073709551615,"other":[1,2],"channels":[]})", true, UINT64_MAX, 0},
      {R"({"channels":[{"id":"a","kind":"x","label":null,"priority":-5,"socksPort":null,"singbox":null,"more":1}]})",
       true, 0, 1},
      {R"( {"rev":1}  )", true, 1, 0},
      {R"({"rev":1,"rev":2})", false, 0, 0},
      {R"({"rev":-1})", false, 0, 0},
      {R"({"rev":1.5})", false, 0, 0},
      {R"({"rev":1e2})", false, 0, 0},
      {R"({"rev":18446744073709551616})", false, 0, 0},
      {R"({"rev":"1"})", false, 0, 0},
      {R"({"rev":null})", false, 0, 0},
      {R"({"rev":1} x)", false, 0, 0},
      {R"({"rev":1}{})", false, 0, 0},
      {R"([])", false, 0, 0},
      {R"()", false, 0, 0},
      {R"({"channels":null})", false, 0, 0},
      {R"({"channels":{}})", false, 0, 0},
      {R"({"channels":[1]})", false, 0, 0},
      {R"({"channels":[{"id":"a"}]})", false, 0, 0},
      {R"({"channels":[{"kind":"socks"}]})", false, 0, 0},
      {R"({"channels":[{"id":1,"kind":"socks"}]})", false, 0, 0},
      {R"({"channels":[{"id":"a","kind":"socks","id":"b"}]})", false, 0, 0},
      {R"({"channels":[{"id":"a","kind":"socks","socksPort":65536}]})", false, 0, 0},
      {R"({"channels":[{"id":"a","kind":"socks","socksPort":-1}]})", false, 0, 0},
      {R"({"channels":[{"id":"a","kind":"socks","priority":9223372036854775808}]})", false, 0, 0},
      {R"({"channels":[{"id":"a","kind":"socks","priority":1.0}]})", false, 0, 0},
      {R"({"channels":[{"id":"a","kind":"socks","label":5}]})", false, 0, 0},
      {R"({"channels":[{"id":"a","kind":"socks"},{"id":"b"}]})", false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto b = read_bundle(c.text);
    // ASSERT leaves the test on a mismatch, so the bundle is not dereferenced below when parsing
    // failed unexpectedly. The trace above names the text at fault.
    ASSERT_EQ(b.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(b->rev, c.rev);
    EXPECT_EQ(b->channels.size(), c.channels);
  }
}

TEST(Bundle, ChannelMembers) {
  auto b = read_bundle(
      R"({"channels":[{"id":"a","kind":"socks","label":"Lbl","priority":7,"socksPort":1080,)"
      R"("singbox":{"b":1,"a":[true,null,"x",-2,0.5,{"z":{}}]}},{"id":"b","kind":"socks"}]})");
  ASSERT_TRUE(b.has_value()) << b.error();
  const auto& a = b->channels[0];
  EXPECT_EQ(a.label, "Lbl");
  EXPECT_EQ(a.priority, 7);
  EXPECT_EQ(a.socks_port, 1080);
  // The input has "b" before "a"; the compact form lists the keys sorted, so the comparison does
  // not depend on the order in the list.
  EXPECT_EQ(compact_json(a.singbox), R"({"a":[true,null,"x",-2,0.5,{"z":{}}],"b":1})");
  const auto& second = b->channels[1];
  EXPECT_EQ(second.label, std::nullopt);
  // Absent priority reads as 0, which ranks such a channel above one with a negative priority.
  EXPECT_EQ(second.priority, 0);
  EXPECT_EQ(second.socks_port, std::nullopt);
  EXPECT_TRUE(second.singbox.is_null());
}

TEST(ChannelRev, FileText) {
  struct Case {
    const char* text;
    uint64_t rev;
  };
  // Surrounding white space and one leading plus are accepted. Other text reads as 0, including a
  // number too large for uint64_t, so a damaged file acts like no file.
  const Case cases[] = {{"7", 7},   {"+7", 7}, {" 7\n", 7}, {"\t+12 \r\n", 12}, {"-7", 0}, {"7a", 0},
                        {"", 0},    {"+", 0},  {"0x10", 0}, {"99999999999999999999", 0}, {"1 2", 0}};
  for (const auto& c : cases) EXPECT_EQ(parse_channel_rev(c.text), c.rev) << c.text;
}

TEST(RollbackGuard, RevisionNeverGoesBack) {
  ConnectEnv env;
  auto app = env.handle();
  RecordedLog log;
  fs::path rev_file = env.dir / "data" / "channel-rev";
  // No file yet: counts as 0.
  EXPECT_TRUE(accept_channel_bundle(app, R"({"rev":7})"));
  EXPECT_EQ(mavo::test::read_text(rev_file), "7");
  // An equal revision passes, so the same list can be accepted again on a later fetch.
  EXPECT_TRUE(accept_channel_bundle(app, R"({"rev":7,"channels":[]})"));
  // 5 is below the stored 7: the list is refused and the file keeps its 7.
  EXPECT_FALSE(accept_channel_bundle(app, R"({"rev":5})"));
  EXPECT_TRUE(log.has("WARN autoconnect: stale channel bundle rejected (rollback)"));
  EXPECT_EQ(mavo::test::read_text(rev_file), "7");
  // Unreadable lists count as revision 0.
  EXPECT_FALSE(accept_channel_bundle(app, "not a list"));
  EXPECT_TRUE(accept_channel_bundle(app, R"({"rev":9})"));
  EXPECT_EQ(mavo::test::read_text(rev_file), "9");
  // The odd spelling parses as 3 and doubles as a marker: had an equal revision caused a write,
  // the file would hold a plain "3".
  mavo::test::write_text(rev_file, " +3\n");
  EXPECT_TRUE(accept_channel_bundle(app, R"({"rev":3})"));
  EXPECT_EQ(mavo::test::read_text(rev_file), " +3\n");  // equal: nothing written
  // A negative number reads as 0, so the stored revision is now 0 and even an unreadable list,
  // which also counts as 0, gets through.
  mavo::test::write_text(rev_file, "-3");
  EXPECT_TRUE(accept_channel_bundle(app, "{\"rev\":1,\"rev\":1}"));  // unreadable, and 0 >= 0
}

TEST(Candidates, OrderDuplicatesAndLastChannel) {
  ConnectEnv env;
  auto app = env.handle();
  // Sorted by falling priority this gives p9 (9), p5a and p5b (5 each, in list order), neg (-1).
  // The second "p9" has the highest number, 100, yet comes later in the list, so it is the one
  // dropped.
  std::string list = R"({"rev":1,"channels":[)"
                     R"({"id":"p5a","kind":"socks","priority":5},)"
                     R"({"id":"p9","kind":"socks","priority":9},)"
                     R"({"id":"p5b","kind":"socks","priority":5},)"
                     R"({"id":"p9","kind":"socks","priority":100},)"
                     R"({"id":"neg","kind":"socks","priority":-1}]})";
  auto ids = [&](const std::optional<std::string>& accepted) {
    std::vector<std::string> out;
    for (const auto& c : channel_candidates(app, accepted)) out.push_back(c.id);
    return out;
  };
  using V = std::vector<std::string>;
  // The duplicate "p9" is dropped whatever its priority; equal priorities keep list order.
  EXPECT_EQ(ids(list), (V{"p9", "p5a", "p5b", "neg"}));
  EXPECT_EQ(ids(std::nullopt), V{});
  EXPECT_EQ(ids("garbage"), V{});
  // The channel saved last moves to the front, ahead of the higher priority of "p9"; the others
  // keep their order.
  save_last_channel(app, "p5b");
  EXPECT_EQ(mavo::test::read_text(env.dir / "data" / "last-channel"), "p5b");
  EXPECT_EQ(ids(list), (V{"p5b", "p9", "p5a", "neg"}));
  // White space around the saved id must not stop it from matching.
  mavo::test::write_text(env.dir / "data" / "last-channel", "  neg\n");
  EXPECT_EQ(ids(list), (V{"neg", "p9", "p5a", "p5b"}));
  // An id that is no longer in the list changes nothing and adds no candidate.
  save_last_channel(app, "gone");
  EXPECT_EQ(ids(list), (V{"p9", "p5a", "p5b", "neg"}));
}

TEST(Candidates, NoDataFolder) {
  ConnectHandle app;  // no folder at all: nothing is read or written, nothing fails
  EXPECT_FALSE(data_file_path(app, "last-channel"));
  save_last_channel(app, "x");
  // With nowhere to keep a revision, the stored one counts as 0, so revision 4 passes.
  EXPECT_TRUE(accept_channel_bundle(app, R"({"rev":4})"));
  EXPECT_EQ(channel_candidates(app, R"({"channels":[{"id":"a","kind":"socks"}]})").size(), 1u);
}

class ChannelFetch : public ::testing::Test {
 protected:
  // The variable belongs to the whole process, so a value left behind would reach later tests.
  // TearDown also runs after a failed ASSERT has left the test body.
  void TearDown() override { unsetenv("MAVO_BOOTSTRAP_HOSTS"); }
  ConnectEnv env;
  ProxyState proxy;
};

TEST_F(ChannelFetch, FromTheRelayStandIn) {
  using mavo::tools::RelayProcess;
  if (!RelayProcess::available()) GTEST_SKIP() << "relay program not built";
  // The newline at the end is part of the signed bytes. A fetch that trimmed or reformatted the
  // body would fail the comparisons of body and signature below.
  std::string list = R"({"rev":2,"channels":[{"id":"c1","kind":"socks","socksPort":1,"singbox":{}}]})"
                     "\n";
  mavo::test::write_text(env.dir / "list.json", list);
  mavo::test::write_text(env.dir / "list.key", env.channel_key.seed_hex() + "\n");
  auto relay = RelayProcess::start(env.dir / "relay", {"--channels", (env.dir / "list.json").string(),
                                                       "--channels-key", (env.dir / "list.key").string()});
  ASSERT_TRUE(relay.has_value()) << relay.error();
  // The doubled slash checks that a relay address with trailing slashes still leads to the right
  // path.
  RelayState state((*relay)->http_url() + "//");
  auto app = env.handle();
  auto fetched = run(fetch_channel_bundle(state, proxy, app));
  ASSERT_TRUE(fetched.has_value()) << fetched.error();
  EXPECT_EQ(fetched->body, list);
  EXPECT_EQ(fetched->signature, env.channel_key.sign(list));
  auto answer = run(transport_channels(state, proxy, app));
  ASSERT_TRUE(answer.has_value()) << answer.error();
  // nlohmann::json(list) makes a JSON string holding the text, not a parsed object: the command
  // hands the list over as raw text.
  EXPECT_EQ(*answer, nlohmann::json(list));

  // The build's own key does not vouch for the test's list.
  ConnectHandle other = app;
  // Swapping only the key on a copy of the handle shows that the refusal comes from the signature
  // check, since host and list are the same as before.
  other.channels_key = default_channels_key();
  auto refused = run(transport_channels(state, proxy, other));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "channel discovery failed on all hosts: channel list signature does not verify");
}

TEST_F(ChannelFetch, BootstrapHostsAfterFailures) {
  std::string list = R"({"rev":1,"channels":[]})";
  std::string sig = env.channel_key.sign(list);
  // The servers fail in different ways: this one, used as the relay, sends no signature, the next
  // answers 404, the third signs other bytes. The good one comes last, so reaching it proves that
  // each failure moves on to the next host.
  FakeHttpServer unsigned_host([&](const auto&) { return CannedResponse{200, list}; });
  FakeHttpServer missing([&](const auto&) { return CannedResponse{404, "no"}; });
  FakeHttpServer forged([&](const auto&) {
    return CannedResponse{200, list + " ", {{"x-channels-sig", sig}}};  // signature of other bytes
  });
  FakeHttpServer good([&](const auto& r) {
    EXPECT_EQ(r.target, "/v1/transport/channels");
    // The header name is spelled in another case than in the forged answer, as HTTP header names
    // ignore case.
    return CannedResponse{200, list, {{"X-Channels-Sig", sig}}};
  });
  RelayState relay(unsigned_host.url());
  // The separators are messy on purpose: empty entries, spaces, trailing slashes, and E2 80 83,
  // the UTF-8 form of an em space, which trimming of ASCII space alone would leave attached to the
  // address.
  std::string hosts = " , " + missing.url() + "/ ,," + forged.url() + "\xE2\x80\x83," + good.url() + "//,";
  setenv("MAVO_BOOTSTRAP_HOSTS", hosts.c_str(), 1);
  auto app = env.handle();
  auto fetched = run(fetch_channel_bundle(relay, proxy, app));
  ASSERT_TRUE(fetched.has_value()) << fetched.error();
  EXPECT_EQ(fetched->body, list);
  EXPECT_EQ(unsigned_host.seen().size(), 1u);
  EXPECT_EQ(missing.seen().size(), 1u);
  // The exact target shows that the slash after the host was removed before the path was added.
  EXPECT_EQ(missing.seen()[0].target, "/v1/transport/channels");
  EXPECT_EQ(forged.seen().size(), 1u);

  // The last failure names the error.
  setenv("MAVO_BOOTSTRAP_HOSTS", missing.url().c_str(), 1);
  // The relay is tried first and fails for want of a signature, then the bootstrap host fails with
  // 404; the message carries the later of the two.
  auto failed = run(fetch_channel_bundle(relay, proxy, app));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "channel discovery failed on all hosts: status 404 Not Found");
}

TEST_F(ChannelFetch, NothingReachable) {
  // Blank entries yield no hosts, so the relay's unused port is the one address left to try.
  setenv("MAVO_BOOTSTRAP_HOSTS", " ,, \t,", 1);
  RelayState relay("http://127.0.0.1:" + std::to_string(mavo::test::free_port()));
  auto app = env.handle();
  auto failed = run(fetch_channel_bundle(relay, proxy, app));
  ASSERT_FALSE(failed.has_value());
  const std::string prefix = "channel discovery failed on all hosts: ";
  EXPECT_TRUE(failed.error().starts_with(prefix)) << failed.error();
  // The connection error's wording depends on the platform, so the test asks just for some text
  // after the prefix, and for it not to be "no host", as one host was tried.
  EXPECT_GT(failed.error().size(), prefix.size());
  EXPECT_NE(failed.error(), prefix + "no host");
}
