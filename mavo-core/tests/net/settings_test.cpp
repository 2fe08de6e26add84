#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "fakes.h"
#include "mavo/core/transport/relay_state.h"
#include "mavo/core/transport/transport_config.h"
#include "mavo/core/transport/tunnel_transport.h"
#include "mavo/tools/socks5_proxy.h"

using namespace mavo::core;
using mavo::test::run;
using nlohmann::json;

TEST(TransportSettings, JsonForms) {
  TransportState state;
  EXPECT_EQ(get_transport(state).dump(), R"({"kind":"http"})");
  ASSERT_TRUE(set_transport(state, json::parse(R"({"cert_path":"c.der","addr":"127.0.0.1:4433","kind":"quic"})")));
  EXPECT_EQ(get_transport(state).dump(), R"({"kind":"quic","addr":"127.0.0.1:4433","cert_path":"c.der"})");
  ASSERT_TRUE(set_transport(state, json::parse(R"({"kind":"socks","target":"relay:9","socks":"127.0.0.1:1080"})")));
  EXPECT_EQ(get_transport(state).dump(), R"({"kind":"socks","socks":"127.0.0.1:1080","target":"relay:9"})");

  const char* refused[] = {
      R"({"kind":"quic","addr":"127.0.0.1:4433"})", R"({"addr":"x"})", R"({"kind":"ftp"})", R"("http")",
      R"({"kind":"socks","socks":1,"target":"t"})",
  };
  for (const char* text : refused) {
    auto r = set_transport(state, json::parse(text));
    EXPECT_FALSE(r.has_value()) << text;
  }
  EXPECT_NE(set_transport(state, json::parse(R"({"kind":"ftp"})")).error().find("`http`, `quic`, `socks`"),
            std::string::npos);
  // The last accepted value stays in force.
  EXPECT_EQ(get_transport(state)["kind"], "socks");
  ASSERT_TRUE(set_transport(state, json::parse(R"({"kind":"http","addr":"dropped"})")));
  EXPECT_EQ(get_transport(state).dump(), R"({"kind":"http"})");
}

TEST(RelayAddress, SetRelayTrimsOrKeeps) {
  RelayState relay("https://old.example");
  for (const char* keep : {"", "   ", "/", "\xE3\x80\x80//"}) {
    set_relay(relay, keep);
    EXPECT_EQ(relay_base_url(relay), "https://old.example") << keep;
  }
  set_relay(relay, " https://new.example/base/// \n");
  EXPECT_EQ(relay_base_url(relay), "https://new.example/base");
}

TEST(RelayAddress, BotUrl) {
  RelayState relay("https://relay.example/root?q=1");
  EXPECT_EQ(*bot_url(relay, "my/bot", "avatar"), "https://relay.example/root/v1/bots/my%2Fbot/avatar?q=1");
  EXPECT_EQ(*bot_url(relay, "..", "info"), "https://relay.example/root/v1/bots/info?q=1");
  RelayState plain("http://127.0.0.1:8080");
  EXPECT_EQ(*bot_url(plain, "b%1", "x y"), "http://127.0.0.1:8080/v1/bots/b%251/x%20y");
  RelayState opaque("mailto:someone");
  EXPECT_FALSE(bot_url(opaque, "b", "l").has_value());
}

TEST(ProxySetting, StoreManualProxy) {
  ProxyState proxy;
  ManualProxyState manual;
  set_proxy(proxy, manual, true, "  10.0.0.1 ", 1080, "u", "p");
  EXPECT_EQ(proxy.get(), (ProxyConfig{"10.0.0.1", "u", "p", 1080}));
  EXPECT_TRUE(manual.on);
  set_proxy(proxy, manual, true, "   ", 1080, "u", "p");
  EXPECT_EQ(proxy.get(), std::nullopt);
  EXPECT_FALSE(manual.on);
  set_proxy(proxy, manual, true, "h", 1, "", "");
  set_proxy(proxy, manual, false, "h", 1, "", "");
  EXPECT_EQ(proxy.get(), std::nullopt);
  EXPECT_FALSE(manual.on);
}

TEST(ProxySetting, UpdaterProxyEncodesCredentials) {
  ProxyState proxy;
  EXPECT_EQ(updater_proxy(proxy), std::nullopt);
  proxy.set(ProxyConfig{"127.0.0.1", "", "ignored", 9050});
  EXPECT_EQ(updater_proxy(proxy), "socks5h://127.0.0.1:9050");
  proxy.set(ProxyConfig{"[::1]", "me@home", "p:w/d%", 9050});
  EXPECT_EQ(updater_proxy(proxy), "socks5h://me%40home:p%3Aw%2Fd%25@[::1]:9050");
}

TEST(ProxySetting, UnusableProxyGoesNowhere) {
  // A request that left without the proxy would reach this server.
  mavo::test::FakeHttpServer server([](const mavo::test::SeenRequest&) { return mavo::test::CannedResponse{200, "direct"}; });
  ProxyState proxy;
  proxy.set(ProxyConfig{"bad host", "", "", 1080});
  auto client = build_http_client(proxy);
  EXPECT_EQ(client->settings().proxy, "socks5h://127.0.0.1:1");
  auto r = run(client->send(http_get(server.url() + "/v1/x")));
  EXPECT_FALSE(r.has_value());
  EXPECT_TRUE(server.seen().empty());

  // With a usable proxy the client goes through it, with its login.
  mavo::tools::Socks5Proxy socks({.credentials = std::pair<std::string, std::string>("u", "p")});
  proxy.set(ProxyConfig{"127.0.0.1", "u", "p", socks.port()});
  auto via = run(build_http_client(proxy)->send(http_get(server.url() + "/v1/y")));
  ASSERT_TRUE(via.has_value()) << via.error();
  EXPECT_EQ(via->status, 200);
  EXPECT_EQ(socks.logins(), 1);
  proxy.set(std::nullopt);
  EXPECT_FALSE(build_http_client(proxy)->settings().proxy.has_value());
}

TEST(ProxySetting, TestProxyAnswers) {
  mavo::tools::Socks5Proxy open_proxy;
  mavo::tools::Socks5Proxy strict({.credentials = std::pair<std::string, std::string>("u", "p")});
  EXPECT_TRUE(run(test_proxy("127.0.0.1", open_proxy.port(), "", "")));
  // Asked with a login, a proxy that picks no authentication still passes, unasked.
  EXPECT_TRUE(run(test_proxy("127.0.0.1", open_proxy.port(), "u", "p")));
  EXPECT_TRUE(run(test_proxy("localhost", strict.port(), "u", "p")));
  EXPECT_FALSE(run(test_proxy("127.0.0.1", strict.port(), "u", "wrong")));
  EXPECT_FALSE(run(test_proxy("127.0.0.1", strict.port(), "", "")));
  EXPECT_EQ(open_proxy.logins() + strict.logins(), 2);

  // Nothing listening: false, quickly.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  uint16_t closed = a.local_endpoint().port();
  a.close();
  EXPECT_FALSE(run(test_proxy("127.0.0.1", closed, "", "")));
}

TEST(ProxySetting, TestProxyGivesUpAfterFourSeconds) {
  // A peer that accepts and never answers.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(run(test_proxy("127.0.0.1", silent.local_endpoint().port(), "", "")));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3900));
}

TEST(ConnectTransport, SettingErrors) {
  RelayState relay("http://127.0.0.1:1");
  ProxyState proxy;
  TransportState state;
  auto build = [&]() { return run(connect_transport(std::nullopt, relay, proxy, state)); };

  state.set(TransportQuic{"localhost:4433", "/nonexistent"});
  EXPECT_EQ(build().error(), "неверный QUIC-адрес (host:port)");
  state.set(TransportQuic{"127.0.0.1:4433", "/nonexistent/relay.der"});
  EXPECT_EQ(build().error(), "не прочитать QUIC-сертификат: No such file or directory");
  auto pem = std::filesystem::temp_directory_path() / "mavo-net-test-not-der.pem";
  { std::ofstream(pem) << "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"; }
  state.set(TransportQuic{"127.0.0.1:4433", pem.string()});
  auto not_der = build();
  ASSERT_FALSE(not_der.has_value());
  EXPECT_TRUE(not_der.error().starts_with("relay transport: ")) << not_der.error();
  std::filesystem::remove(pem);

  state.set(TransportSocks{"relay.example:1080", "t:1"});
  EXPECT_EQ(build().error(), "неверный SOCKS-адрес (host:port)");
  state.set(TransportSocks{"127.0.0.1:1080", "anything at all"});
  auto tunnel = build();
  ASSERT_TRUE(tunnel.has_value());
  EXPECT_EQ(dynamic_cast<TunnelTransport&>(**tunnel).target(), "anything at all");

  state.set(TransportHttp{});
  proxy.set(ProxyConfig{"::1", "", "", 1080});
  auto http = build();
  ASSERT_FALSE(http.has_value());
  EXPECT_TRUE(http.error().starts_with("relay transport: "));
  proxy.set(std::nullopt);
  auto ok = build();
  ASSERT_TRUE(ok.has_value());
  EXPECT_FALSE((*ok)->signer().has_value());
}
