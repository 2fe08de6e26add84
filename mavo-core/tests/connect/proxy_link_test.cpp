#include <gtest/gtest.h>

#include "mavo/core/connect/proxy_link.h"

using namespace mavo::core;

namespace {

struct LinkCase {
  const char* link;
  const char* outbound;  // compact JSON, or null when an error is expected
  const char* error;
};

void check(const LinkCase& c) {
  SCOPED_TRACE(c.link);
  auto r = parse_proxy_link(c.link);
  if (c.outbound) {
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(compact_json(*r), c.outbound);
  } else {
    ASSERT_FALSE(r.has_value()) << compact_json(*r);
    EXPECT_EQ(r.error(), c.error);
  }
}

}  // namespace

TEST(ProxyLink, EnvelopeAndHostPort) {
  const LinkCase cases[] = {
      {"  VLESS://id@h.example:443 \n", R"({"server":"h.example","server_port":443,"type":"vless","uuid":"id"})",
       nullptr},
      {"no link here", nullptr, "это не ссылка на прокси"},
      {"", nullptr, "это не ссылка на прокси"},
      {"HTTP://h:1", nullptr, "протокол не поддерживается: http"},
      {"://h:1", nullptr, "протокол не поддерживается: "},
      {"vless://h.example:443", nullptr, "vless: нет uuid"},
      {"vless://id@h.example", nullptr, "ждали host:port"},
      {"vless://id@h.example:99999", nullptr, "битый порт: 99999"},
      {"vless://id@h.example:", nullptr, "битый порт: "},
      {"vless://id@h.example:+", nullptr, "битый порт: +"},
      {"vless://id@h.example:-1", nullptr, "битый порт: -1"},
      {"vless://id@h.example:99999999999999999999999", nullptr, "битый порт: 99999999999999999999999"},
      {"vless://id@:443", nullptr, "пустой хост"},
      {"vless://id@[::1:443", nullptr, "незакрытая [IPv6]"},
      {"vless://id@[::1]", nullptr, "битый порт"},
      {"vless://id@[::1]x", nullptr, "битый порт"},
      {"vless://id@[::1]443", R"({"server":"::1","server_port":443,"type":"vless","uuid":"id"})", nullptr},
      {"vless://id@[::1]::443", R"({"server":"::1","server_port":443,"type":"vless","uuid":"id"})", nullptr},
      {"vless://id@h:+00080", R"({"server":"h","server_port":80,"type":"vless","uuid":"id"})", nullptr},
      {"vless://id@h:0", R"({"server":"h","server_port":0,"type":"vless","uuid":"id"})", nullptr},
      // The last '@' of the authority separates; a path and the name are ignored.
      {"vless://a@b@h:1/some/path#Name", R"({"server":"h","server_port":1,"type":"vless","uuid":"a@b"})",
       nullptr},
  };
  for (const auto& c : cases) check(c);
}

TEST(ProxyLink, Vless) {
  const LinkCase cases[] = {
      {"vless://id@[2001:db8::1]:443?security=tls",
       R"({"server":"2001:db8::1","server_port":443,"tls":{"enabled":true,"server_name":"2001:db8::1",)"
       R"("utls":{"enabled":true,"fingerprint":"chrome"}},"type":"vless","uuid":"id"})",
       nullptr},
      // "pbk" alone decides reality, whatever "security" says.
      {"vless://id@h:1?pbk=KEY&sid=ab&security=none&fp=firefox&flow=xtls-rprx-vision",
       R"({"flow":"xtls-rprx-vision","server":"h","server_port":1,"tls":{"enabled":true,)"
       R"("reality":{"enabled":true,"public_key":"KEY","short_id":"ab"},"server_name":"h",)"
       R"("utls":{"enabled":true,"fingerprint":"firefox"}},"type":"vless","uuid":"id"})",
       nullptr},
      {"vless://id@h:1?security=reality&peer=p.example",
       R"({"server":"h","server_port":1,"tls":{"enabled":true,"reality":{"enabled":true},)"
       R"("server_name":"p.example","utls":{"enabled":true,"fingerprint":"chrome"}},"type":"vless","uuid":"id"})",
       nullptr},
      {"vless://id@h:1?security=none", R"({"server":"h","server_port":1,"type":"vless","uuid":"id"})", nullptr},
      // ws with "sni": a tls because of "sni", and the Host taken from it.
      {"vless://id@h:1?type=ws&sni=s.example",
       R"({"server":"h","server_port":1,"tls":{"enabled":true,"server_name":"s.example",)"
       R"("utls":{"enabled":true,"fingerprint":"chrome"}},"transport":{"headers":{"Host":"s.example"},)"
       R"("path":"/","type":"ws"},"type":"vless","uuid":"id"})",
       nullptr},
      {"vless://id@h:1?type=ws&sni=s.example&host=w.example&path=%252Fws",
       R"({"server":"h","server_port":1,"tls":{"enabled":true,"server_name":"s.example",)"
       R"("utls":{"enabled":true,"fingerprint":"chrome"}},"transport":{"headers":{"Host":"w.example"},)"
       R"("path":"/ws","type":"ws"},"type":"vless","uuid":"id"})",
       nullptr},
      // No "sni": the Host is the URL's host; an empty path stays empty.
      {"vless://id@h:1?type=ws&path=",
       R"({"server":"h","server_port":1,"transport":{"headers":{"Host":"h"},"path":"","type":"ws"},)"
       R"("type":"vless","uuid":"id"})",
       nullptr},
      {"vless://id@h:1?security=tls&alpn=h2,,http/1.1&flow=",
       R"({"server":"h","server_port":1,"tls":{"alpn":["h2","","http/1.1"],"enabled":true,"server_name":"h",)"
       R"("utls":{"enabled":true,"fingerprint":"chrome"}},"type":"vless","uuid":"id"})",
       nullptr},
      // Repeated key: the last wins; a part without '=' is skipped.
      {"vless://id@h:1?type=grpc&serviceName=a&serviceName=b&junk&&",
       R"({"server":"h","server_port":1,"transport":{"service_name":"b","type":"grpc"},"type":"vless","uuid":"id"})",
       nullptr},
      {"vless://id@h:1?type=httpupgrade&host=u.example",
       R"({"server":"h","server_port":1,"transport":{"host":"u.example","path":"/","type":"httpupgrade"},)"
       R"("type":"vless","uuid":"id"})",
       nullptr},
      {"vless://id@h:1?type=quic", R"({"server":"h","server_port":1,"type":"vless","uuid":"id"})", nullptr},
      {"vless://%41b%zz%@h:1", R"({"server":"h","server_port":1,"type":"vless","uuid":"Ab%zz%"})", nullptr},
  };
  for (const auto& c : cases) check(c);
}

TEST(ProxyLink, Trojan) {
  const LinkCase cases[] = {
      {"trojan://p%40ss@t.example:443#n",
       R"({"password":"p@ss","server":"t.example","server_port":443,"tls":{"enabled":true,)"
       R"("server_name":"t.example","utls":{"enabled":true,"fingerprint":"chrome"}},"type":"trojan"})",
       nullptr},
      // No Host fix-up for ws.
      {"trojan://p@t:1?type=ws&sni=s",
       R"({"password":"p","server":"t","server_port":1,"tls":{"enabled":true,"server_name":"s",)"
       R"("utls":{"enabled":true,"fingerprint":"chrome"}},"transport":{"headers":{"Host":""},"path":"/",)"
       R"("type":"ws"},"type":"trojan"})",
       nullptr},
      {"trojan://t:1", nullptr, "trojan: нет пароля"},
  };
  for (const auto& c : cases) check(c);
}

TEST(ProxyLink, Vmess) {
  const LinkCase cases[] = {
      // {"add":"v.example","port":"443","id":"uuid-1","tls":"tls","sni":"","net":"ws"}
      {"vmess://eyJhZGQiOiJ2LmV4YW1wbGUiLCJwb3J0IjoiNDQzIiwiaWQiOiJ1dWlkLTEiLCJ0bHMiOiJ0bHMiLCJzbmkiOiIiLCJuZXQiOiJ3cyJ9#x",
       R"({"alter_id":0,"security":"auto","server":"v.example","server_port":443,"tls":{"enabled":true,)"
       R"("server_name":"","utls":{"enabled":true,"fingerprint":"chrome"}},"transport":{"headers":{"Host":""},)"
       R"("path":"/","type":"ws"},"type":"vmess","uuid":"uuid-1"})",
       nullptr},
      // port 70000 kept, "aid" as "+2", grpc from "path", server name from "host".
      {"vmess://eyJhZGQiOiJ2LmV4YW1wbGUiLCJwb3J0Ijo3MDAwMCwiaWQiOiJ1IiwiYWlkIjoiKzIiLCJzY3kiOiJjaGFjaGEyMC1wb2x5MTMwNSIsInRscyI6InRscyIsImhvc3QiOiJoLmV4YW1wbGUiLCJuZXQiOiJncnBjIiwicGF0aCI6InN2YyJ9",
       R"({"alter_id":2,"security":"chacha20-poly1305","server":"v.example","server_port":70000,"tls":{"enabled":true,)"
       R"("server_name":"h.example","utls":{"enabled":true,"fingerprint":"chrome"}},"transport":{"service_name":"svc",)"
       R"("type":"grpc"},"type":"vmess","uuid":"u"})",
       nullptr},
      {"vmess://eyJhZGQiOiJhIiwicG9ydCI6LTF9", nullptr, "vmess: нет порта"},
      {"vmess://eyJhZGQiOiJhIiwicG9ydCI6MS41fQ==", nullptr, "vmess: нет порта"},
      {"vmess://eyJhZGQiOiJhIiwicG9ydCI6IiJ9", nullptr, "vmess: нет порта"},
      {"vmess://eyJhZGQiOiJhIn0=", nullptr, "vmess: нет порта"},
      {"vmess://WzEsMl0=", nullptr, "vmess: нет порта"},  // [1,2]: not an object, no members
      {"vmess://bm90IGpzb24=", nullptr, "vmess: битый JSON"},
      {"vmess://!!!", nullptr, "vmess: не декодируется base64"},
      {"vmess:////4=", nullptr, "vmess: не декодируется base64"},  // decodes, but not UTF-8
      {"vmess://", nullptr, "vmess: битый JSON"},                 // empty Base64 is the empty text
  };
  for (const auto& c : cases) check(c);
}

TEST(ProxyLink, Shadowsocks) {
  const LinkCase cases[] = {
      {"ss://YWVzLTI1Ni1nY206cGFzcw==@s.example:8388?plugin=obfs#Name",
       R"({"method":"aes-256-gcm","password":"pass","server":"s.example","server_port":8388,"type":"shadowsocks"})",
       nullptr},
      {"ss://YWVzLTI1Ni1nY206cGFzcw@s.example:8388",
       R"({"method":"aes-256-gcm","password":"pass","server":"s.example","server_port":8388,"type":"shadowsocks"})",
       nullptr},
      {"ss://YWVzLTI1Ni1nY206cGFzcw==@s.example:8388/?plugin=x", nullptr, "битый порт: 8388/"},
      {"ss://YWVzLTI1Ni1nY206cGFzcw%3D%3D@s:1", nullptr, "ss: не декодируется метод/пароль"},
      {"ss://aes-256-gcm:pass@s:1", nullptr, "ss: не декодируется метод/пароль"},
      {"ss://bm9jb2xvbg==@s:1", nullptr, "ss: ждали method:password"},
      // Everything in Base64: the last '@' separates, the password keeps '@' and ':'.
      {"ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpwQHNzOndAcmRAMS4yLjMuNDo4Mzg4#n",
       R"({"method":"chacha20-ietf-poly1305","password":"p@ss:w@rd","server":"1.2.3.4","server_port":8388,)"
       R"("type":"shadowsocks"})",
       nullptr},
      {"ss://YWVzLTI1Ni1nY206fn5-Pj4-Pz9AaC5leGFtcGxlOjgzODg",
       R"({"method":"aes-256-gcm","password":"~~~>>>??","server":"h.example","server_port":8388,"type":"shadowsocks"})",
       nullptr},
      {"ss://YWVzLTI1Ni1nY206fn5+Pj4+Pz9AaC5leGFtcGxlOjgzODg=",
       R"({"method":"aes-256-gcm","password":"~~~>>>??","server":"h.example","server_port":8388,"type":"shadowsocks"})",
       nullptr},
      {"ss://!!!", nullptr, "ss: не декодируется ссылка"},
      {"ss://bm9jb2xvbg==", nullptr, "ss: ждали creds@host:port"},
      {"ss://bTpwLW5vLWF0", nullptr, "ss: ждали creds@host:port"},
  };
  for (const auto& c : cases) check(c);
}

TEST(ProxyLink, Hysteria2) {
  const LinkCase cases[] = {
      {"hy2://pa:ss@h.example:443",
       R"({"password":"pa:ss","server":"h.example","server_port":443,"tls":{"enabled":true,"server_name":"h.example"},)"
       R"("type":"hysteria2"})",
       nullptr},
      {"hysteria2://p@h:1?up_mbps=+100&down_mbps=1e3&insecure=1&sni=&obfs=x&obfs_password=o1&obfs-password=o2",
       R"({"obfs":{"password":"o2","type":"x"},"password":"p","server":"h","server_port":1,)"
       R"("tls":{"enabled":true,"insecure":true,"server_name":""},"type":"hysteria2","up_mbps":100})",
       nullptr},
      {"hysteria2://p@h:1?obfs=salamander", R"({"password":"p","server":"h","server_port":1,)"
       R"("tls":{"enabled":true,"server_name":"h"},"type":"hysteria2"})",
       nullptr},
      {"hysteria2://p@h:1?obfs_password=o&insecure=TRUE&up_mbps=-1&down_mbps=",
       R"({"obfs":{"password":"o","type":"salamander"},"password":"p","server":"h","server_port":1,)"
       R"("tls":{"enabled":true,"server_name":"h"},"type":"hysteria2"})",
       nullptr},
      {"hysteria2://h:1", nullptr, "hysteria2: нет пароля"},
      {"hy2://h:1", nullptr, "hysteria2: нет пароля"},
  };
  for (const auto& c : cases) check(c);
}

TEST(ProxyLink, TuicAndSocks) {
  const LinkCase cases[] = {
      {"tuic://u:p:q@t.example:443",
       R"({"congestion_control":"bbr","password":"p:q","server":"t.example","server_port":443,)"
       R"("tls":{"enabled":true,"server_name":"t.example"},"type":"tuic","udp_relay_mode":"native",)"
       R"("uuid":"u","zero_rtt_handshake":true})",
       nullptr},
      {"tuic://u%20:p@t:1?zero_rtt_handshake=0&congestion_control=cubic&udp_relay_mode=quic&alpn=h3&sni=s",
       R"({"congestion_control":"cubic","password":"p","server":"t","server_port":1,)"
       R"("tls":{"alpn":["h3"],"enabled":true,"server_name":"s"},"type":"tuic","udp_relay_mode":"quic",)"
       R"("uuid":"u ","zero_rtt_handshake":false})",
       nullptr},
      {"tuic://t:1", nullptr, "tuic: нет uuid:password"},
      {"tuic://u@t:1", nullptr, "tuic: ждали uuid:password"},
      {"socks5://us%3Ar:p%40w@127.0.0.1:1080?ignored=1",
       R"({"password":"p@w","server":"127.0.0.1","server_port":1080,"type":"socks","username":"us:r","version":"5"})",
       nullptr},
      {"socks://user@s:1080", R"({"server":"s","server_port":1080,"type":"socks","version":"5"})", nullptr},
      {"SOCKS://s:1080", R"({"server":"s","server_port":1080,"type":"socks","version":"5"})", nullptr},
  };
  for (const auto& c : cases) check(c);
}

TEST(ProxyLink, PercentDecode) {
  EXPECT_EQ(percent_decode("a%"), "a%");
  EXPECT_EQ(percent_decode("a%4"), "a%4");
  EXPECT_EQ(percent_decode("%zz%4g"), "%zz%4g");
  EXPECT_EQ(percent_decode("%D0%B8%d0%b8"), "\xD0\xB8\xD0\xB8");
  EXPECT_EQ(percent_decode("a+b"), "a+b");
  EXPECT_EQ(percent_decode("%FF"), "\xEF\xBF\xBD");
  // A character cut off is one replacement, not one per byte.
  EXPECT_EQ(percent_decode("%E2%82x"), "\xEF\xBF\xBDx");
}

TEST(ProxyLink, Base64Text) {
  EXPECT_EQ(decode_base64_text("  aGk=\n"), "hi");
  EXPECT_EQ(decode_base64_text("aGk"), "hi");
  EXPECT_EQ(decode_base64_text(""), "");
  EXPECT_EQ(decode_base64_text("aGl="), std::nullopt);  // trailing bits set
  EXPECT_EQ(decode_base64_text("a"), std::nullopt);
  EXPECT_EQ(decode_base64_text("aG=k"), std::nullopt);
  EXPECT_EQ(decode_base64_text("//4="), std::nullopt);  // not UTF-8
}

TEST(ProxyLink, HostileInputNeverCrashes) {
  // Huge, repetitive and deeply nested inputs end in a value or an error text.
  std::string deep = "vmess://";
  {
    std::string json(100000, '[');
    std::string b64;
    static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (size_t i = 0; i + 3 <= json.size(); i += 3) {
      uint32_t v = uint32_t(uint8_t(json[i])) << 16 | uint32_t(uint8_t(json[i + 1])) << 8 | uint8_t(json[i + 2]);
      b64 += k[v >> 18];
      b64 += k[(v >> 12) & 63];
      b64 += k[(v >> 6) & 63];
      b64 += k[v & 63];
    }
    deep += b64;
  }
  EXPECT_EQ(parse_proxy_link(deep).error(), "vmess: битый JSON");
  std::string many_params = "vless://id@h:1?";
  for (int i = 0; i < 20000; ++i) many_params += "k" + std::to_string(i) + "=%41&";
  EXPECT_TRUE(parse_proxy_link(many_params).has_value());
  EXPECT_EQ(parse_proxy_link("vless://" + std::string(1 << 20, '@')).error(), "ждали host:port");
  EXPECT_EQ(parse_proxy_link("ss://" + std::string(1 << 20, '%')).error(), "ss: не декодируется ссылка");
  std::string invalid_utf8 = "trojan://\xff\xfe@h\xc3:1";
  auto r = parse_proxy_link(invalid_utf8);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)["password"], "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_FALSE(compact_json(*r).empty());
}
