/*
 * Checks the HTTP transport from outside: each networked test starts a fake relay with a handler,
 * runs transport calls against it, and compares both the returned results and the requests the
 * relay recorded. Most tests walk a table of cases, with a fresh server and transport for each
 * case, because a transport remembers things between calls, such as a route that was answered with
 * 404. The recorded requests are in order of arrival, so indices into them follow the order of the
 * calls. The server must outlive the calls made to it, as its destructor ends its thread.
 */
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "fakes.h"
#include "mavo/core/transport/http_transport.h"
#include "mavo/core/transport/url.h"
#include "mavo/crypto/blake3.h"
#include "mavo/tools/socks5_proxy.h"
#include "mavo/wire/frames.h"
#include "mavo/wire/relay_auth.h"
#include "test_identity.h"

using namespace mavo::core;
namespace wire = mavo::wire;
using mavo::test::CannedResponse;
using mavo::test::FakeHttpServer;
using mavo::test::run;
using mavo::test::SeenRequest;

namespace {

// Only for a base and proxy that create accepts, since the result is unwrapped here; the test of
// refused settings calls create itself.
std::unique_ptr<HttpTransport> transport(const std::string& base, std::optional<ProxyConfig> proxy = {}) {
  auto t = HttpTransport::create(base, proxy);
  EXPECT_TRUE(t.has_value());
  return std::move(*t);
}

}  // namespace

// A relay that answers more than one batch could ever hold is lying: the body is refused
// before it is read whole, on every route that reads one.
TEST(HttpTransport, RepliesLargerThanABatchAreRefused) {
  // The limit is inclusive: a body of exactly kMaxReplyFrame passes and one byte more fails. The
  // 16 MiB case is far beyond it.
  struct Case {
    size_t size;
    bool ok;
  };
  const Case cases[] = {{wire::kMaxReplyFrame, true}, {wire::kMaxReplyFrame + 1, false}, {16u << 20, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    FakeHttpServer server([&](const SeenRequest&) { return CannedResponse{200, std::string(c.size, 'x')}; });
    auto t = transport(server.url());
    // Both calls finish before either is checked, so in the failing cases the second one also
    // shows that a refused reply leaves the transport usable.
    for (auto r : {run(t->dequeue("m")), run(t->dequeue_wait("m", 1))}) {
      ASSERT_EQ(r.has_value(), c.ok);
      if (c.ok) {
        EXPECT_EQ((*r)->size(), c.size);
      } else {
        EXPECT_EQ(r.error().message(), "relay transport: reply too large");
      }
    }
    // Fails at every size, because a run of x is no acknowledged batch even when its length is
    // allowed. Only for the oversized bodies is the reason pinned down.
    auto batch = run(t->dequeue_acked("m", 0, 8));
    ASSERT_FALSE(batch.has_value());
    if (!c.ok) {
      EXPECT_EQ(batch.error().message(), "relay transport: reply too large");
    }
  }
}

// Each route reads no more than the relay could hold for it: a key package is no larger
// than a blob, and a count is a short number.
TEST(HttpTransport, KeyPackageRepliesAreBoundedByWhatTheRelayKeeps) {
  // The same edge as above but with the blob limit, which applies to this route in place of the
  // batch limit.
  for (size_t size : {wire::kMaxBlobBytes, wire::kMaxBlobBytes + 1}) {
    SCOPED_TRACE(size);
    FakeHttpServer server([&](const SeenRequest&) { return CannedResponse{200, std::string(size, 'x')}; });
    auto t = transport(server.url());
    auto r = run(t->fetch_key_package("k"));
    ASSERT_EQ(r.has_value(), size == wire::kMaxBlobBytes);
    if (!r) {
      EXPECT_EQ(r.error().message(), "relay transport: reply too large");
    }
  }
  FakeHttpServer counts([](const SeenRequest& r) {
    // The large answer is 32 spaces and a 7, 33 bytes in all. Surrounding white space is otherwise
    // ignored in a count, so it is the length that gets this one refused.
    return CannedResponse{200, r.target.find("/big") != std::string::npos ? std::string(32, ' ') + "7" : std::string("7")};
  });
  auto t = transport(counts.url());
  EXPECT_EQ(run(t->key_package_count("k")), std::optional<uint64_t>(7));
  EXPECT_EQ(run(t->key_package_count("big")), std::nullopt);
}

// For the two reading routes, 204 and 404 both mean success with nothing there, while 200 with an
// empty body is a blob of no bytes. Callers can tell these apart, since the result is an optional
// inside an expected. Any other status tried here is a failure that names the code.
TEST(HttpTransport, StatusMapping) {
  struct Case {
    int status;
    std::string body;
    bool ok;
    // Looked at only when ok is set; nullopt then means that no blob came back, not that the check
    // is skipped.
    std::optional<std::string> blob;
    const char* error;
  };
  const Case cases[] = {
      {204, "", true, std::nullopt, nullptr},
      {404, "gone", true, std::nullopt, nullptr},
      {200, "", true, "", nullptr},
      {200, "abc", true, "abc", nullptr},
      {500, "", false, std::nullopt, "relay transport: relay returned 500 Internal Server Error"},
      {599, "", false, std::nullopt, "relay transport: relay returned 599 <unknown status code>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    FakeHttpServer server([&](const SeenRequest&) { return CannedResponse{c.status, c.body}; });
    auto t = transport(server.url());
    for (auto r : {run(t->dequeue("m")), run(t->fetch_key_package("k"))}) {
      ASSERT_EQ(r.has_value(), c.ok);
      if (!c.ok) {
        EXPECT_EQ(r.error().message(), c.error);
      } else if (c.blob) {
        // The first star unwraps the expected, the second the optional blob.
        EXPECT_EQ(**r, base::to_bytes(*c.blob));
      } else {
        EXPECT_FALSE(r->has_value());
      }
    }
  }
  // Publishing does not share the reading rule: here 404 is a failure, as there is no "nothing
  // there" to report for a write. 201 counts as success just as 200 does.
  FakeHttpServer not_found([](const SeenRequest&) { return CannedResponse{404, ""}; });
  EXPECT_EQ(run(transport(not_found.url())->publish_key_package("k", {1})).error().message(),
            "relay transport: relay returned 404 Not Found");
  FakeHttpServer created([](const SeenRequest&) { return CannedResponse{201, ""}; });
  EXPECT_TRUE(run(transport(created.url())->publish_key_package("k", {1})).has_value());
}

TEST(HttpTransport, KeyPackageCountBodies) {
  struct Case {
    const char* body;
    std::optional<uint64_t> count;
  };
  // One leading plus is taken, a minus is not, even before zero. The largest 64-bit value passes
  // and the next number is refused, not wrapped to 0. The 3 stands between a no-break space and an
  // ideographic space in UTF-8, which are trimmed like ASCII white space, whereas a byte that is
  // not valid UTF-8 spoils the body. That literal is split in two because a hex escape would
  // otherwise swallow the digit 3.
  const Case cases[] = {
      {" 12\n", 12}, {"+7", 7}, {"", std::nullopt}, {"-0", std::nullopt}, {"+", std::nullopt},
      {"12 apples", std::nullopt}, {"18446744073709551615", UINT64_MAX}, {"18446744073709551616", std::nullopt},
      {"\xC2\xA0" "3\xE3\x80\x80", 3}, {"3\xFF", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_key_package_count(base::as_bytes(c.body)), c.count) << c.body;

  // Anything but a target ending in "/count" gets 500, so a count of 5 also proves the route.
  FakeHttpServer server([](const SeenRequest& r) {
    return r.target.ends_with("/count") ? CannedResponse{200, "5\n"} : CannedResponse{500, ""};
  });
  auto t = transport(server.url());
  EXPECT_EQ(run(t->key_package_count("me")), 5u);
  // The body alone would parse as 5, so nullopt shows that the status is judged first.
  FakeHttpServer failing([](const SeenRequest&) { return CannedResponse{503, "5"}; });
  EXPECT_EQ(run(transport(failing.url())->key_package_count("me")), std::nullopt);
}

// Makes six calls on one transport and then checks them by index. The signer is set, yet only some
// requests may carry a signature: an enqueue to a one-to-one mailbox and a dequeue of the signer's
// own mailbox do, group and link mailboxes do not.
TEST(HttpTransport, RoutesHeadersAndSignatures) {
  FakeHttpServer server([](const SeenRequest&) { return CannedResponse{200, "x"}; });
  auto me = mavo::test::test_signer(5);
  auto peer = mavo::test::test_signer(6);
  // The extra slashes must vanish, or the targets below would start with "//v1".
  auto t = transport(server.url() + "//");
  t->set_signer(me);
  // The two identities joined by "__" name the conversation; the part after "::" is the one who
  // receives.
  const std::string one_to_one = me.identity() + "__" + peer.identity() + "::" + peer.identity();
  const std::string own = me.identity() + "-welcome";

  ASSERT_TRUE(run(t->enqueue(one_to_one, base::Bytes{1, 2})).has_value());
  ASSERT_TRUE(run(t->enqueue("grp-1::" + peer.identity(), base::Bytes{3})).has_value());
  ASSERT_TRUE(run(t->dequeue(own)).has_value());
  ASSERT_TRUE(run(t->dequeue_wait("link:s", 25)).has_value());
  std::array<uint8_t, 32> key;
  key.fill(0x42);
  // The stamp 1700 is fixed here, so the timestamp header and the commitment can be compared
  // exactly further down.
  ASSERT_TRUE(run(t->enqueue_franked(one_to_one, base::Bytes{7}, FrankingData(one_to_one, key, 1700))).has_value());
  ASSERT_TRUE(run(t->enqueue_franked("grp-1::" + peer.identity(), base::Bytes{7}, FrankingData("", key, 1700))));

  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 6u);
  auto enc = [](const std::string& s) { return encode_path_segment(s); };
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/queue/" + enc(one_to_one));
  EXPECT_EQ(seen[0].body, std::string("\x01\x02", 2));
  EXPECT_EQ(seen[0].headers.at("x-enq-sender"), me.identity());
  // No content type or user agent of ours.
  EXPECT_EQ(seen[0].headers.count("content-type"), 0u);
  EXPECT_EQ(seen[0].headers.count("user-agent"), 0u);
  // The transport chose the time itself, so the signed bytes are rebuilt with the stamp read back
  // from the header. Identity, full mailbox name, hash of the body and stamp all enter them; a
  // change to any one makes the check fail.
  auto sig = base::base64_decode(seen[0].headers.at("x-enq-sig"));
  ASSERT_TRUE(sig);
  uint64_t ts = std::stoull(seen[0].headers.at("x-enq-ts"));
  EXPECT_TRUE(mavo::crypto::verify_ed25519(
      me.key().public_key(),
      wire::enqueue_signed_bytes(me.identity(), one_to_one, mavo::crypto::blake3_hash(base::Bytes{1, 2}), ts), *sig));

  // A signature here would show the relay who writes to a group mailbox.
  EXPECT_EQ(seen[1].headers.count("x-enq-sig"), 0u);
  EXPECT_EQ(seen[2].target, "/v1/queue/" + enc(own));
  EXPECT_EQ(seen[2].headers.at("x-deq-sender"), me.identity());
  // The colon is escaped in the segment, while the question mark stays bare because it starts the
  // real query.
  EXPECT_EQ(seen[3].target, "/v1/queue/link%3As?wait=25");
  EXPECT_EQ(seen[3].headers.count("x-deq-sig"), 0u);

  // The franked enqueue signs with the message's stamp and commits to the key.
  EXPECT_EQ(seen[4].headers.at("x-enq-ts"), "1700");
  // The commitment takes the conversation name without its "::" ending, so it is not simply the
  // mailbox string that was passed to the enqueue.
  auto commit = franking_commit(key, me.identity(), peer.identity(), me.identity() + "__" + peer.identity(),
                                base::Bytes{7}, 1700);
  EXPECT_EQ(seen[4].headers.at("x-frank-commit"), base::base64_encode(commit));
  // The empty mailbox in the franking data matches no one-to-one name, and the request goes out
  // with neither commitment nor signature.
  EXPECT_EQ(seen[5].headers.count("x-frank-commit"), 0u);
  EXPECT_EQ(seen[5].headers.count("x-enq-sig"), 0u);
  // Requests of one transport share a kept-alive connection.
  EXPECT_EQ(server.connections(), 1);
}

// An id is data, never path syntax: slash, question mark, hash, space and percent are all escaped,
// so it can neither climb to another route nor add a query.
TEST(HttpTransport, HostileIdsStayOneSegment) {
  FakeHttpServer server([](const SeenRequest&) { return CannedResponse{204, ""}; });
  auto t = transport(server.url());
  const std::string hostile = "../../v1/keypackages/victim?wait=1#frag/..";
  ASSERT_TRUE(run(t->dequeue(hostile)).has_value());
  ASSERT_TRUE(run(t->fetch_key_package("..")).has_value());
  ASSERT_TRUE(run(t->enqueue("a b/c%d", {})).has_value());
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 3u);
  // Dots inside a longer segment may stay, since with the slashes escaped they no longer form a
  // ".." segment.
  EXPECT_EQ(seen[0].target, "/v1/queue/..%2F..%2Fv1%2Fkeypackages%2Fvictim%3Fwait%3D1%23frag%2F..");
  // An id that is nothing but ".." must have its dots escaped too, as it would otherwise be a
  // parent step with no slash needed.
  EXPECT_EQ(seen[1].target, "/v1/keypackages/%2E%2E");
  // The percent sign becomes %25, so that decoding once gives back exactly the id.
  EXPECT_EQ(seen[2].target, "/v1/queue/a%20b%2Fc%25d");
}

TEST(HttpTransport, ThroughTheSocksProxyWithLogin) {
  // The password is empty on purpose: a user name alone must still lead to a login, which the
  // count of logins below confirms.
  mavo::tools::Socks5Proxy proxy({.credentials = std::pair<std::string, std::string>("u", "")});
  FakeHttpServer server([](const SeenRequest&) { return CannedResponse{200, "via proxy"}; });
  // The relay's name is resolved by the proxy, not here.
  auto t = transport("http://localhost:" + std::to_string(server.port()),
                     ProxyConfig{"127.0.0.1", "u", "", proxy.port()});
  auto r = run(t->dequeue("m"));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(**r, base::to_bytes("via proxy"));
  ASSERT_EQ(proxy.connects().size(), 1u);
  // Type 3 is a domain name in SOCKS5; an address resolved on this side would show up as type 1 or
  // 4.
  EXPECT_EQ(proxy.connects()[0].address_type, 3);
  EXPECT_EQ(proxy.connects()[0].host, "localhost");
  EXPECT_EQ(proxy.logins(), 1);

  // A wrong password is refused by the proxy, and nothing reaches the relay.
  auto wrong = transport(server.url(), ProxyConfig{"127.0.0.1", "u", "x", proxy.port()});
  EXPECT_FALSE(run(wrong->dequeue("m")).has_value());
  // Still the one request from the successful call above.
  EXPECT_EQ(server.seen().size(), 1u);
}

// No server is started here, so the verdict comes from create itself. An IPv6 proxy address needs
// its brackets, because the colons of a bare one cannot be told from the one before the port. A
// space in the host is refused too.
TEST(HttpTransport, UnparsableProxyFailsTheBuild) {
  auto bare = HttpTransport::create("http://127.0.0.1:1", ProxyConfig{"::1", "", "", 1080});
  ASSERT_FALSE(bare.has_value());
  EXPECT_TRUE(bare.error().message().starts_with("relay transport: "));
  EXPECT_TRUE(HttpTransport::create("http://127.0.0.1:1", ProxyConfig{"[::1]", "", "", 1080}).has_value());
  EXPECT_FALSE(HttpTransport::create("http://127.0.0.1:1", ProxyConfig{"a b", "", "", 1080}).has_value());
}

// Mailboxes anyone may write into share one request and one copy of the payload; each
// gets the status the relay gave it. A relay without the route gets one enqueue a
// mailbox from then on, and an answer that does not account for every mailbox counts
// as none delivered.
TEST(HttpTransport, AFanOutSharesOneRequestAndFallsBackWithoutTheRoute) {
  struct Case {
    const char* name;
    CannedResponse fan_out;
    std::vector<std::string> results;  // "" for success, else the failure's text
    size_t requests;                   // in all, the fan-out included
  };
  const std::string ok, busy = "relay transport: relay returned 503 Service Unavailable",
                        bad = "relay transport: bad fan-out answer";
  // With three mailboxes a proper answer is three lines of four bytes, 12 in all. The long answer
  // has 16 and is cut off by size, before its lines are counted. The one without line ends has
  // exactly 12, so only its form gives it away. The missing route costs the fan-out plus three
  // single enqueues, hence 4 requests.
  const Case cases[] = {
      {"each its status", {200, "200\n503\n200\n"}, {ok, busy, ok}, 1},
      {"no such route", {404, "not found\n"}, {ok, ok, ok}, 4},
      {"refused whole", {500, ""}, std::vector<std::string>(3, "relay transport: relay returned 500 Internal Server Error"), 1},
      {"an answer short", {200, "200\n200\n"}, std::vector<std::string>(3, bad), 1},
      {"an answer long", {200, "200\n200\n200\n200\n"}, std::vector<std::string>(3, "relay transport: reply too large"), 1},
      {"not a status", {200, "200\n2x0\n200\n"}, std::vector<std::string>(3, bad), 1},
      {"no line ends", {200, "200 200 200 "}, std::vector<std::string>(3, bad), 1},
  };
  const std::vector<std::string> boxes{"grp::a", "grp::b", "grp::c"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The bare "/v1/queue" is the fan-out; a single enqueue has the mailbox as a further segment
    // and succeeds here.
    FakeHttpServer server([&](const SeenRequest& r) {
      return r.target == "/v1/queue" ? c.fan_out : CannedResponse{200, ""};
    });
    auto t = transport(server.url());
    auto results = run(t->enqueue_many(boxes, base::Bytes{9, 8, 7}));
    ASSERT_EQ(results.size(), boxes.size());
    // Results are in the order of the mailboxes passed in, whichever way they were sent.
    for (size_t i = 0; i < boxes.size(); ++i) {
      EXPECT_EQ(results[i] ? std::string() : results[i].error().message(), c.results[i]) << boxes[i];
    }
    auto seen = server.seen();
    ASSERT_EQ(seen.size(), c.requests);
    EXPECT_EQ(seen[0].target, "/v1/queue");
    auto body = wire::decode_fan_out(base::as_bytes(seen[0].body));
    ASSERT_TRUE(body);
    EXPECT_EQ(body->mailboxes, boxes);
    EXPECT_EQ(base::Bytes(body->payload.begin(), body->payload.end()), (base::Bytes{9, 8, 7}));
    // Request 0 was the fan-out, so the single enqueue at index i belongs to mailbox i - 1. The
    // loop does nothing unless the transport fell back.
    for (size_t i = 1; i < seen.size(); ++i) EXPECT_EQ(seen[i].target, "/v1/queue/" + encode_path_segment(boxes[i - 1]));
    // Having answered 404 once, the relay is not asked again.
    (void)run(t->enqueue_many(boxes, base::Bytes{1}));
    // After a 404 the second call adds three single enqueues, 4 + 3 = 7. In the other cases it
    // adds one fan-out, 1 + 1 = 2, so neither a 500 nor a malformed answer makes the transport
    // give up the route.
    EXPECT_EQ(server.seen().size(), c.requests + (c.fan_out.status == 404 ? 3 : 1));
  }
}

// Parts share one request and each mailbox gets its status, a part left out its own
// failure. A relay without the route gets each part as its own fan-out from then on, a
// follower only after a mailbox of the part before took its payload; a part with a
// mailbox whose enqueue is signed sends the parts that way too.
TEST(HttpTransport, FanOutPartsShareOneRequestAndFallBackInOrder) {
  using Part = RelayTransport::EnqueuePart;
  // Gives each part a payload of one distinct byte, so that the decoded body shows which payload
  // went with which part.
  auto payload = [](uint8_t b) { return std::make_shared<const base::Bytes>(base::Bytes{b}); };
  auto me = mavo::test::test_signer(5);
  auto peer = mavo::test::test_signer(6);
  const std::string one_to_one = me.identity() + "__" + peer.identity() + "::" + peer.identity();
  const std::string ok, busy = "relay transport: relay returned 503 Service Unavailable",
                        left = "relay transport: " + std::string(RelayTransport::kPartLeftOut),
                        bad = "relay transport: bad fan-out answer";
  struct Case {
    const char* name;
    CannedResponse answer;   // to "/v1/fan-outs"
    std::string queue_code;  // what the relay says to every other enqueue
    std::vector<std::string> first_boxes;
    std::vector<std::vector<std::string>> results;
    std::vector<std::string> targets;  // of the requests, in order
  };
  // The answer has one line per mailbox across all parts in order, so "200 503 412" splits into
  // two results for the first part and one for the second; 412 is reported as left out. When the
  // fallback gets 503 for both first mailboxes, the second part is never sent, yet reports the
  // same text. In the signed case the prepared answer goes unused: the signed mailbox goes first,
  // and grp::a, now alone, gets a plain enqueue.
  const Case cases[] = {
      {"each its status", {200, "200\n503\n412\n"}, "200", {"grp::a", "grp::b"}, {{ok, busy}, {left}},
       {"/v1/fan-outs"}},
      {"refused whole", {500, ""}, "200", {"grp::a", "grp::b"},
       {std::vector<std::string>(2, "relay transport: relay returned 500 Internal Server Error"),
        {"relay transport: relay returned 500 Internal Server Error"}},
       {"/v1/fan-outs"}},
      {"an answer short", {200, "200\n200\n"}, "200", {"grp::a", "grp::b"}, {{bad, bad}, {bad}}, {"/v1/fan-outs"}},
      {"no such route", {404, ""}, "200", {"grp::a", "grp::b"}, {{ok, ok}, {ok}},
       {"/v1/fan-outs", "/v1/queue", "/v1/queue/grp-welcome"}},
      {"no such route, nothing taken", {404, ""}, "503", {"grp::a", "grp::b"}, {{busy, busy}, {left}},
       {"/v1/fan-outs", "/v1/queue"}},
      {"a signed mailbox", {200, ""}, "200", {"grp::a", one_to_one}, {{ok, ok}, {ok}},
       {"/v1/queue/" + encode_path_segment(one_to_one), "/v1/queue/" + encode_path_segment("grp::a"),
        "/v1/queue/grp-welcome"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server([&](const SeenRequest& r) {
      if (r.target == "/v1/fan-outs") return c.answer;
      if (r.target != "/v1/queue") return CannedResponse{c.queue_code == "200" ? 200 : 503, ""};
      std::string codes;
      // One line per mailbox in the request: two mailboxes with code 503 give "503\n503\n". Any
      // other count would be taken as a bad answer.
      for (size_t i = wire::decode_fan_out(base::as_bytes(r.body))->mailboxes.size(); i > 0; --i) codes += c.queue_code + "\n";
      return CannedResponse{200, codes};
    });
    auto t = transport(server.url());
    t->set_signer(me);
    // The flag on the second part makes it a follower, to be delivered only if some mailbox of the
    // first part took its payload.
    std::vector<Part> parts{{c.first_boxes, payload(1), false}, {{"grp-welcome"}, payload(2), true}};
    auto results = run(t->enqueue_parts(parts));
    ASSERT_EQ(results.size(), c.results.size());
    for (size_t k = 0; k < results.size(); ++k) {
      ASSERT_EQ(results[k].size(), c.results[k].size());
      for (size_t i = 0; i < results[k].size(); ++i)
        EXPECT_EQ(results[k][i] ? std::string() : results[k][i].error().message(), c.results[k][i]) << k << " " << i;
    }
    auto seen = server.seen();
    std::vector<std::string> targets;
    for (const auto& r : seen) targets.push_back(r.target);
    EXPECT_EQ(targets, c.targets);
    // Skipped for the signed mailbox, where the shared route is not used at all.
    if (seen[0].target == "/v1/fan-outs") {
      auto body = wire::decode_fan_out_parts(base::as_bytes(seen[0].body));
      ASSERT_TRUE(body && body->size() == 2);
      EXPECT_EQ((*body)[0].mailboxes, (std::vector<std::string_view>{"grp::a", "grp::b"}));
      EXPECT_FALSE((*body)[0].after_one);
      EXPECT_TRUE((*body)[1].after_one);
      EXPECT_EQ(base::Bytes((*body)[1].payload.begin(), (*body)[1].payload.end()), base::Bytes{2});
    }
    if (c.answer.status == 404) {
      // Not asked again.
      (void)run(t->enqueue_parts(parts));
      const auto again = server.seen();
      // Counts over both calls, so 1 means that the second went straight to the fallback.
      EXPECT_EQ(std::count_if(again.begin(), again.end(), [](const SeenRequest& r) { return r.target == "/v1/fan-outs"; }), 1);
    }
  }
}

// A payload is staged with one request, and the handle is what comes back only when it
// has the handle's form; a relay without the route is not asked again.
TEST(HttpTransport, AStagedPayloadGivesTheHandleTheRelayAnswers) {
  // The letter a is a valid lower-case hex digit, so this has the form of a handle; the capital A
  // below has the right length and fails on case alone.
  const std::string handle(wire::kStagedHandleBytes, 'a');
  struct Case {
    const char* name;
    CannedResponse answer;
    std::optional<std::string> handle;
    size_t asked_twice;  // requests after staging twice
  };
  // The line end may be missing, but nothing may follow it. Of the failures only 404 is
  // remembered, leaving one request after two attempts. A full staging room may have space later,
  // so 429 is tried again.
  const Case cases[] = {
      {"a handle", {200, handle + "\n"}, handle, 2},
      {"a handle without its line end", {200, handle}, handle, 2},
      {"too short", {200, handle.substr(1) + "\n"}, std::nullopt, 2},
      {"not lower-case hex", {200, std::string(wire::kStagedHandleBytes, 'A') + "\n"}, std::nullopt, 2},
      {"more than a handle", {200, handle + "\n" + handle + "\n"}, std::nullopt, 2},
      {"the staging room is full", {429, "queue full\n"}, std::nullopt, 2},
      {"no such route", {404, ""}, std::nullopt, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server([&](const SeenRequest&) { return c.answer; });
    auto t = transport(server.url());
    const auto payload = std::make_shared<const base::Bytes>(base::Bytes{4, 5, 6});
    // Each failure comes back as an empty optional, with no error text to compare.
    EXPECT_EQ(run(t->stage_payload(payload)), c.handle);
    auto seen = server.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "/v1/staged");
    EXPECT_EQ(seen[0].body, std::string("\x04\x05\x06"));
    (void)run(t->stage_payload(payload));
    EXPECT_EQ(server.seen().size(), c.asked_twice);
  }
}

// A part whose payload is staged names it by its handle alone. When the relay no longer
// holds it, its mailboxes get the payload itself, and only those; when the part is left
// out, nothing more is sent.
TEST(HttpTransport, AStagedPartIsNamedByItsHandleAndSentWholeWhenTheRelayLetItGo) {
  using Part = RelayTransport::EnqueuePart;
  const std::string handle(wire::kStagedHandleBytes, 'b'), ok,
      left = "relay transport: " + std::string(RelayTransport::kPartLeftOut);
  struct Case {
    const char* name;
    std::string answer;  // of "/v1/fan-outs"
    std::vector<std::string> welcome_results;
    std::vector<std::string> targets;
  };
  // 424 says that the relay no longer holds the staged payload, 412 that the part was left out.
  // With 424 for both, the two mailboxes share one fan-out of the payload; with 424 for one, it
  // alone gets a plain enqueue. After 412 the payload must not be resent, as the part it follows
  // was not taken.
  const Case cases[] = {
      {"held", "200\n200\n200\n", {ok, ok}, {"/v1/fan-outs"}},
      {"let go", "200\n424\n424\n", {ok, ok}, {"/v1/fan-outs", "/v1/queue"}},
      {"let go for one", "200\n200\n424\n", {ok, ok}, {"/v1/fan-outs", "/v1/queue/dev-2-welcome"}},
      {"left out", "503\n412\n412\n", {left, left}, {"/v1/fan-outs"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server([&](const SeenRequest& r) {
      if (r.target == "/v1/fan-outs") return CannedResponse{200, c.answer};
      // Two lines are enough, because the only fan-out expected here is the one to both welcome
      // mailboxes.
      if (r.target == "/v1/queue") return CannedResponse{200, "200\n200\n"};
      return CannedResponse{200, ""};
    });
    auto t = transport(server.url());
    const auto welcome = std::make_shared<const base::Bytes>(base::Bytes{7, 7});
    // The second part carries both the payload and its handle: the handle is what goes out first,
    // the payload is kept for the case that the relay has let it go.
    std::vector<Part> parts{{{"grp::a"}, std::make_shared<const base::Bytes>(base::Bytes{1}), false},
                            {{"dev-1-welcome", "dev-2-welcome"}, welcome, true, handle}};
    auto results = run(t->enqueue_parts(parts));
    ASSERT_EQ(results.size(), 2u);
    ASSERT_EQ(results[1].size(), 2u);
    for (size_t i = 0; i < 2; ++i)
      EXPECT_EQ(results[1][i] ? std::string() : results[1][i].error().message(), c.welcome_results[i]) << i;
    auto seen = server.seen();
    std::vector<std::string> targets;
    for (const auto& r : seen) targets.push_back(r.target);
    EXPECT_EQ(targets, c.targets);
    auto body = wire::decode_fan_out_parts(base::as_bytes(seen[0].body));
    ASSERT_TRUE(body && body->size() == 2);
    EXPECT_FALSE((*body)[0].staged);
    EXPECT_TRUE((*body)[1].staged && (*body)[1].after_one);
    // For a staged part the payload field of the body holds the handle's characters, and the
    // staged flag tells the two apart.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>((*body)[1].payload.data()), (*body)[1].payload.size()), handle);
    // Checks the end of the body only, which suits both forms of resend: a plain enqueue is just
    // the payload, and a fan-out has the mailbox names ahead of it.
    for (size_t i = 1; i < seen.size(); ++i) EXPECT_EQ(seen[i].body.substr(seen[i].body.size() - 2), "\x07\x07") << i;
  }
}

// A mailbox whose enqueue is signed goes alone with its signature; one mailbox alone
// and a body that would outgrow a blob are not fanned out.
TEST(HttpTransport, AFanOutLeavesSignedAndOversizedEnqueuesToThemselves) {
  // Answers a fan-out with one 200 per mailbox and other requests with an empty 200.
  FakeHttpServer server([](const SeenRequest& r) {
    std::string codes;
    if (r.target == "/v1/queue")
      for (size_t i = wire::decode_fan_out(base::as_bytes(r.body))->mailboxes.size(); i > 0; --i) codes += "200\n";
    return CannedResponse{200, codes};
  });
  auto me = mavo::test::test_signer(5);
  auto peer = mavo::test::test_signer(6);
  auto t = transport(server.url());
  t->set_signer(me);
  const std::string one_to_one = me.identity() + "__" + peer.identity() + "::" + peer.identity();
  // The signed mailbox stands in the middle, so the other two are not neighbours and still have to
  // be gathered into one request.
  auto r = run(t->enqueue_many({"grp::a", one_to_one, "grp::b"}, base::Bytes{1}));
  ASSERT_TRUE(r[0] && r[1] && r[2]);
  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 2u);
  // The signed enqueue goes out first, although it is second in the list.
  EXPECT_EQ(seen[0].target, "/v1/queue/" + encode_path_segment(one_to_one));
  EXPECT_EQ(seen[0].headers.count("x-enq-sig"), 1u);
  EXPECT_EQ(wire::decode_fan_out(base::as_bytes(seen[1].body))->mailboxes, (std::vector<std::string>{"grp::a", "grp::b"}));
  // The shared request covers several mailboxes and carries no signature.
  EXPECT_EQ(seen[1].headers.count("x-enq-sig"), 0u);

  // One left alone, or a payload so large that two names do not fit beside it.
  (void)run(t->enqueue_many({"grp::a"}, base::Bytes{1}));
  (void)run(t->enqueue_many({"grp::a", "grp::b"}, base::Bytes(wire::kMaxBlobBytes - 8, 0)));
  seen = server.seen();
  // Two from before, one for the lone mailbox and two for the large payload. That payload leaves 8
  // bytes below the blob limit, while the names grp::a and grp::b already take 12.
  ASSERT_EQ(seen.size(), 5u);
  for (size_t i = 2; i < 5; ++i) EXPECT_NE(seen[i].target, "/v1/queue");
}
