// mavo-relay: the relay stand-in as a program.
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <iostream>
#include <string>
#include <string_view>

#include "mavo/relay/server.h"

namespace {

constexpr std::string_view kUsage =
    "usage: mavo-relay --data DIR [--listen ADDR:PORT] [--http-listen ADDR:PORT]\n"
    "                  [--quic-listen ADDR:PORT] [--frames-listen ADDR:PORT]\n"
    "                  [--cert FILE --key FILE] [--channels FILE --channels-key FILE]\n"
    "  --listen         HTTPS\n"
    "  --http-listen    plain HTTP, loopback addresses only\n"
    "  --quic-listen    QUIC (UDP)\n"
    "  --frames-listen  length-prefixed frames over TCP\n"
    "  --channels       the channel list to serve, signed with the Ed25519 seed (hex)\n"
    "                   in the --channels-key file\n"
    "Without --cert and --key a self-signed certificate for \"localhost\" is made in DIR.\n";

int usage(std::string_view problem) {
  std::cerr << "mavo-relay: " << problem << "\n" << kUsage;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // Whoever reads our output may go away first; that must not end the relay.
  std::signal(SIGPIPE, SIG_IGN);
  using mavo::relay::parse_endpoint;
  mavo::relay::RelayConfig config;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    }
    if (i + 1 >= argc) return usage(std::string(arg) + " needs a value");
    std::string_view value = argv[++i];
    auto endpoint = [&](std::optional<mavo::relay::Endpoint>& into) {
      into = parse_endpoint(value);
      return into.has_value();
    };
    bool ok = true;
    if (arg == "--listen") {
      ok = endpoint(config.https_listen);
    } else if (arg == "--http-listen") {
      ok = endpoint(config.http_listen);
    } else if (arg == "--quic-listen") {
      ok = endpoint(config.quic_listen);
    } else if (arg == "--frames-listen") {
      ok = endpoint(config.frames_listen);
    } else if (arg == "--data") {
      config.data_dir = value;
    } else if (arg == "--cert") {
      config.cert_file = value;
    } else if (arg == "--key") {
      config.key_file = value;
    } else if (arg == "--channels") {
      config.channels_file = value;
    } else if (arg == "--channels-key") {
      config.channels_key_file = value;
    } else {
      return usage("unknown option " + std::string(arg));
    }
    if (!ok) return usage("not an address and port: " + std::string(value));
  }
  if (config.data_dir.empty()) return usage("--data is required");
  if (!config.https_listen && !config.http_listen && !config.quic_listen && !config.frames_listen) {
    return usage("nothing to listen on");
  }
  auto https = config.https_listen, http = config.http_listen, quic = config.quic_listen,
       frames = config.frames_listen;

  auto server = mavo::relay::RelayServer::start(std::move(config));
  if (!server) {
    std::cerr << "mavo-relay: " << server.error().message << "\n";
    return 1;
  }
  auto& s = **server;
  // One line per listener, with the port actually bound.
  if (https) std::cout << "mavo-relay: https on " << https->host << ":" << s.https_port() << "\n";
  if (http) std::cout << "mavo-relay: http on " << http->host << ":" << s.http_port() << "\n";
  if (quic) std::cout << "mavo-relay: quic on " << quic->host << ":" << s.quic_port() << "\n";
  if (frames) std::cout << "mavo-relay: frames on " << frames->host << ":" << s.frames_port() << "\n";
  if (!s.cert_pem().empty()) std::cout << "mavo-relay: certificate " << s.cert_pem().string() << "\n";
  if (!s.cert_der().empty()) std::cout << "mavo-relay: certificate (DER) " << s.cert_der().string() << "\n";
  std::cout.flush();

  boost::asio::io_context signals_ctx;
  boost::asio::signal_set signals(signals_ctx, SIGINT, SIGTERM);
  signals.async_wait([](const boost::system::error_code&, int) {});
  signals_ctx.run();
  s.stop();
  std::cout << "mavo-relay: stopped\n";
  return 0;
}
