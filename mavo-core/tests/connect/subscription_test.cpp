/*
 * Drives the path from a subscription address to a running local proxy. Text is split into
 * supported proxy links, each link gets a display name, and a chosen link becomes a sidecar
 * configuration that the rest of the program then uses as its proxy. In between sits the guarded
 * fetch, which resolves a host, checks the addresses it got, connects to a checked one and repeats
 * this for redirects. The fetch refuses loopback, so tests that need a local server first change a
 * shared allow list or name a test site, and undo that when they end.
 */
#include <gtest/gtest.h>

#include "connect_fixture.h"
#include "mavo/core/connect/connect_commands.h"
#include "mavo/core/connect/proxy_link.h"
#include "mavo/core/connect/subscription.h"
#include "mavo/core/fetch/guarded_fetch.h"
#include "mavo/tools/socks5_proxy.h"

using namespace mavo::core;
using mavo::test::CannedResponse;
using mavo::test::FakeHttpServer;
using mavo::test::run;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using V = std::vector<std::string>;

namespace {

// Drains the line iterator until it yields nothing, storing what it gives as strings so that whole
// results can be compared at once.
V lines_of(std::string_view text) {
  V out;
  ProxyLinkLines lines(text);
  while (auto l = lines.next()) out.push_back(*l);
  return out;
}

// Lets the fetch reach stand-ins on 127.0.0.1 for the test's lifetime.
struct AllowLoopback {
  // The list is shared by every fetch in the process, and the destructor empties it instead of
  // restoring an earlier one. Two of these must therefore not be nested: the end of the inner one
  // would also withdraw what the outer one allowed.
  AllowLoopback() { allow_addresses_for_tests({asio::ip::make_address("127.0.0.1")}); }
  ~AllowLoopback() { allow_addresses_for_tests({}); }
};

// Turns standard base64 into the form used in URLs: '+' becomes '-', '/' becomes '_', and the
// trailing '=' go. "ab+/cQ==" comes out as "ab-_cQ".
std::string url_safe_unpadded(std::string b64) {
  for (char& c : b64) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return b64;
}

// Mixes what a reader of such lists has to cope with: CRLF and LF endings, padding spaces, an
// unsupported scheme, a comment, a blank line, a scheme in capitals and a last line without a
// newline. The "~~~>>>" starts at byte 36, a multiple of three, so it encodes as "fn5+Pj4+" and
// gives the URL form of base64 a '+' to replace. The 190 bytes also leave '=' padding to strip.
const char* kSubscription =
    "vless://id@h.example:443#A%20name%20~~~>>>\r\n"
    "  trojan://p@t.example:1  \n"
    "http://nope\n"
    "# comment\n"
    "\n"
    "SS://YWVzLTI1Ni1nY206cGFzcw==@10.0.0.1:8388\n"
    "socks5://[fd00::1]:1080#%20\n"
    "vmess://eyJhZGQiOiJhIn0=";

// The names expected for the five supported links above, in the same order. A usable fragment
// wins; "#%20" decodes to a blank, so that entry falls back to scheme, host and port, with the
// IPv6 brackets dropped.
const V kNames = {"A name ~~~>>>", "trojan t.example:1", "SS 10.0.0.1:8388", "socks5 fd00::1:1080", "vmess"};

}  // namespace

// A line counts when its scheme is a known one followed by "://", whatever the case of its
// letters. Surrounding whitespace goes, but the link itself is kept exactly as written, capitals
// and percent escapes included.
TEST(Subscription, SupportedLinesOnly) {
  EXPECT_EQ(lines_of(""), V{});
  EXPECT_EQ(lines_of("\n\n"), V{});
  EXPECT_EQ(lines_of("Hy2://a@b:1\r\nTUIC://x\r\n\tsocks://s:1 \nftp://x\nss:/x\nhysteria2://a@b:2"),
            (V{"Hy2://a@b:1", "TUIC://x", "socks://s:1", "hysteria2://a@b:2"}));
  EXPECT_EQ(lines_of(kSubscription), (V{"vless://id@h.example:443#A%20name%20~~~>>>", "trojan://p@t.example:1",
                                        "SS://YWVzLTI1Ni1nY206cGFzcw==@10.0.0.1:8388", "socks5://[fd00::1]:1080#%20",
                                        "vmess://eyJhZGQiOiJhIn0="}));
}

// A fragment is percent-decoded and used whole, so " padded " keeps its spaces. When it is empty
// or blank the name is built from scheme, host and port. When these cannot be had, as with port
// 99999, which is above 65535, only the scheme is left.
TEST(Subscription, EntryNames) {
  struct Case {
    const char* line;
    const char* name;
  };
  const Case cases[] = {
      {"vless://id@h:1#%D0%98%D0%BC%D1%8F", "\xD0\x98\xD0\xBC\xD1\x8F"},
      {"vless://id@h:1# padded ", " padded "},
      {"vless://id@h:1#", "vless h:1"},
      {"VLESS://id@[2001:db8::1]:443#%20", "VLESS 2001:db8::1:443"},
      {"vmess://eyJhZGQiOiJhIn0=", "vmess"},
      {"ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpwQHNzOndAcmRAMS4yLjMuNDo4Mzg4", "ss"},
      {"tuic://u:p@t:99999", "tuic"},
  };
  for (const auto& c : cases) EXPECT_EQ(subscription_entry_name(c.line), c.name) << c.line;
}

// Compares the whole configuration as text, so key order matters as well as content. The cases
// vary the fingerprint and multiplexing choices over several link types, since neither choice
// applies to every type.
TEST(UserLink, ConfigAroundTheOutbound) {
  struct Case {
    const char* link;
    // Overrides the fingerprint named in the link: "safari" replaces the link's "firefox". An
    // empty string names none, and the trojan case then gets "chrome". It shows only where the
    // outbound has a "tls" block; the plain vless, ss and socks cases ignore "ios".
    std::optional<std::string> fingerprint;
    // Asks for multiplexing. Only the vless case gains a "multiplex" block, and its output no
    // longer carries the flow named in the link; tuic and socks are the same as without it.
    bool mux;
    const char* outbound;
  };
  const Case cases[] = {
      {"vless://id@h:1?flow=xtls-rprx-vision&security=tls", std::nullopt, true,
       R"({"multiplex":{"enabled":true,"padding":true,"protocol":"h2mux"},"server":"h","server_port":1,)"
       R"("tls":{"enabled":true,"server_name":"h","utls":{"enabled":true,"fingerprint":"chrome"}},)"
       R"("type":"vless","uuid":"id"})"},
      {"tuic://u:p@t:1", std::nullopt, true,
       R"({"congestion_control":"bbr","password":"p","server":"t","server_port":1,)"
       R"("tls":{"enabled":true,"server_name":"t"},"type":"tuic","udp_relay_mode":"native","uuid":"u",)"
       R"("zero_rtt_handshake":true})"},
      {"trojan://p@t:1?fp=firefox", "safari", false,
       R"({"password":"p","server":"t","server_port":1,"tls":{"enabled":true,"server_name":"t",)"
       R"("utls":{"enabled":true,"fingerprint":"safari"}},"type":"trojan"})"},
      {"hy2://p@h:1", "ios", false,
       R"({"password":"p","server":"h","server_port":1,"tls":{"enabled":true,"server_name":"h",)"
       R"("utls":{"enabled":true,"fingerprint":"ios"}},"type":"hysteria2"})"},
      {"socks://s:1", "ios", true, R"({"server":"s","server_port":1,"type":"socks","version":"5"})"},
      {"ss://YWVzLTI1Ni1nY206cGFzcw==@s:1", "ios", false,
       R"({"method":"aes-256-gcm","password":"pass","server":"s","server_port":1,"type":"shadowsocks"})"},
      {"vless://id@h:1", "ios", false, R"({"server":"h","server_port":1,"type":"vless","uuid":"id"})"},
      {"trojan://p@t:1", "", false,
       R"({"password":"p","server":"t","server_port":1,"tls":{"enabled":true,"server_name":"t",)"
       R"("utls":{"enabled":true,"fingerprint":"chrome"}},"type":"trojan"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    auto outbound = parse_proxy_link(c.link);
    // Must stop here on failure, because the next statement dereferences the result. This leaves
    // the whole test, so later cases do not run.
    ASSERT_TRUE(outbound.has_value());
    EXPECT_EQ(user_link_config(*outbound, c.fingerprint, c.mux),
              std::string(R"({"inbounds":[{"listen":"127.0.0.1","listen_port":2090,"type":"socks"}],"outbounds":[)") +
                  c.outbound + "]}");
  }
}

// A real server listens on the loopback port, so an address that slipped through would bring back
// "secret" instead of failing by chance.
TEST(GuardedFetch, PrivateAddressesAreNeverFetched) {
  FakeHttpServer server([](const auto&) { return CannedResponse{200, "secret"}; });
  std::string port = std::to_string(server.port());
  for (const std::string& url : V{"http://127.0.0.1:" + port + "/", "http://localhost:" + port + "/", "http://[::1]:" + port,
                          "http://10.0.0.1:" + port, "http://169.254.169.254/latest", "http://0x7f.1:" + port,
                          "http://2130706433:" + port, "ftp://127.0.0.1:" + port, "not a url", "http://:80/"}) {
    EXPECT_EQ(run(preview_get_text(url, std::nullopt, 100)), std::nullopt) << url;
  }
  // An empty result could also come from a request that was made and then failed. That the server
  // saw nothing shows that the refusal came before any request.
  EXPECT_TRUE(server.seen().empty());
}

TEST(GuardedFetch, AHostNameThatCannotBeConvertedIsRefusedAndFreed) {
  // A private-use character has no ASCII form under any locale, so nothing is looked up;
  // libcurl hands back the unconverted name with its error, which the leak check watches.
  for (const std::string url : {"http://\xEE\x80\x80.example/", "https://a\xEE\x80\x80" "b.example:8443/x?y"}) {
    EXPECT_EQ(run(preview_get_text(url, std::nullopt, 100)), std::nullopt) << url;
    EXPECT_EQ(run(preview_fetch_image_base64(url, std::nullopt)), std::nullopt) << url;
    // The same refusal has to hold for the parsing step by itself, not just for the two fetches
    // above.
    EXPECT_EQ(preview_target(url), std::nullopt) << url;
  }
  // Beside them, what the fetch takes from a link it can read.
  auto t = preview_target(" https://h.example:8443/x?y ");
  // The spaces around the link are trimmed from the stored URL too, while its path and query stay
  // as they were.
  ASSERT_TRUE(t);
  EXPECT_EQ(t->host, "h.example");
  EXPECT_EQ(t->port, 8443);
  EXPECT_EQ(t->url, "https://h.example:8443/x?y");
  // With no port in the link, the scheme supplies it: 80 for http.
  EXPECT_EQ(preview_target("http://h.example/").value().port, 80);
  EXPECT_EQ(preview_target("ftp://h.example/"), std::nullopt);
}

// One refused address condemns the whole answer, since a host that mixes public and private
// addresses could otherwise be used to reach the private one. If all pass, the first is returned,
// and that is the endpoint to connect to.
TEST(GuardedFetch, HostCheckOfEveryResolvedAddress) {
  using Endpoints = std::vector<tcp::endpoint>;
  // Builds a resolver that gives a fixed answer for any host and port, so these checks depend on
  // no real DNS. The inner lambda holds its own copy of the answer and can outlive this call.
  auto resolver_of = [](std::optional<Endpoints> answer) {
    return [answer](const std::string&, uint16_t) { return answer; };
  };
  auto ep = [](const char* a) { return tcp::endpoint(asio::ip::make_address(a), 443); };
  EXPECT_EQ(run(preview_check_host("mixed.test", 443, resolver_of(Endpoints{ep("1.1.1.1"), ep("10.0.0.1")}))),
            std::nullopt);
  EXPECT_EQ(run(preview_check_host("mixed.test", 443, resolver_of(Endpoints{ep("2606:4700::1"), ep("::ffff:127.0.0.1")}))),
            std::nullopt);
  EXPECT_EQ(run(preview_check_host("public.test", 443, resolver_of(Endpoints{ep("1.1.1.1"), ep("8.8.8.8")}))),
            ep("1.1.1.1"));
  // A lookup that succeeds with no addresses is treated like one that fails, which the next line
  // covers.
  EXPECT_EQ(run(preview_check_host("empty.test", 443, resolver_of(Endpoints{}))), std::nullopt);
  EXPECT_EQ(run(preview_check_host("none.test", 443, resolver_of(std::nullopt))), std::nullopt);
  // The test seam lets exactly the named address through, nothing around it.
  AllowLoopback allow;
  EXPECT_EQ(run(preview_check_host("127.0.0.1", 80)), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 80));
  EXPECT_EQ(run(preview_check_host("127.0.0.2", 80)), std::nullopt);
  EXPECT_EQ(run(preview_check_host("x", 80, resolver_of(Endpoints{ep("127.0.0.1"), ep("192.168.1.1")}))), std::nullopt);
}

// Names the test site for the test's lifetime, as builds with tests do at their start.
struct NamedTestSite {
  explicit NamedTestSite(uint16_t port) {
    name_site_for_tests(std::string(kTestSiteName), tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }
  // Takes the name back, so that later tests see the state of a program in which no site was
  // named.
  ~NamedTestSite() { name_site_for_tests("", {}); }
};

// The first pass runs with no site named, the second inside a scope that names one, and the last
// check after that scope has ended. The same host cases are used in both passes, so any difference
// comes from the naming alone.
TEST(GuardedFetch, TheTestSiteNameStandsForItsAddressAndPortAloneAndOnlyWhenNamed) {
  // Declared before the server because its handler holds references to them. They are filled in
  // once the ports are known, and no request is made before that.
  std::string loopback_page, other_port_page;
  FakeHttpServer server([&](const mavo::test::SeenRequest& r) -> CannedResponse {
    if (r.target == "/to-loopback") return {302, "", {{"Location", loopback_page}}};
    if (r.target == "/to-itself") return {302, "", {{"Location", "/page"}}};
    if (r.target == "/to-other-port") return {302, "", {{"Location", other_port_page}}};
    return {200, "the page"};
  });
  // Some other local service of the test machine.
  FakeHttpServer other([](const auto&) { return CannedResponse{200, "secret"}; });
  const uint16_t site_port = server.port();
  const std::string port = std::to_string(site_port);
  loopback_page = "http://127.0.0.1:" + port + "/page";
  const std::string site = "http://" + std::string(kTestSiteName) + ":" + port;
  const std::string other_site = "http://" + std::string(kTestSiteName) + ":" + std::to_string(other.port());
  other_port_page = other_site + "/page";
  // Repeats the requested port in its answer, so a result equal to at_site also shows that the
  // port was passed along.
  auto loopback_resolver = [](const std::string&, uint16_t p) {
    return std::optional<std::vector<tcp::endpoint>>({tcp::endpoint(asio::ip::make_address("127.0.0.1"), p)});
  };
  // ADD_FAILURE marks the test as failed but does not leave the function, so an answer must still
  // be returned.
  auto no_lookup = [](const std::string&, uint16_t) -> std::optional<std::vector<tcp::endpoint>> {
    ADD_FAILURE() << "looked up";
    return std::nullopt;
  };
  const auto at_site = tcp::endpoint(asio::ip::make_address("127.0.0.1"), site_port);
  struct Case {
    const char* name;
    std::string host;
    // The endpoint expected while the site is named. Without a name every case is refused, so that
    // pass needs no field.
    std::optional<tcp::endpoint> when_named;
  };
  const std::vector<Case> cases = {
      {"the name", std::string(kTestSiteName), at_site},
      {"the name in capitals", "PREVIEW.MAVO.TEST", at_site},
      {"a name below it", "x." + std::string(kTestSiteName), std::nullopt},
      {"the address itself", "127.0.0.1", std::nullopt},
      {"localhost", "localhost", std::nullopt},
  };
  // Unnamed, as in the shipped program: the name is looked up like any other (here by a
  // resolver that answers loopback, so no lookup leaves the machine), and refused.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(preview_check_host(c.host, site_port, loopback_resolver)), std::nullopt);
  }
  {
    NamedTestSite named(site_port);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(run(preview_check_host(c.host, site_port, loopback_resolver)), c.when_named);
    }
    // No lookup is made for the name, at its port or any other; other ports are refused.
    EXPECT_EQ(run(preview_check_host(std::string(kTestSiteName), site_port, no_lookup)), at_site);
    // The cast is needed because site_port + 1 is an int, while the list holds uint16_t. At 65535
    // the sum wraps to 0, which is still a different port.
    for (uint16_t p : {uint16_t{80}, uint16_t{443}, other.port(), static_cast<uint16_t>(site_port + 1)}) {
      EXPECT_EQ(run(preview_check_host(std::string(kTestSiteName), p, no_lookup)), std::nullopt) << p;
    }
    EXPECT_EQ(run(preview_get_text(site + "/page", std::nullopt, 100)), "the page");
    EXPECT_EQ(run(preview_get_text(site + "/to-itself", std::nullopt, 100)), "the page");
    // A redirect from it to the bare address, or to the name at another port, is checked
    // like any other.
    EXPECT_EQ(run(preview_get_text(site + "/to-loopback", std::nullopt, 100)), std::nullopt);
    // The redirect itself is answered by the site and counts as a request there; its target is
    // refused before the other server hears of it.
    EXPECT_EQ(run(preview_get_text(site + "/to-other-port", std::nullopt, 100)), std::nullopt);
    EXPECT_EQ(run(preview_get_text("http://127.0.0.1:" + port + "/page", std::nullopt, 100)), std::nullopt);
    EXPECT_EQ(run(preview_get_text(other_site + "/page", std::nullopt, 100)), std::nullopt);
  }
  EXPECT_EQ(server.seen().size(), 5u);  // page, to-itself and its page, to-loopback, to-other-port
  EXPECT_TRUE(other.seen().empty());
  // The scope has ended and the name is gone, so the resolver's loopback answer is refused again.
  EXPECT_EQ(run(preview_check_host(std::string(kTestSiteName), site_port, loopback_resolver)), std::nullopt);
}

// The handler is a small map of redirects, and each path ends in the text, in a refused target or
// in a broken reply. Redirects may be relative or absolute, and every hop is checked again.
TEST(GuardedFetch, RedirectsCapAndTextDecoding) {
  AllowLoopback allow;
  // Filled in after the server has started, since its port is not known earlier. The handler reads
  // it by reference when a request comes.
  std::string base;
  FakeHttpServer server([&](const mavo::test::SeenRequest& r) -> CannedResponse {
    // Runs for every request, including those made after a redirect, so the header must survive
    // each hop.
    EXPECT_EQ(r.headers.at("user-agent"), "TelegramBot (like TwitterBot)");
    if (r.target == "/one") return {302, "", {{"Location", "/two"}}};
    if (r.target == "/two") return {301, "", {{"location", base + "/text"}}};
    if (r.target == "/three") return {307, "", {{"Location", "/one"}}};
    // Ends with two bytes of a three-byte UTF-8 character. Decoding must not fail on them:
    // together they become one U+FFFD, the bytes EF BF BD.
    if (r.target == "/text") return {200, "0123456789\xE2\x82"};
    if (r.target == "/ftp") return {302, "", {{"Location", "ftp://127.0.0.1/x"}}};
    if (r.target == "/private") return {302, "", {{"Location", "http://127.0.0.2:1/"}}};
    if (r.target == "/nowhere") return {302, ""};
    if (r.target == "/bad-location") return {302, "", {{"Location", "/te\x01xt"}}};
    return {404, "missing"};
  });
  base = server.url();
  // The leading space checks that the address is trimmed. The cap counts bytes of the body before
  // decoding: with 11, ten digits and one stray byte remain, and the decoded text is 13 bytes
  // long.
  auto get = [&](const std::string& path, size_t cap = 1000) {
    return run(preview_get_text(" " + base + path, std::nullopt, cap));
  };
  EXPECT_EQ(get("/text"), "0123456789\xEF\xBF\xBD");
  EXPECT_EQ(get("/text", 4), "0123");
  EXPECT_EQ(get("/text", 11), "0123456789\xEF\xBF\xBD");  // a character cut at the cap
  EXPECT_EQ(get("/one"), "0123456789\xEF\xBF\xBD");       // two redirects, then the answer
  // The chain is /three, /one, /two, /text, which makes three redirects. /one alone needs two and
  // succeeds.
  EXPECT_EQ(get("/three"), std::nullopt);                 // a third redirect is one too many
  EXPECT_EQ(get("/ftp"), std::nullopt);
  EXPECT_EQ(get("/private"), std::nullopt);
  EXPECT_EQ(get("/nowhere"), std::nullopt);
  EXPECT_EQ(get("/bad-location"), std::nullopt);
  // The reply has a body, "missing", but an error status yields no text.
  EXPECT_EQ(get("/404"), std::nullopt);
}

TEST(GuardedFetch, ThroughTheProxy) {
  AllowLoopback allow;
  FakeHttpServer server([](const auto&) { return CannedResponse{200, "via proxy"}; });
  mavo::tools::Socks5Proxy socks({.credentials = std::pair<std::string, std::string>("u", "p")});
  ProxyConfig proxy{"127.0.0.1", "u", "p", socks.port()};
  EXPECT_EQ(run(preview_get_text(server.url() + "/", proxy, 100)), "via proxy");
  // One login shows that the user name and password reached the proxy and were accepted.
  EXPECT_EQ(socks.logins(), 1);
  ASSERT_EQ(socks.connects().size(), 1u);
  EXPECT_EQ(socks.connects()[0].port, server.port());
  // An unusable proxy address never falls back to a direct request.
  ProxyConfig broken{"bad host", "", "", 1080};
  EXPECT_EQ(run(preview_get_text(server.url() + "/", broken, 100)), std::nullopt);
  // Still the single request that came through the proxy. A direct attempt after the broken one
  // would have made it two.
  EXPECT_EQ(server.seen().size(), 1u);
}

// Behind the proxy the name is resolved and checked here, and the proxy is handed the
// checked address: a proxy that resolved the name itself could land anywhere.
TEST(GuardedFetch, TheProxyGetsTheCheckedAddressNotTheName) {
  // Both loopback addresses are allowed because "localhost" may resolve to either, depending on
  // the machine.
  allow_addresses_for_tests({asio::ip::make_address("127.0.0.1"), asio::ip::make_address("::1")});
  FakeHttpServer server([](const auto&) { return CannedResponse{200, "pinned"}; });
  // Wherever "localhost" resolves first, the stand-in server listens on 127.0.0.1.
  mavo::tools::Socks5ProxyOptions options;
  options.hosts = {{"::1", "127.0.0.1"}};
  mavo::tools::Socks5Proxy socks(options);
  ProxyConfig proxy{"127.0.0.1", "", "", socks.port()};
  const std::string port = std::to_string(server.port());
  EXPECT_EQ(run(preview_get_text("http://LocalHost:" + port + "/", proxy, 100)), "pinned");
  ASSERT_EQ(socks.connects().size(), 1u);
  // In SOCKS5, address type 3 is a domain name; 1 and 4 are IPv4 and IPv6 addresses. Type 3 here
  // would mean that the proxy was left to resolve the name.
  EXPECT_NE(socks.connects()[0].address_type, 3) << socks.connects()[0].host;
  EXPECT_TRUE(socks.connects()[0].host == "127.0.0.1" || socks.connects()[0].host == "::1") << socks.connects()[0].host;
  // A name whose addresses are refused never reaches the proxy at all.
  allow_addresses_for_tests({});
  EXPECT_EQ(run(preview_get_text("http://localhost:" + port + "/", proxy, 100)), std::nullopt);
  EXPECT_EQ(socks.connects().size(), 1u);
}

// One list is served plain, as base64 with newlines around it, and as unpadded base64 in the URL
// alphabet. All three must give the same entries. The other bodies separate two failures: a list
// that was loaded but holds no links, and one that could not be loaded.
TEST(ImportSubscription, PlainAndBase64Bodies) {
  AllowLoopback allow;
  std::string b64 = base::base64_encode(base::to_bytes(kSubscription));
  std::map<std::string, std::string> bodies = {
      {"/plain", kSubscription},
      {"/b64", "\n" + b64 + "\n"},
      {"/b64url", url_safe_unpadded(b64)},
      {"/b64-no-links", base::base64_encode(base::to_bytes("no links here"))},
      {"/nothing", "just text\nftp://x\n"},
  };
  FakeHttpServer server([&](const mavo::test::SeenRequest& r) -> CannedResponse {
    auto it = bodies.find(r.target);
    // A path missing from the map, such as "/500" below, gets an error status.
    if (it == bodies.end()) return {500, ""};
    return {200, it->second};
  });
  ProxyState proxy;
  for (const char* path : {"/plain", "/b64", "/b64url"}) {
    SCOPED_TRACE(path);
    auto r = run(import_subscription(proxy, "  " + server.url() + path + "\n"));
    ASSERT_TRUE(r.has_value()) << r.error();
    // Checked before the loop so that a wrong count is reported by itself and not as a mismatch of
    // long lists.
    ASSERT_EQ(r->size(), kNames.size());
    V names, links;
    for (const auto& e : *r) {
      names.push_back(e["name"]);
      links.push_back(e["link"]);
    }
    EXPECT_EQ(names, kNames);
    EXPECT_EQ(links, lines_of(kSubscription));  // private and public servers alike, as written
  }
  for (const char* path : {"/b64-no-links", "/nothing"}) {
    auto r = run(import_subscription(proxy, server.url() + path));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "в подписке нет поддерживаемых ссылок");
  }
  // Five ways to fail before there is a body to read: an error status, a scheme that is not
  // fetched, an address that is not allowed, a port where nothing listens, and no address at all.
  // They share one message.
  for (const std::string& url : V{server.url() + "/500", "ftp://127.0.0.1/x", "http://10.0.0.1/s",
                                  "http://127.0.0.1:" + std::to_string(mavo::test::free_port()) + "/", ""}) {
    auto r = run(import_subscription(proxy, url));
    ASSERT_FALSE(r.has_value()) << url;
    EXPECT_EQ(r.error(), "не удалось загрузить подписку");
  }
}

// A body over the limit is shortened, not refused, so links before the cut are still imported and
// a link that straddles it arrives incomplete.
TEST(ImportSubscription, BodyIsCutAtTheLimit) {
  AllowLoopback allow;
  std::string body(kSubscriptionMaxBytes - 40, ' ');
  body += "\ntrojan://p@h:1\ntrojan://password-cut-off@host:443\ntrojan://after@h:1\n";
  ASSERT_GT(body.size(), kSubscriptionMaxBytes);
  FakeHttpServer server([&](const auto&) { return CannedResponse{200, body}; });
  ProxyState proxy;
  auto r = run(import_subscription(proxy, server.url()));
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0]["link"], "trojan://p@h:1");
  std::string cut = (*r)[1]["link"];
  // Checks only that the link was cut somewhere after "pass", not the exact byte.
  EXPECT_TRUE(cut.starts_with("trojan://pass")) << cut;
  EXPECT_LT(cut.size(), std::string("trojan://password-cut-off@host:443").size());
}

// Follows one link after another through the same three states, so each start replaces the sidecar
// of the one before, and the pin and proxy carry over between calls.
TEST(UserLink, StartsTheSidecarOnTheLink) {
  {
    // The port is fixed, so another program may hold it. Binding it here tells, and the error code
    // turns a failure into a skip instead of an exception. The inner scope closes the socket
    // before the sidecar needs the port.
    asio::io_context io;
    boost::system::error_code ec;
    tcp::acceptor probe(io);
    probe.open(tcp::v4(), ec);
    probe.bind({asio::ip::make_address("127.0.0.1"), kUserLinkSocksPort}, ec);
    if (ec) GTEST_SKIP() << "port 2090 is taken on this machine";
  }
  mavo::test::StandInSidecar sidecar;
  TunnelState tunnel;
  ProxyState proxy;
  ManualProxyState manual;
  auto r = run(set_user_proxy_link(tunnel, proxy, manual, " socks5://127.0.0.1:1080 ", std::nullopt, true, false));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, nlohmann::json(nullptr));
  EXPECT_FALSE(manual.on);
  // The program's proxy is the sidecar's local port 2090, not port 1080 from the link, which
  // appears only in the sidecar's own configuration.
  EXPECT_EQ(proxy.get(), (ProxyConfig{"127.0.0.1", "", "", 2090}));
  auto running = *tunnel.current();
  EXPECT_EQ(mavo::test::read_text(running.config_path),
            R"({"inbounds":[{"listen":"127.0.0.1","listen_port":2090,"type":"socks"}],"outbounds":[)"
            R"({"server":"127.0.0.1","server_port":1080,"type":"socks","version":"5"}]})");

  ASSERT_TRUE(run(set_user_proxy_link(tunnel, proxy, manual, "socks://127.0.0.1:1081", "", false, true)).has_value());
  EXPECT_TRUE(manual.on);
  ASSERT_TRUE(run(set_user_proxy_link(tunnel, proxy, manual, "socks://127.0.0.1:1082", "", false, false)).has_value());
  EXPECT_TRUE(manual.on);  // "pin" false leaves an earlier pin

  // A link that does not parse changes nothing.
  auto before = *tunnel.current();
  auto bad = run(set_user_proxy_link(tunnel, proxy, manual, "vless://nouser:1", std::nullopt, false, true));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "vless: нет uuid");
  // The same process id shows that the sidecar was left running, not stopped and started again.
  EXPECT_EQ(tunnel.current()->pid, before.pid);
  EXPECT_EQ(proxy.get()->port, 2090);
  stop_tunnel(tunnel, proxy);
}
