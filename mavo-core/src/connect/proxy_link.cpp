// The syntax shared by every scheme, and the vless, vmess and trojan readers.
#include "mavo/core/connect/proxy_link.h"

#include "base/encoding.h"
#include "event/utf8.h"
#include "mavo/core/transport/url.h"
#include "share_link_parts.h"

namespace mavo::core {
namespace {

using detail::parse_decimal;
using detail::query_value;
using detail::split_commas;

// Gives -1 for a character that is not a hex digit, which percent_decode tests for.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Changes ASCII letters only and ignores the locale, so bytes of multi-byte characters pass
// unchanged.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::optional<uint16_t> parse_port(std::string_view s) {
  auto v = parse_decimal(s, 65535);
  if (!v) return std::nullopt;
  return static_cast<uint16_t>(*v);
}

// An unsigned JSON integer, or a text of decimal digits (optional '+') within 64 bits.
std::optional<uint64_t> json_unsigned(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return std::nullopt;
  // The JSON parser stores non-negative whole numbers as unsigned, so 443 and "443" are both read,
  // while -1 and 1.5 give nullopt.
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_string()) return parse_decimal(it->get_ref<const std::string&>());
  return std::nullopt;
}

// Falls back when the member is missing or not a string. `non_empty` decides about "": with it
// set, an empty "path" becomes the fallback "/", without it the empty text is kept.
std::string json_text(const nlohmann::json& j, const char* key, bool non_empty, std::string fallback) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return fallback;
  const auto& s = it->get_ref<const std::string&>();
  return non_empty && s.empty() ? fallback : s;
}

}  // namespace

std::string compact_json(const nlohmann::json& value) {
  // An indent of -1 gives a single line. The replace handler puts U+FFFD in place of invalid
  // UTF-8, where the default handler would throw.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Decodes "a%2Fb" to "a/b" and copies malformed or cut-off escapes as they are, so "100%" and
// "%zz" stay unchanged. A '+' is not turned into a space.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_digit(text[i + 1]), lo = hex_digit(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi << 4 | lo));
        // Skips the two hex digits; the loop's own increment moves past the '%'.
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  // Escapes can spell out arbitrary bytes, so the result is made valid UTF-8 before it goes into
  // JSON.
  return utf8_lossy_sequences(out);
}

// Links in use differ in alphabet and padding, so four combinations are tried and the first that
// gives valid UTF-8 wins. The text "a:bc", for example, may arrive as "YTpiYw==" or as "YTpiYw".
std::optional<std::string> decode_base64_text(std::string_view text) {
  std::string t = trim_unicode(text);
  using base::Base64Alphabet;
  using base::Base64Padding;
  const std::pair<Base64Alphabet, Base64Padding> forms[] = {
      {Base64Alphabet::Standard, Base64Padding::Required},
      {Base64Alphabet::Standard, Base64Padding::Forbidden},
      {Base64Alphabet::UrlSafe, Base64Padding::Required},
      {Base64Alphabet::UrlSafe, Base64Padding::Forbidden},
  };
  for (auto [alphabet, padding] : forms) {
    auto bytes = base::base64_decode(t, alphabet, padding);
    if (!bytes) continue;
    std::string s(bytes->begin(), bytes->end());
    // Bytes that decode but are not text do not end the search; the next form is tried.
    if (!utf8_error_at(s)) return s;
  }
  return std::nullopt;
}

// Splits "[::1]:443" into "::1" and 443, without the brackets. Without brackets the last colon
// separates the port, so a host that itself contains colons stays whole.
LinkResult<std::pair<std::string, uint16_t>> parse_host_port(std::string_view text) {
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']', 1);
    if (close == std::string_view::npos) return std::unexpected("незакрытая [IPv6]");
    std::string_view after = text.substr(close + 1);
    while (!after.empty() && after.front() == ':') after.remove_prefix(1);
    auto port = parse_port(after);
    if (!port) return std::unexpected("битый порт");
    return std::pair(std::string(text.substr(1, close - 1)), *port);
  }
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected("ждали host:port");
  std::string_view port_text = text.substr(colon + 1);
  auto port = parse_port(port_text);
  if (!port) return std::unexpected("битый порт: " + std::string(port_text));
  if (colon == 0) return std::unexpected("пустой хост");
  return std::pair(std::string(text.substr(0, colon)), *port);
}

// Takes the part after "://". For "id@h:443/?type=ws&path=%2Fa#n" it gives userinfo "id", host
// "h", port 443 and the query values "ws" and "/a". The path after the authority is dropped.
LinkResult<ShareLinkUrl> parse_share_link_url(std::string_view rest) {
  // The fragment goes first, so a '?' or '@' in the entry's display name cannot be mistaken for a
  // separator.
  rest = rest.substr(0, rest.find('#'));
  size_t q = rest.find('?');
  std::string_view address = rest.substr(0, q);
  std::string_view query = q == std::string_view::npos ? std::string_view{} : rest.substr(q + 1);
  std::string_view authority = address.substr(0, address.find('/'));
  ShareLinkUrl url;
  // The last '@' is the separator, so userinfo may contain one itself. It is stored still
  // percent-encoded, because some callers must split it at ':' before decoding.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    url.userinfo = std::string(authority.substr(0, at));
    authority.remove_prefix(at + 1);
  }
  auto hp = parse_host_port(authority);
  if (!hp) return std::unexpected(hp.error());
  url.host = std::move(hp->first);
  url.port = hp->second;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    size_t eq = part.find('=');
    if (eq == std::string_view::npos) continue;
    // Only the value is decoded, and it may contain further '=' signs. If a key is repeated, the
    // last value stays.
    url.query[std::string(part.substr(0, eq))] = percent_decode(part.substr(eq + 1));
  }
  return url;
}

// The server name comes from "sni", then "peer", then "host", and last from the address in the
// link. With `reality` set, the key and short id are copied if the link has them; a missing one is
// not an error here.
Outbound build_link_tls(const ShareLinkUrl& url, bool reality) {
  Outbound tls = {{"enabled", true}};
  const std::string* name = query_value(url, "sni");
  if (!name) name = query_value(url, "peer");
  if (!name) name = query_value(url, "host");
  tls["server_name"] = name ? *name : url.host;
  const std::string* fp = query_value(url, "fp");
  tls["utls"] = {{"enabled", true}, {"fingerprint", fp ? *fp : "chrome"}};
  if (reality) {
    Outbound r = {{"enabled", true}};
    if (auto* pbk = query_value(url, "pbk")) r["public_key"] = *pbk;
    if (auto* sid = query_value(url, "sid")) r["short_id"] = *sid;
    tls["reality"] = std::move(r);
  }
  if (auto* alpn = query_value(url, "alpn")) tls["alpn"] = split_commas(*alpn);
  return tls;
}

// Gives nullopt both for a missing "type" and for one not handled below, such as "tcp"; the
// callers then leave "transport" out of the outbound.
std::optional<Outbound> build_link_transport(const ShareLinkUrl& url) {
  const std::string* type = query_value(url, "type");
  if (!type) return std::nullopt;
  auto value_or_empty = [&](const char* key) {
    const std::string* v = query_value(url, key);
    return v ? *v : std::string();
  };
  auto path = [&] {
    const std::string* p = query_value(url, "path");
    return p ? percent_decode(*p) : std::string("/");
  };
  if (*type == "grpc") return Outbound{{"type", "grpc"}, {"service_name", value_or_empty("serviceName")}};
  if (*type == "ws") {
    // Host may be empty here; parse_vless_link fills it in afterwards, parse_trojan_link keeps it
    // as it is.
    return Outbound{{"type", "ws"}, {"path", path()}, {"headers", {{"Host", value_or_empty("host")}}}};
  }
  if (*type == "httpupgrade") {
    return Outbound{{"type", "httpupgrade"}, {"path", path()}, {"host", value_or_empty("host")}};
  }
  return std::nullopt;
}

LinkResult<Outbound> parse_vless_link(std::string_view rest) {
  auto url = parse_share_link_url(rest);
  if (!url) return std::unexpected(url.error());
  if (!url->userinfo) return std::unexpected("vless: нет uuid");
  Outbound out = {{"type", "vless"},
                  {"server", url->host},
                  {"server_port", url->port},
                  {"uuid", percent_decode(*url->userinfo)}};
  // An empty "flow=" is treated like a missing one.
  if (auto* flow = query_value(*url, "flow"); flow && !flow->empty()) out["flow"] = *flow;
  const std::string* security = query_value(*url, "security");
  bool has_pbk = query_value(*url, "pbk") != nullptr;
  bool secured = security && (*security == "tls" || *security == "xtls" || *security == "reality");
  // TLS is switched on by a public key, by one of the three security values, or by "sni" alone. A
  // link with "pbk" is read as reality even when "security" is missing.
  if (has_pbk || secured || query_value(*url, "sni")) {
    out["tls"] = build_link_tls(*url, has_pbk || (security && *security == "reality"));
  }
  if (auto t = build_link_transport(*url)) {
    // A WebSocket request needs a Host, so an empty one is replaced by "sni" or, failing that, by
    // the server's address.
    if ((*t)["type"] == "ws") {
      const auto& host = (*t)["headers"]["Host"];
      if (!host.is_string() || host.get_ref<const std::string&>().empty()) {
        const std::string* sni = query_value(*url, "sni");
        (*t)["headers"]["Host"] = sni ? *sni : url->host;
      }
    }
    out["transport"] = std::move(*t);
  }
  return out;
}

// TLS is added whatever "security" says, and reality is never used, so "pbk" has no effect here.
LinkResult<Outbound> parse_trojan_link(std::string_view rest) {
  auto url = parse_share_link_url(rest);
  if (!url) return std::unexpected(url.error());
  if (!url->userinfo) return std::unexpected("trojan: нет пароля");
  Outbound out = {{"type", "trojan"},
                  {"server", url->host},
                  {"server_port", url->port},
                  {"password", percent_decode(*url->userinfo)},
                  {"tls", build_link_tls(*url, false)}};
  if (auto t = build_link_transport(*url)) out["transport"] = std::move(*t);
  return out;
}

// Unlike the other readers in this file, this one expects Base64 of a JSON object instead of a
// URL, with the fragment cut off first.
LinkResult<Outbound> parse_vmess_link(std::string_view rest) {
  auto text = decode_base64_text(rest.substr(0, rest.find('#')));
  if (!text) return std::unexpected("vmess: не декодируется base64");
  // Parsing without exceptions gives a discarded value on bad input, which the next line turns
  // into an error.
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (j.is_discarded()) return std::unexpected("vmess: битый JSON");
  // Valid JSON of another type becomes an empty object and so ends in the missing-port error
  // below.
  if (!j.is_object()) j = nlohmann::json::object();
  auto port = json_unsigned(j, "port");
  if (!port) return std::unexpected("vmess: нет порта");
  Outbound out = {{"type", "vmess"},
                  {"server", json_text(j, "add", false, "")},
                  {"server_port", *port},
                  {"uuid", json_text(j, "id", false, "")},
                  {"alter_id", json_unsigned(j, "aid").value_or(0)},
                  {"security", json_text(j, "scy", true, "auto")}};
  if (auto tls = j.find("tls"); tls != j.end() && *tls == "tls") {
    // An empty "sni" counts as missing and gives way to "host"; if that is empty too, the name is
    // empty.
    std::string name = json_text(j, "sni", true, json_text(j, "host", true, ""));
    out["tls"] = {{"enabled", true},
                  {"server_name", name},
                  {"utls", {{"enabled", true}, {"fingerprint", "chrome"}}}};
  }
  if (auto net = j.find("net"); net != j.end()) {
    if (*net == "grpc") {
      // For gRPC the "path" member carries the service name.
      out["transport"] = {{"type", "grpc"}, {"service_name", json_text(j, "path", false, "")}};
    } else if (*net == "ws") {
      out["transport"] = {{"type", "ws"},
                          {"path", json_text(j, "path", true, "/")},
                          {"headers", {{"Host", json_text(j, "host", false, "")}}}};
    }
  }
  return out;
}

LinkResult<Outbound> parse_proxy_link(std::string_view link) {
  std::string text = trim_unicode(link);
  size_t sep = text.find("://");
  if (sep == std::string::npos) return std::unexpected("это не ссылка на прокси");
  std::string scheme = ascii_lower(std::string_view(text).substr(0, sep));
  std::string_view rest = std::string_view(text).substr(sep + 3);
  if (scheme == "vless") return parse_vless_link(rest);
  if (scheme == "vmess") return parse_vmess_link(rest);
  if (scheme == "trojan") return parse_trojan_link(rest);
  if (scheme == "ss") return parse_ss_link(rest);
  if (scheme == "hysteria2" || scheme == "hy2") return parse_hysteria2_link(rest);
  if (scheme == "tuic") return parse_tuic_link(rest);
  if (scheme == "socks" || scheme == "socks5") return parse_socks_link(rest);
  return std::unexpected("протокол не поддерживается: " + scheme);
}

}  // namespace mavo::core
