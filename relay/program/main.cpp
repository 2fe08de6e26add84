// mavo-relay: the relay stand-in as a program.
#include <utility>

#include <boost/asio/io_context.hpp>
#include <sys/resource.h>

#include <boost/asio/signal_set.hpp>
#include <charconv>
#include <csignal>
#include <iostream>
#include <string>
#include <string_view>

#include "base/memory.h"
#include "mavo/relay/log_file.h"
#include "mavo/relay/server.h"

namespace {

// Turns the command line into a RelayConfig, starts the relay with it, prints where each listener
// is bound and blocks until SIGINT or SIGTERM arrives. A bad command line ends with status 2, a
// log file that does not open or a server that does not start with 1, and --help or a stop by
// signal with 0. Options only fill in variables during the loop, so they may come in any order;
// the checks that span several of them run after it.
constexpr std::string_view kUsage =
    "usage: mavo-relay --data DIR [--listen ADDR:PORT] [--http-listen ADDR:PORT]\n"
    "                  [--quic-listen ADDR:PORT] [--frames-listen ADDR:PORT]\n"
    "                  [--cert FILE --key FILE] [--log FILE [--log-max-bytes N]]\n"
    "                  [--channels FILE --channels-key FILE] [--report-waits]\n"
    "  --listen         HTTPS\n"
    "  --http-listen    plain HTTP, loopback addresses only\n"
    "  --quic-listen    QUIC (UDP)\n"
    "  --frames-listen  length-prefixed frames over TCP\n"
    "  --log            one line per request into FILE instead of standard error;\n"
    "                   past N bytes (default 8 MiB) it moves to FILE.1 and starts anew\n"
    "  --channels       the channel list to serve, signed with the Ed25519 seed (hex)\n"
    "                   in the --channels-key file\n"
    "  --report-waits   a line \"mavo-relay: waiting N\" on standard output each time\n"
    "                   the number of requests held open changes\n"
    "Without --cert and --key a self-signed certificate for \"localhost\" is made in DIR.\n";

// Hands back the exit status for a bad command line, so that main can write "return usage(...)" in
// one step.
int usage(std::string_view problem) {
  std::cerr << "mavo-relay: " << problem << "\n" << kUsage;
  return 2;
}

// Each connection costs a descriptor; the soft limit is often far below what is allowed.
void raise_descriptor_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 65536);
  ::setrlimit(RLIMIT_NOFILE, &lim);
}

}  // namespace

int main(int argc, char** argv) {
  base::keep_freed_memory();
  // Whoever reads our output may go away first; that must not end the relay.
  std::signal(SIGPIPE, SIG_IGN);
  using mavo::relay::parse_endpoint;
  mavo::relay::RelayConfig config;
  std::string log_path;
  uint64_t log_max = mavo::relay::kDefaultLogBytes;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    }
    // Handled before the next argument is fetched, because this option takes no value; further
    // down it would swallow the option after it.
    if (arg == "--report-waits") {
      // std::endl flushes each line, so a program reading through a pipe sees the new count at
      // once.
      config.waits_watch = [](size_t n) { std::cout << "mavo-relay: waiting " << n << std::endl; };
      continue;
    }
    // The next argument is taken as the value whatever it looks like: "--data --log" makes "--log"
    // the data directory.
    if (i + 1 >= argc) return usage(std::string(arg) + " needs a value");
    std::string_view value = argv[++i];
    // Writes the parsed result straight into the config, so a repeated option keeps its last
    // value. A failure leaves the field empty and is reported at the end of the loop.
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
    } else if (arg == "--log") {
      log_path = value;
    } else if (arg == "--log-max-bytes") {
      // from_chars stops at the first character that is no digit, so "10k" parses as 10 with the
      // end short of the text and is refused. So are "-1", a number too large for 64 bits, and 0.
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), log_max);
      ok = ec == std::errc{} && end == value.data() + value.size() && log_max > 0;
      if (!ok) return usage("not a size: " + std::string(value));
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
  if (!log_path.empty()) {
    // Opened before the server starts, so that a bad log path ends the program before a listener
    // is up.
    auto log = mavo::relay::LogFile::open(log_path, log_max);
    if (!log) {
      std::cerr << "mavo-relay: " << log.error().message << "\n";
      return 1;
    }
    // The closure captures its own copy of the handle, since the local one goes at the end of this
    // block.
    config.log = [log = *log](std::string_view line) { log->write(line); };
  }
  raise_descriptor_limit();
  // Copied before the config is moved away below; the lines about the listeners still need the
  // hosts.
  auto https = config.https_listen, http = config.http_listen, quic = config.quic_listen,
       frames = config.frames_listen;

  auto server = mavo::relay::RelayServer::start(std::move(config));
  if (!server) {
    std::cerr << "mavo-relay: " << server.error().message << "\n";
    return 1;
  }
  auto& s = **server;
  // Caught from before the ports are told: whoever reads them may stop the relay at once.
  boost::asio::io_context signals_ctx;
  boost::asio::signal_set signals(signals_ctx, SIGINT, SIGTERM);
  // One line per listener, with the port actually bound.
  if (https) std::cout << "mavo-relay: https on " << https->host << ":" << s.https_port() << "\n";
  if (http) std::cout << "mavo-relay: http on " << http->host << ":" << s.http_port() << "\n";
  if (quic) std::cout << "mavo-relay: quic on " << quic->host << ":" << s.quic_port() << "\n";
  if (frames) std::cout << "mavo-relay: frames on " << frames->host << ":" << s.frames_port() << "\n";
  if (!s.cert_pem().empty()) std::cout << "mavo-relay: certificate " << s.cert_pem().string() << "\n";
  if (!s.cert_der().empty()) std::cout << "mavo-relay: certificate (DER) " << s.cert_der().string() << "\n";
  // Output to a pipe is buffered. Without the flush, a reader waiting for the ports would get
  // nothing while run() blocks.
  std::cout.flush();

  // The handler has nothing to do: this wait is the context's only work, so run() returns once a
  // signal has completed it. A signal that came since the set was made is queued and completes it
  // at once.
  signals.async_wait([](const boost::system::error_code&, int) {});
  signals_ctx.run();
  s.stop();
  std::cout << "mavo-relay: stopped\n";
  return 0;
}
