/*
 * Converts the transport choice between its variant form and a JSON object tagged by "kind", and
 * turns the stored choice into a RelayTransport. set_transport parses before it stores, so a
 * rejected object leaves the earlier setting in TransportState. connect_transport works from its
 * own copy of that setting and picks one branch by the alternative held. Failures in parsing and
 * connecting come back as plain strings, with the underlying error codes reduced to their
 * messages.
 */
#include "mavo/core/transport/transport_config.h"

#include <cerrno>
#include <cstring>
#include <fstream>

#include "mavo/core/transport/http_transport.h"
#include "mavo/core/transport/quic_transport.h"
#include "mavo/core/transport/socks5.h"
#include "mavo/core/transport/tunnel_transport.h"

namespace mavo::core {

nlohmann::ordered_json transport_config_json(const TransportConfig& config) {
  nlohmann::ordered_json j;
  std::visit(
      [&](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        // The last branch of this chain names no type: a fourth alternative added to the variant
        // would land there and be written as "socks", or fail to compile if it lacks those
        // members.
        if constexpr (std::is_same_v<T, TransportHttp>) {
          j["kind"] = "http";
        } else if constexpr (std::is_same_v<T, TransportQuic>) {
          j["kind"] = "quic";
          j["addr"] = c.addr;
          j["cert_path"] = c.cert_path;
        } else {
          j["kind"] = "socks";
          j["socks"] = c.socks;
          j["target"] = c.target;
        }
      },
      config);
  return j;
}

std::expected<TransportConfig, std::string> transport_config_from_json(const nlohmann::json& v) {
  if (!v.is_object()) return std::unexpected("invalid type: expected internally tagged enum TransportConfig");
  auto kind = v.find("kind");
  if (kind == v.end()) return std::unexpected("missing field `kind`");
  if (!kind->is_string()) return std::unexpected("invalid type: expected variant identifier");
  // Tells a missing member from one of the wrong type: {"kind":"quic","addr":5} gives "invalid
  // type for `addr`: expected a string", while {"kind":"quic"} gives "missing field `addr`".
  auto text = [&](const char* name) -> std::expected<std::string, std::string> {
    auto it = v.find(name);
    if (it == v.end()) return std::unexpected(std::string("missing field `") + name + "`");
    if (!it->is_string()) return std::unexpected(std::string("invalid type for `") + name + "`: expected a string");
    return it->get<std::string>();
  };
  // get_ref throws when the stored type differs, so the is_string check has to come first.
  const auto& k = kind->get_ref<const std::string&>();
  if (k == "http") return TransportHttp{};
  if (k == "quic") {
    // Members are read one at a time and the first failure is returned, so with both missing the
    // caller hears of `addr` alone. The text is not checked for being an address here;
    // connect_transport does that.
    auto addr = text("addr");
    if (!addr) return std::unexpected(addr.error());
    auto cert = text("cert_path");
    if (!cert) return std::unexpected(cert.error());
    return TransportQuic{*addr, *cert};
  }
  if (k == "socks") {
    auto socks = text("socks");
    if (!socks) return std::unexpected(socks.error());
    auto target = text("target");
    if (!target) return std::unexpected(target.error());
    return TransportSocks{*socks, *target};
  }
  return std::unexpected("unknown variant `" + k + "`, expected one of `http`, `quic`, `socks`");
}

nlohmann::ordered_json get_transport(const TransportState& state) { return transport_config_json(state.get()); }

std::expected<void, std::string> set_transport(TransportState& state, const nlohmann::json& config) {
  auto parsed = transport_config_from_json(config);
  if (!parsed) return std::unexpected(parsed.error());
  state.set(std::move(*parsed));
  return {};
}

namespace {

std::expected<base::Bytes, std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(std::string(std::strerror(errno)));
  // The extra parentheses around the first iterator keep this from being read as a function
  // declaration. An empty file gives empty bytes, not an error.
  base::Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(std::string(std::strerror(errno)));
  return data;
}

}  // namespace

Task<std::expected<std::unique_ptr<RelayTransport>, std::string>> connect_transport(
    std::optional<crypto::Signer> signer, const RelayState& relay, const ProxyState& proxy,
    const TransportState& transport) {
  using Out = std::expected<std::unique_ptr<RelayTransport>, std::string>;
  // A local copy lives in the coroutine frame, so the pointer and reference taken into it below
  // stay valid across the co_await, even if the setting changes meanwhile.
  TransportConfig config = transport.get();
  std::string base = relay_base_url(relay);

  if (std::holds_alternative<TransportHttp>(config)) {
    auto t = HttpTransport::create(base, proxy.get());
    if (!t) co_return Out(std::unexpect, t.error().message());
    (*t)->set_signer(std::move(signer));
    co_return Out(std::move(*t));
  }
  if (const auto* q = std::get_if<TransportQuic>(&config)) {
    // The address is parsed before the file is read, so a setting wrong in both reports the
    // address.
    auto addr = parse_ip_port(q->addr);
    if (!addr) co_return Out(std::unexpect, "неверный QUIC-адрес (host:port)");
    auto cert = read_file(q->cert_path);
    if (!cert) co_return Out(std::unexpect, "не прочитать QUIC-сертификат: " + cert.error());
    boost::asio::ip::udp::endpoint relay_ep(addr->address(), addr->port());
    auto t = co_await QuicTransport::connect(relay_ep, std::move(*cert), std::move(signer));
    if (!t) co_return Out(std::unexpect, t.error().message());
    co_return Out(std::move(*t));
  }
  const auto& s = std::get<TransportSocks>(config);
  auto proxy_ep = parse_ip_port(s.socks);
  if (!proxy_ep) co_return Out(std::unexpect, "неверный SOCKS-адрес (host:port)");
  // Nothing is dialled here: TunnelTransport::exchange connects to the proxy, so a dead proxy
  // shows up on the first request and not as an error of this function.
  co_return Out(std::make_unique<TunnelTransport>(s.target, std::move(signer), *proxy_ep));
}

}  // namespace mavo::core
