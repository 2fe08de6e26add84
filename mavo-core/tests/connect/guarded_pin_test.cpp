// The guarded fetch connects only to the address it checked: the socket itself is pinned,
// so a name that libcurl looked up again could not lead elsewhere. And the image reads:
// type, exact and over-the-cap sizes.
#include <gtest/gtest.h>

#include "../net/fakes.h"
#include "mavo/core/fetch/guarded_fetch.h"
#include "mavo/core/transport/http_client.h"

namespace mavo::core::pin_test {

namespace asio = boost::asio;
using asio::ip::tcp;
using mavo::test::CannedResponse;
using mavo::test::FakeHttpServer;
using mavo::test::run;

TEST(GuardedPin, ASocketOpensOnlyToThePinnedAddress) {
  FakeHttpServer server([](const auto&) { return CannedResponse{200, "here"}; });
  auto client = HttpClient::build({});
  ASSERT_TRUE(client);
  const std::string port = std::to_string(server.port());
  HttpRequest req = http_get("http://pin.test:" + port + "/");
  req.resolve = {"pin.test:" + port + ":127.0.0.1"};
  req.only_address = tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port());
  auto ok = (*client)->perform(req);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->status, 200);
  // The name leads to 127.0.0.1, but the check approved another address: no connection.
  req.only_address = tcp::endpoint(asio::ip::make_address("127.0.0.2"), server.port());
  EXPECT_FALSE((*client)->perform(req));
  req.only_address = tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(server.port() + 1));
  EXPECT_FALSE((*client)->perform(req));
  EXPECT_EQ(server.seen().size(), 1u);
}

TEST(GuardedPin, ThePreviewClientIsPinnedDirectlyAndNotBehindAProxy) {
  const tcp::endpoint approved(asio::ip::make_address("203.0.113.5"), 443);
  auto direct = build_preview_client(std::nullopt, "Example.ORG", approved);
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->resolve, std::vector<std::string>{"example.org:443:203.0.113.5"});
  EXPECT_EQ(direct->get("https://example.org/").only_address, approved);
  auto proxied = build_preview_client(ProxyConfig{"127.0.0.1", "", "", 1080}, "example.org", approved);
  ASSERT_TRUE(proxied);
  EXPECT_FALSE(proxied->get("https://example.org/").only_address);
  EXPECT_EQ(proxied->client->settings().proxy, "socks5://127.0.0.1:1080");
}

TEST(GuardedImages, TypeAndSizeRules) {
  allow_addresses_for_tests({asio::ip::make_address("127.0.0.1")});
  constexpr size_t cap = 1000;
  FakeHttpServer server([](const mavo::test::SeenRequest& r) -> CannedResponse {
    if (r.target == "/exact") return {200, std::string(cap, 'x'), {{"Content-Type", "Image/WebP ; q=1"}}};
    if (r.target == "/over") return {200, std::string(cap + 1, 'x'), {{"Content-Type", "image/png"}}};
    if (r.target == "/html") return {200, "<html>", {{"Content-Type", "text/html"}}};
    if (r.target == "/short-type") return {200, "x", {{"Content-Type", "image"}}};
    if (r.target == "/untyped") return {200, "x"};
    if (r.target == "/moved") return {302, "", {{"Location", "/exact"}}};
    return {404, "", {{"Content-Type", "image/png"}}};
  });
  auto get = [&](const std::string& path) { return run(preview_get_bytes(server.url() + path, std::nullopt, cap)); };
  auto exact = get("/exact");
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->type, "image/webp");
  EXPECT_EQ(exact->bytes.size(), cap);
  EXPECT_TRUE(get("/moved"));
  for (const char* bad : {"/over", "/html", "/short-type", "/untyped", "/missing"}) EXPECT_FALSE(get(bad)) << bad;
  auto data = run(preview_fetch_image_base64(server.url() + "/exact", std::nullopt));
  ASSERT_TRUE(data);
  EXPECT_TRUE(data->starts_with("data:image/webp;base64,eHh4")) << data->substr(0, 40);
  allow_addresses_for_tests({});
}

}  // namespace mavo::core::pin_test
