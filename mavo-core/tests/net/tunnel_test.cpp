#include <gtest/gtest.h>

#include "fakes.h"
#include "mavo/core/transport/socks5.h"
#include "mavo/core/transport/tunnel_transport.h"
#include "mavo/tools/socks5_proxy.h"
#include "test_identity.h"

using namespace mavo::core;
namespace wire = mavo::wire;
using mavo::test::FakeFramesServer;
using mavo::test::framed;
using mavo::test::run;
using mavo::tools::Socks5Proxy;
namespace asio = boost::asio;

namespace {

asio::ip::tcp::endpoint loopback(uint16_t port) { return {asio::ip::make_address("127.0.0.1"), port}; }

base::Bytes with_prefix(uint32_t n, size_t body) {
  base::Bytes out = {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
                     static_cast<uint8_t>(n)};
  out.resize(4 + body, 0);
  return out;
}

}  // namespace

TEST(SocksTarget, Parsing) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;  // what reaches the proxy
    bool as_address;
    const char* error;
  };
  const Case cases[] = {
      {"192.0.2.1:443", true, "192.0.2.1", true, nullptr},
      {"[2001:db8::1]:443", true, "2001:db8::1", true, nullptr},
      {"relay.example:8443", true, "relay.example", false, nullptr},
      {"relay.example:+80", true, "relay.example", false, nullptr},
      {"relay.example", false, nullptr, false, "Target address is invalid: invalid address format"},
      {"relay.example:65536", false, nullptr, false, "Target address is invalid: invalid address format"},
      {"relay.example:-1", false, nullptr, false, "Target address is invalid: invalid address format"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = parse_socks_target(c.text);
    ASSERT_EQ(t.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(t.error(), c.error);
      continue;
    }
    if (c.as_address) {
      EXPECT_EQ(std::get<asio::ip::address>(t->host).to_string(), c.host);
    } else {
      EXPECT_EQ(std::get<std::string>(t->host), c.host);
    }
  }
  EXPECT_EQ(parse_socks_target(std::string(256, 'a') + ":1").error(), "Target address is invalid: overlong domain");
  EXPECT_TRUE(parse_socks_target(std::string(255, 'a') + ":1").has_value());
}

TEST(IpPort, OnlyAddressesWithPorts) {
  EXPECT_TRUE(parse_ip_port("127.0.0.1:1080"));
  EXPECT_TRUE(parse_ip_port("[::1]:1080"));
  for (const char* bad : {"localhost:1080", "::1:1080", "127.0.0.1", "127.0.0.1:", "127.0.0.1:+1", "127.0.0.1:70000"}) {
    EXPECT_FALSE(parse_ip_port(bad)) << bad;
  }
}

// The tunnel's frames through our SOCKS5 proxy to a fake relay.
class TunnelTest : public ::testing::Test {
 protected:
  Socks5Proxy proxy;
  TunnelTransport transport_to(uint16_t relay_port, std::optional<mavo::crypto::Signer> signer = {}) {
    return TunnelTransport("127.0.0.1:" + std::to_string(relay_port), std::move(signer), loopback(proxy.port()));
  }
};

TEST_F(TunnelTest, ReplyLengthBounds) {
  struct Case {
    base::Bytes raw;
    const char* error;  // nullptr: a blob is decoded
  };
  base::Bytes exact = framed(wire::encode_reply(wire::ReplyBlob{base::Bytes(wire::kMaxReplyFrame - 5, 7)}));
  const Case cases[] = {
      {exact, nullptr},
      {with_prefix(wire::kMaxReplyFrame + 1, 0), "relay transport: frame too large"},
      {with_prefix(0, 0), "relay transport: frame ended unexpectedly"},
      {framed({0x05}), "relay transport: unknown frame tag 5"},
  };
  for (const auto& c : cases) {
    FakeFramesServer relay([&](const base::Bytes&) { return c.raw; });
    auto t = transport_to(relay.port());
    auto r = run(t.fetch_key_package("someone"));
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.error);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      ASSERT_TRUE(r->has_value());
      EXPECT_EQ((*r)->size(), wire::kMaxReplyFrame - 5);
    }
  }
}

TEST_F(TunnelTest, RelayGoneAfterLengthIsAnIoFailure) {
  FakeFramesServer relay([](const base::Bytes&) { return with_prefix(10, 0); });
  auto t = transport_to(relay.port());
  auto r = run(t.dequeue("m"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "relay transport: End of file");
}

TEST_F(TunnelTest, FramesAndAddressesReachTheRelay) {
  auto me = mavo::test::test_signer(4);
  FakeFramesServer relay([](const base::Bytes& req) {
    auto q = wire::decode_request(req);
    if (q && std::holds_alternative<wire::Dequeue>(*q)) return framed(wire::encode_reply(wire::ReplyBlob{{1, 2, 3}}));
    return framed(wire::encode_reply(wire::ReplyAck{}));
  });
  auto t = transport_to(relay.port(), me);
  std::string own = "grp-9::" + me.identity();
  ASSERT_TRUE(run(t.enqueue(own, base::Bytes{5})).has_value());
  auto got = run(t.dequeue(own));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(**got, (base::Bytes{1, 2, 3}));
  // A host name reaches the proxy unresolved.
  TunnelTransport named("localhost:" + std::to_string(relay.port()), std::nullopt, loopback(proxy.port()));
  ASSERT_TRUE(run(named.publish_key_package(me.identity(), base::Bytes{1})).has_value());

  auto reqs = relay.requests();
  ASSERT_EQ(reqs.size(), 3u);
  auto enq = std::get<wire::Enqueue>(*wire::decode_request(reqs[0]));
  EXPECT_TRUE(enq.auth.sender.empty());  // a group mailbox is not signed
  auto deq = std::get<wire::Dequeue>(*wire::decode_request(reqs[1]));
  EXPECT_EQ(deq.auth.sender, me.identity());
  EXPECT_EQ(deq.auth.sig.size(), 64u);

  auto seen = proxy.connects();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].address_type, 1);
  EXPECT_EQ(seen[0].host, "127.0.0.1");
  EXPECT_EQ(seen[2].address_type, 3);
  EXPECT_EQ(seen[2].host, "localhost");
  // One connection per operation.
  EXPECT_EQ(relay.connections(), 3);
}

TEST_F(TunnelTest, FrankedEnqueueIsPlainAndCountIsUnknown) {
  FakeFramesServer relay([](const base::Bytes&) { return framed(wire::encode_reply(wire::ReplyNack{})); });
  auto t = transport_to(relay.port());
  std::array<uint8_t, 32> key;
  key.fill(9);
  auto r = run(t.enqueue_franked("a__b::b", base::Bytes{1}, FrankingData("a__b::b", key, 5)));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "relay transport: relay rejected: queue full, retry later");
  ASSERT_EQ(relay.requests().size(), 1u);
  EXPECT_TRUE(std::holds_alternative<wire::Enqueue>(*wire::decode_request(relay.requests()[0])));
  EXPECT_EQ(run(t.key_package_count("x")), std::nullopt);
  EXPECT_EQ(relay.requests().size(), 1u);
}

// Over the frames an epoch is held only on Ack and taken only on Taken. Every other answer
// is a failure, Nack included, which a relay that does not know the frame answers: a
// commit is never sent unclaimed because the relay said no.
TEST_F(TunnelTest, AnEpochIsHeldOnlyWhenTheRelaySaysSo) {
  using Claim = RelayTransport::EpochClaim;
  struct Case {
    const char* what;
    base::Bytes reply;
    std::optional<Claim> claim;  // none: a failure
    bool released;
  };
  const Case cases[] = {
      {"held", wire::encode_reply(wire::ReplyAck{}), Claim::Granted, true},
      {"taken", wire::encode_reply(wire::ReplyTaken{}), Claim::Taken, false},
      {"refused, or a relay without the frame", wire::encode_reply(wire::ReplyNack{}), std::nullopt, false},
      {"an empty answer", wire::encode_reply(wire::ReplyEmpty{}), std::nullopt, false},
      {"a blob", wire::encode_reply(wire::ReplyBlob{{1}}), std::nullopt, false},
      {"taken, with more after it", {0x14, 0x00}, std::nullopt, false},
      {"an unknown tag", {0x15}, std::nullopt, false},
  };
  const std::string name(64, 'e'), digest(64, '7');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeFramesServer relay([&](const base::Bytes&) { return framed(c.reply); });
    auto t = transport_to(relay.port());
    auto claimed = run(t.claim_epoch(name, digest));
    ASSERT_EQ(claimed.has_value(), c.claim.has_value()) << (claimed ? "" : claimed.error().message());
    if (c.claim) {
      EXPECT_EQ(*claimed, *c.claim);
    }
    EXPECT_EQ(run(t.release_epoch(name, digest)).has_value(), c.released);
    auto reqs = relay.requests();
    ASSERT_EQ(reqs.size(), 2u);
    const wire::RelayRequest claim = wire::ClaimEpoch{name, digest}, release = wire::ReleaseEpoch{name, digest};
    EXPECT_EQ(wire::decode_request(reqs[0]), claim);
    EXPECT_EQ(wire::decode_request(reqs[1]), release);
  }
}

TEST_F(TunnelTest, ExchangeEndsAtItsDeadline) {
  FakeFramesServer relay([](const base::Bytes&) { return std::nullopt; });
  auto t = transport_to(relay.port());
  auto r = run(t.exchange(wire::Dequeue{"m", {}}, std::chrono::milliseconds(200)));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "relay transport: timed out");
}

TEST(TunnelProxy, AuthenticatingProxyRefusesTheGreeting) {
  Socks5Proxy strict({.credentials = std::pair<std::string, std::string>("u", "p")});
  FakeFramesServer relay([](const base::Bytes&) { return framed(wire::encode_reply(wire::ReplyAck{})); });
  TunnelTransport t("127.0.0.1:" + std::to_string(relay.port()), std::nullopt, loopback(strict.port()));
  auto r = run(t.enqueue("m", base::Bytes{1}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "relay transport: No acceptable auth methods");
  EXPECT_TRUE(relay.requests().empty());
}

TEST(TunnelProxy, BadTargetFailsEveryOperation) {
  Socks5Proxy proxy;
  TunnelTransport t("no-port-here", std::nullopt, loopback(proxy.port()));
  auto r = run(t.dequeue("m"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "relay transport: Target address is invalid: invalid address format");
}
